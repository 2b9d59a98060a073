#include "mime/mime_multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace {

byte_view view_of(const std::string &text) {
    return byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

std::string content_of(const std::string &body, const mime_part &part) {
    return body.substr(size_t(part.content.offset), size_t(part.content.len));
}

// A mixed body with a nested multipart, CRLF line ends, a preamble and an
// epilogue, as a mail or an HTTP client sends one.
// clang-format off
const std::string mixed_body =
    "preamble, not a part\r\n"
    "--outer\r\n"
    "Content-Type: application/octet-stream; name=\"x.bin\"\r\n"
    "Content-Transfer-Encoding: BASE64\r\n"
    "Content-Disposition: attachment;\r\n"
    "\tfilename=\"x.bin\"\r\n"
    "\r\n"
    "AAEC\r\n"
    "--outer \t\r\n"  // transport padding after the delimiter
    "Content-Type: multipart/alternative; boundary=\"in ner\"\r\n"
    "\r\n"
    "--in ner\r\n"
    "\r\n"
    "plain\r\n"
    "--in ner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>--outer is not a delimiter here</p>\r\n"
    "--in ner--\r\n"
    "--outer--\r\n"
    "epilogue";
// clang-format on

}  // namespace

TEST(multipart_boundary, only_a_multipart_type_with_a_usable_boundary_gives_one) {
    const struct {
        std::string content_type, boundary;
    } cases[] = {
        {"multipart/form-data; boundary=------------------------876db6d8ba6deceb",
         "------------------------876db6d8ba6deceb"},
        {"Multipart/Mixed; charset=x; BOUNDARY=\"a b;c\"", "a b;c"},
        {"multipart/byteranges; boundary=00000000000000000001", "00000000000000000001"},
        {"text/plain; boundary=x", ""},
        {"multipart/mixed", ""},
        {"multipart/mixed; boundary=\"\"", ""},
        {"multipart/mixed; boundary=" + std::string(71, 'b'), ""},
        {"multipart/mixed; boundary=\"a\r\nb\"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

TEST(mime_parameter, quoted_plain_and_extended_values) {
    const struct {
        std::string value, name, found;
    } cases[] = {
        {"form-data; name=\"photo\"; filename=\"photo.png\"", "filename", "photo.png"},
        {"form-data; name=\"photo\"; filename=\"photo.png\"", "name", "photo"},
        {"attachment; filename=plain.txt ; size=3", "filename", "plain.txt"},
        {"attachment; filename=\"a\\\"q\\\\b\\c\"", "filename", "a\"q\\b\\c"},  // only \" and \\ are quoted
        {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''%e2%82%ac%20rates.txt", "filename",
         "\xe2\x82\xac rates.txt"},
        {"attachment; FILENAME=\"upper.txt\"", "filename", "upper.txt"},
        {"attachment; filenames=\"no\"", "filename", ""},
        {"attachment; filename=\"unterminated", "filename", "unterminated"},
        {"attachment", "filename", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(mime_parameter(c.value, c.name), c.found) << c.value;
}

TEST(walk_multipart, nested_parts_with_their_fields_and_exact_contents) {
    const multipart_walk walk = walk_multipart(view_of(mixed_body), "outer");
    EXPECT_EQ(walk.end, multipart_end::complete);
    ASSERT_EQ(walk.parts.size(), 4u);
    const mime_part &binary = walk.parts[0];
    EXPECT_EQ(binary.index, "1");
    EXPECT_EQ(binary.head.content_type, "application/octet-stream");
    EXPECT_EQ(binary.head.transfer_encoding, "base64");
    EXPECT_EQ(binary.head.filename, "x.bin");  // from a folded line
    EXPECT_EQ(content_of(mixed_body, binary), "AAEC");
    const mime_part &alternative = walk.parts[1];
    EXPECT_TRUE(alternative.walked);
    EXPECT_EQ(alternative.head.boundary, "in ner");
    EXPECT_EQ(walk.parts[2].index, "2.1");
    EXPECT_EQ(walk.parts[2].head.content_type, "");  // no header fields at all
    EXPECT_EQ(content_of(mixed_body, walk.parts[2]), "plain");
    EXPECT_EQ(walk.parts[3].index, "2.2");
    EXPECT_EQ(content_of(mixed_body, walk.parts[3]), "<p>--outer is not a delimiter here</p>");
}

TEST(walk_multipart, bare_line_feeds_and_damaged_bodies_end_as_they_must) {
    const struct {
        std::string body;
        multipart_end end;
        std::vector<std::string> contents;
    } cases[] = {
        {"--b\nContent-Type: text/plain\n\none\n--b\n\ntwo\n--b--\n", multipart_end::complete, {"one", "two"}},
        {"--b\r\n\r\none\r\n--b\r\n\r\ntwo, cut", multipart_end::unterminated, {"one", "two, cut"}},
        {"no delimiter at all", multipart_end::no_first_boundary, {}},
        {"x--b\r\n\r\nnot at a line start\r\n--b--", multipart_end::complete, {}},
        {"--b--\r\n", multipart_end::complete, {}},
        {"--b\r\n\r\n\r\n--b--", multipart_end::complete, {""}},
        {"--b\r\nContent-Type: text/plain\r\nno blank line", multipart_end::unterminated, {""}},
    };
    for (const auto &c : cases) {
        const multipart_walk walk = walk_multipart(view_of(c.body), "b");
        EXPECT_EQ(walk.end, c.end) << c.body;
        std::vector<std::string> contents;
        for (const mime_part &part : walk.parts) contents.push_back(content_of(c.body, part));
        EXPECT_EQ(contents, c.contents) << c.body;
    }
    const multipart_walk cut = walk_multipart(view_of("--b\r\nContent-Type: text/plain\r\nno blank line"), "b");
    ASSERT_EQ(cut.parts.size(), 1u);
    EXPECT_TRUE(cut.parts[0].head_cut);
    EXPECT_EQ(cut.parts[0].head.content_type, "text/plain");
}

TEST(walk_multipart, bounds_hold_against_a_hostile_body) {
    std::string many;
    for (size_t i = 0; i <= mime_max_parts; i++) many += "--b\r\n\r\nx\r\n";
    const multipart_walk walk = walk_multipart(view_of(many), "b");
    EXPECT_EQ(walk.end, multipart_end::too_many_parts);
    EXPECT_EQ(walk.parts.size(), mime_max_parts);
    // Multiparts inside multiparts, each with the same boundary, deeper than
    // the walk goes.
    std::string deep = "--b\r\n";
    for (unsigned i = 0; i < 10; i++) deep += "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
    const multipart_walk nested = walk_multipart(view_of(deep), "b");
    EXPECT_LE(nested.parts.size(), 10u * mime_max_depth);
}

TEST(walk_multipart, every_cut_of_a_body_gives_spans_inside_it) {
    for (size_t len = 0; len <= mixed_body.size(); len++) {
        const std::string body = mixed_body.substr(0, len);
        const multipart_walk walk = walk_multipart(view_of(body), "outer");
        for (const mime_part &part : walk.parts) ASSERT_LE(part.content.end(), body.size()) << len;
        // Complete only once the close delimiter is whole.
        const bool closed = len >= mixed_body.size() - std::string("\r\nepilogue").size();
        EXPECT_EQ(walk.end == multipart_end::complete, closed) << len;
    }
}
