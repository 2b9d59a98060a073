// Text for the HTML index: capture text escaped so that it is never
// markup, and relative links to the run's files that still work when the
// output directory is copied or zipped.
#pragma once

#include <cstddef>
#include <string>

// Text or an attribute value: the five characters of markup as entities,
// and bytes the reports cannot hold as they are as the text \xNN, as in the
// XML report, so the page is valid UTF-8.
std::string html_escape(const std::string &text);
// The same, appended to out: a page of tens of MB is made without a string
// per value.
void append_html_escaped(std::string &out, const std::string &text);
// The most bytes escaping makes of one byte ("&quot;").
constexpr size_t html_escaped_bytes_per_byte = 6;
// The same, written at out, which has room for html_escaped_bytes_per_byte
// bytes a byte of text; returns the end of what was written.
char *put_html_escaped(char *out, const char *text, size_t length);

// Text as a JSON string, quotes included, for data the page's script reads
// from a <script type="application/json"> element: the bytes a report cannot
// hold as they are become the text \xNN as html_escape makes them, so the
// script shows what the markup would; and "<", ">", "&", U+2028 and U+2029
// are \u escapes, so that no "</script" or "<!--" of a capture's text ever
// ends the element or changes how it is parsed. Written at out, which has
// room for json_script_escaped_bytes_per_byte bytes a byte and the quotes;
// returns the end.
constexpr size_t json_script_escaped_bytes_per_byte = 6;  // "\u003c"
char *put_json_script_string(char *out, const char *text, size_t length);
std::string json_script_string(const std::string &text);

// The link from a page in directory page_dir to the file at target (both
// absolute, without a trailing slash), percent-encoded except for the
// unreserved characters and "/", and starting with "./" or "../" so that no
// part of a file name (a ":" of an IPv6 address) reads as a scheme.
std::string relative_link(const std::string &page_dir, const std::string &target);
// One part of such a link (a file's name), percent-encoded as above; the
// same appended to out.
std::string percent_encoded(const std::string &part);
void append_percent_encoded(std::string &out, const char *part, size_t length);
// The most bytes percent-encoding makes of one byte ("%3A").
constexpr size_t percent_encoded_bytes_per_byte = 3;
// The same, written at out, which has room for that; returns the end.
char *put_percent_encoded(char *out, const char *part, size_t length);

// path made absolute against the directory cwd (the current one when
// empty), its "." and ".." parts resolved by text (the file may not exist
// yet).
std::string absolute_path(const std::string &path, const std::string &cwd = "");
// The current directory, "." when it cannot be told.
std::string current_directory();
