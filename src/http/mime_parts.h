// The parts of a multipart body (multipart/form-data, multipart/mixed,
// multipart/byteranges) carved as objects of their own, with their names,
// types and transfer encodings undone, after the object that holds the
// body as sent (the decoded body, else a body without codings). The walk
// of the parts is mime/'s, which a mail stage can take as well.
#pragma once

#include <string>
#include <vector>

#include "http/http_objects.h"
#include "http/http_settings.h"

class file_ring;
class output_directory;

// Appends a "part" object for each part of the multipart content among
// objects, named "<content object>-PART-<index>" ("-PART-2-1" for a nested
// one); nothing when content_type is no multipart or no object holds the
// content whole. False when a termination request cut the parts short.
bool carve_mime_parts(file_ring &ring, const http_settings &options, const std::string &content_type,
                      bool body_has_codings, std::vector<carved_object> &objects, multipart_summary *summary);

// The same for a content object the caller names (a mail message, whose
// header lies before its first boundary as a preamble): each part made is
// appended with, in spans when not null, where its bytes lie in the
// content object.
bool carve_mime_parts_of(file_ring &ring, const http_settings &options, const std::string &content_type,
                         const carved_object &content, std::vector<carved_object> &objects,
                         multipart_summary *summary, std::vector<byte_span> *spans = nullptr);

// Whether rest is what a part's name adds to its content object's:
// "-PART-2", "-PART-2-1", and "-PART-1-JOINED" for the join a byterange
// began.
bool is_mime_part_suffix(const char *rest);
// An earlier run's parts of the content object content_name, removed.
void remove_stale_mime_parts(const output_directory &directory, const std::string &content_name);
