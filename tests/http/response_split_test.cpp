// The first-response split (-AH): header and body objects, the gzip and
// chunked bodies, the object writer's entries and failures, and the
// corners of the split's own reading of a response that the carving of
// every message (-AO) reads otherwise.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "base/md5.h"
#include "flow_end_wiring.h"
#include "http/http_objects.h"
#include "http/response_split.h"
#include "output/file_ring.h"
#include "report/xml.h"
#include "test_util.h"

namespace {

std::string gzip(const std::string &data, const char *stored_name = nullptr) {
    z_stream zs{};
    EXPECT_EQ(Z_OK, deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY));
    gz_header header{};
    std::string name_copy = stored_name ? stored_name : "";
    if (stored_name) {
        header.name = reinterpret_cast<Bytef *>(&name_copy[0]);
        EXPECT_EQ(Z_OK, deflateSetHeader(&zs, &header));
    }
    std::string out(deflateBound(&zs, uLong(data.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string md5_hex(const std::string &data) {
    return md5_generator::hash_buf(reinterpret_cast<const uint8_t *>(data.data()), data.size()).hexdigest();
}

std::string open_error(const std::string &name, int error_number, const std::string &reason) {
    return "<open_error errno='" + std::to_string(error_number) + "' reason='" + reason + "'><filename>" + name +
           "</filename></open_error>\n";
}

std::string byte_run(const std::string &name, long long offset, const std::string &content) {
    return "<byte_run file_offset='" + std::to_string(offset) + "' len='" + std::to_string(content.size()) +
           "'><filename>" + xml::xmlescape(name) + "</filename><hashdigest type='MD5'>" + md5_hex(content) +
           "</hashdigest></byte_run>\n";
}

const char response_43[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const char header_36[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";

std::string response(const std::string &extra_headers, const std::string &body) {
    return "HTTP/1.1 200 OK\r\n" + extra_headers + "\r\n" + body;
}

// The flow file of these tests is "flow" in a scratch directory.
class first_response_split : public ::testing::Test {
protected:
    std::vector<object_entry> split() {
        mapped_flow flow;
        EXPECT_TRUE(flow.map(ring, path));
        return split_first_response(ring, path, flow, gunzip);
    }
    std::string extract(const std::string &contents) {
        EXPECT_TRUE(write_file(path, contents));
        flow_objects objects;
        objects.split = split();
        return render_object_entries(objects);
    }
    std::string object(const char *suffix) { return read_file(path + suffix); }
    bool has_object(const char *suffix) { return file_exists(path + suffix); }
    void remove_objects() {
        for (const char *suffix : {"-HTTP", "-HTTPBODY", "-HTTPBODY-GZIP"}) unlink((path + suffix).c_str());
    }

    scratch_dir dir;
    output_directory ring_directory;
    file_ring ring{ring_directory};
    bool gunzip = true;
    std::string path = dir.file("flow");
};

struct split_case {
    const char *what;
    std::string contents;
    size_t header_len;  // 0: the flow yields no objects
};

TEST_F(first_response_split, splits_at_the_first_blank_line_with_a_byte_after_it) {
    const std::string second = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const split_case cases[] = {
        {"43-byte response", response_43, 36},
        {"one-byte body", response("", "x"), 17},
        {"two responses, the second in the body", std::string(response_43) + second, 36},
        {"blank line at the very end", response("Content-Length: 0\r\n", ""), 0},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nhello", 0},
        {"bare line feeds end no header here", "HTTP/1.1 200 OK\nA: b\n\nhello", 0},
        {"a status line parse_head refuses", "HTTP/1.1 abc\r\n\r\nbody", 14},
        {"CR before the blank line", "HTTP/1.1 200\r\r\n\r\nx", 15},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_objects();
        std::string entries = extract(c.contents);
        if (c.header_len == 0) {
            EXPECT_EQ("", entries);
            EXPECT_EQ(std::vector<std::string>{"flow"}, list_dir(dir.path()));
            continue;
        }
        std::string header = c.contents.substr(0, c.header_len);
        std::string body = c.contents.substr(c.header_len + 2);
        EXPECT_EQ(header, object("-HTTP"));
        EXPECT_EQ(body, object("-HTTPBODY"));
        EXPECT_FALSE(has_object("-HTTPBODY-GZIP"));
        EXPECT_EQ(byte_run(path + "-HTTP", 0, header) + byte_run(path + "-HTTPBODY", c.header_len + 2, body), entries);
    }
}

// The blank line is looked for in the first max_head_bytes + 4 bytes only,
// and not in their last four: its CR at max_head_bytes - 1 at the latest.
TEST_F(first_response_split, header_block_limit) {
    const std::string status = "HTTP/1.1 200 OK\r\nA: ";
    const struct {
        size_t blank_line_cr;  // offset of the CR LF CR LF
        bool split;
    } cases[] = {{max_head_bytes - 2, true}, {max_head_bytes - 1, true}, {max_head_bytes, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blank_line_cr);
        remove_objects();
        std::string header = status + std::string(c.blank_line_cr - status.size(), 'a') + "\r\n";
        extract(header + "\r\nbody");
        EXPECT_EQ(c.split, has_object("-HTTP"));
        if (c.split) {
            EXPECT_EQ(header, object("-HTTP"));
        }
    }
}

TEST_F(first_response_split, blank_line_far_beyond_the_first_block_and_a_large_body) {
    std::string header = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(10000, 'p') + "\r\n";
    std::string body;
    for (unsigned i = 0; body.size() < 3 * 1024 * 1024; i++) body += char(i * 2654435761u >> 24);
    std::string entries = extract(header + "\r\n" + body);
    EXPECT_EQ(header, object("-HTTP"));
    EXPECT_EQ(body, object("-HTTPBODY"));
    EXPECT_EQ(byte_run(path + "-HTTP", 0, header) + byte_run(path + "-HTTPBODY", header.size() + 2, body), entries);
}

// A file-size limit makes writes fail past a given size (EFBIG, with
// SIGXFSZ ignored), on any file system; both are restored afterwards.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        previous = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {bytes, saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }

private:
    struct rlimit saved {};
    void (*previous)(int) = SIG_DFL;
};

TEST_F(first_response_split, failed_object_write_leaves_a_write_error_and_the_rest_goes_on) {
    // Random bytes do not compress: the gzip body is a little longer than
    // its gunzipped text.
    std::string text;
    for (uint64_t state = 1; text.size() < 2000;) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        text += char(state >> 56);
    }
    std::string body = gzip(text);
    ASSERT_GT(body.size(), text.size());
    ASSERT_TRUE(write_file(path, response("", body)));
    testing::internal::CaptureStderr();
    flow_objects objects;
    {
        // The header (17 bytes) and the gunzipped text fit; the body does not.
        file_size_limit limit(body.size() - 1);
        objects.split = split();
    }
    std::string entries = render_object_entries(objects);
    EXPECT_EQ("brisand: cannot write " + path + "-HTTPBODY: File too large\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(byte_run(path + "-HTTP", 0, "HTTP/1.1 200 OK\r\n") + "<write_error errno='27' buflen='" +
                  std::to_string(body.size()) + "' count='" + std::to_string(body.size() - 1) + "'/>",
              entries.substr(0, entries.find("<byte_run", 1)));
    EXPECT_EQ(body.size() - 1, object("-HTTPBODY").size());
}

TEST_F(first_response_split, failed_write_of_the_decompressed_body) {
    // Compresses to almost nothing; the first 64 KiB of output already fail.
    const std::string text(200000, 'a');
    ASSERT_TRUE(write_file(path, response("", gzip(text))));
    testing::internal::CaptureStderr();
    flow_objects objects;
    {
        file_size_limit limit(60000);
        objects.split = split();
    }
    EXPECT_EQ("brisand: cannot write " + path + "-HTTPBODY-GZIP: File too large\n",
              testing::internal::GetCapturedStderr());
    EXPECT_NE(std::string::npos,
              render_object_entries(objects).find("<write_error errno='27' buflen='65536' count='60000'/>"));
}

TEST_F(first_response_split, symlink_or_fifo_named_like_an_object_is_refused) {
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "keep me"));
    ASSERT_EQ(0, symlink(victim.c_str(), (path + "-HTTP").c_str()));
    ASSERT_EQ(0, mkfifo((path + "-HTTPBODY").c_str(), 0644));
    ASSERT_EQ(0, link(victim.c_str(), (path + "-HTTPBODY-GZIP").c_str()));
    testing::internal::CaptureStderr();
    std::string entries = extract(response("", gzip("inflated")));
    EXPECT_EQ("brisand: refusing to write " + path +
                  "-HTTP: a symbolic link\n"
                  "brisand: refusing to write " +
                  path +
                  "-HTTPBODY: not a regular file\n"
                  "brisand: refusing to write " +
                  path + "-HTTPBODY-GZIP: a regular file with other links\n",
              testing::internal::GetCapturedStderr());
    // Each missing object is named in the record, with why.
    EXPECT_EQ(open_error(path + "-HTTP", 40, "a symbolic link") +
                  open_error(path + "-HTTPBODY", 6, "not a regular file") +
                  open_error(path + "-HTTPBODY-GZIP", 1, "a regular file with other links"),
              entries);
    EXPECT_EQ("keep me", read_file(victim));
}

TEST_F(first_response_split, object_that_cannot_be_opened_gets_an_open_error_entry) {
    ASSERT_EQ(0, mkdir((path + "-HTTP").c_str(), 0755));
    testing::internal::CaptureStderr();
    std::string entries = extract(response_43);
    EXPECT_EQ("brisand: cannot open " + path + "-HTTP: Is a directory\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(open_error(path + "-HTTP", EISDIR, "Is a directory") + byte_run(path + "-HTTPBODY", 38, "hello"),
              entries);
}

struct gzip_case {
    const char *what;
    std::string body;
    std::string inflated;  // empty: no decompressed object
};

TEST_F(first_response_split, gzip_bodies) {
    const std::string first = sample_text(3000), second = "second member";
    const gzip_case cases[] = {
        {"plain header", gzip("hello, gzip"), "hello, gzip"},
        {"header with a file name", gzip("named body", "named.txt"), "named body"},
        {"concatenated members", gzip(first) + gzip(second), first + second},
        {"a member and trailing garbage", gzip(second) + "garbage", "second member"},
        {"not gzip", "plain body", ""},
        {"gzip identification alone", std::string("\x1f\x8b\x08", 3), ""},
        {"deflate method missing", std::string("\x1f\x8b\x07\x00", 4) + gzip("x").substr(4), ""},
    };
    for (const gzip_case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_objects();
        std::string entries = extract(response("Content-Encoding: gzip\r\n", c.body));
        EXPECT_EQ(c.body, object("-HTTPBODY"));
        if (c.inflated.empty()) {
            EXPECT_FALSE(has_object("-HTTPBODY-GZIP"));
            EXPECT_EQ(std::string::npos, entries.find("-HTTPBODY-GZIP"));
            continue;
        }
        EXPECT_EQ(c.inflated, object("-HTTPBODY-GZIP"));
        std::string last_entry = entries.substr(entries.rfind("<byte_run"));
        EXPECT_EQ(byte_run(path + "-HTTPBODY-GZIP", 0, c.inflated), last_entry);
    }
}

TEST_F(first_response_split, gzip_beyond_any_ratio_is_decompressed_whole) {
    const std::string zeros(10 * 1000 * 1000, '\0');
    std::string body = gzip(zeros);
    ASSERT_LT(body.size() * 16, zeros.size());
    std::string entries = extract(response("", body));
    struct stat status;
    ASSERT_EQ(0, stat((path + "-HTTPBODY-GZIP").c_str(), &status));
    EXPECT_EQ(off_t(zeros.size()), status.st_size);
    EXPECT_NE(std::string::npos, entries.find("<byte_run file_offset='0' len='10000000'><filename>" + path +
                                              "-HTTPBODY-GZIP</filename><hashdigest type='MD5'>"
                                              "311175294563b07db7ea80dee2e5b3c6</hashdigest>"));
}

size_t common_prefix(const std::string &a, const std::string &b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) n++;
    return n;
}

// A cut stream gives exactly what precedes the cut; a damaged one gives the
// good part and whatever inflate made of the rest before it noticed.
TEST_F(first_response_split, damaged_gzip_keeps_what_decompressed) {
    const std::string text = sample_text(400000);
    const std::string whole = gzip(text);
    std::string corrupt = whole;
    for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; i++) corrupt[i] = char(~corrupt[i]);

    extract(response("", whole.substr(0, whole.size() / 2)));
    std::string inflated = object("-HTTPBODY-GZIP");
    EXPECT_GT(inflated.size(), 65536u);
    EXPECT_LT(inflated.size(), text.size());
    EXPECT_EQ(inflated.size(), common_prefix(inflated, text));

    std::string entries = extract(response("", corrupt));
    inflated = object("-HTTPBODY-GZIP");
    EXPECT_NE(text, inflated);
    EXPECT_GT(common_prefix(inflated, text), 65536u);
    EXPECT_NE(std::string::npos, entries.find(byte_run(path + "-HTTPBODY-GZIP", 0, inflated)));
}

std::string chunked(const std::string &data, const std::vector<size_t> &sizes) {
    std::string framed;
    size_t at = 0;
    for (size_t size : sizes) {
        char line[32];
        snprintf(line, sizeof line, at == 0 ? "%zX;name=value\r\n" : "%zx\r\n", size);
        framed += line + data.substr(at, size) + "\r\n";
        at += size;
    }
    char line[32];
    snprintf(line, sizeof line, "%zx\r\n", data.size() - at);
    return framed + line + data.substr(at) + "\r\n0\r\n\r\n";
}

TEST_F(first_response_split, chunked_gzip_body_is_dechunked_before_decompression) {
    const std::string text = sample_text(200000);
    const std::string framed = chunked(gzip(text), {1, 2, 7, 4000});
    std::string entries = extract(response("Content-Encoding: gzip\r\ntransfer-encoding:  Chunked \r\n", framed));
    EXPECT_EQ(framed, object("-HTTPBODY"));
    EXPECT_EQ(text, object("-HTTPBODY-GZIP"));
    EXPECT_NE(std::string::npos, entries.find(byte_run(path + "-HTTPBODY-GZIP", 0, text)));
}

TEST_F(first_response_split, chunked_framing_is_only_undone_when_declared) {
    const std::string framed = chunked(gzip("abc"), {});
    extract(response("Content-Encoding: gzip\r\n", framed));
    EXPECT_EQ(framed, object("-HTTPBODY"));
    EXPECT_FALSE(has_object("-HTTPBODY-GZIP"));
}

TEST_F(first_response_split, no_decompression_when_switched_off) {
    gunzip = false;
    const std::string body = gzip("abc");
    std::string entries = extract(response("", body));
    EXPECT_EQ(body, object("-HTTPBODY"));
    EXPECT_FALSE(has_object("-HTTPBODY-GZIP"));
    EXPECT_EQ(std::string::npos, entries.find("GZIP"));
}

// Corners where the split keeps its own reading of a response, unlike the
// carving of every message: the old and the new split were run side by
// side over these and many generated bodies, and agreed byte for byte.
struct corner_case {
    const char *what;
    std::string fields;  // after the status line
    std::string body;
    std::string inflated;  // empty: no decompressed object
};

TEST_F(first_response_split, corners_of_its_own_reading) {
    const std::string member = gzip("member text"), other = gzip(" and more");
    const std::string framed = chunked(member, {3, 5});
    std::string damaged = framed;
    damaged[damaged.find("\r\n", damaged.find("\r\n") + 2) + 2] = 'z';  // the second size line
    const std::string long_line =
        "3;" + std::string(5000, 'e') + "\r\n" + member.substr(0, 3) + "\r\n" + chunked(member.substr(3), {});
    const corner_case cases[] = {
        {"chunked, identity: not de-chunked", "Transfer-Encoding: chunked, identity\r\n", framed, ""},
        {"a parameter on chunked", "Transfer-Encoding: chunked;x=1\r\n", framed, ""},
        {"an empty last field", "Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n", framed, ""},
        {"a size line of any length", "Transfer-Encoding: chunked\r\n", long_line, "member text"},
        {"damaged framing keeps the chunks before it", "Transfer-Encoding: chunked\r\n", damaged, ""},
        {"a member, then a lone 1F", "", member + "\x1f", "member text"},
        {"a member, then 1F 8B", "", member + "\x1f\x8b", "member text"},
        {"a member, then one of another method", "", member + std::string("\x1f\x8b\x07", 3) + other.substr(3),
         "member text"},
        {"members across chunks", "Transfer-Encoding: chunked\r\n", chunked(member + other, {member.size() - 1, 2}),
         "member text and more"},
        {"no member first", "", "x" + member, ""},
    };
    for (const corner_case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_objects();
        std::string entries = extract(response(c.fields, c.body));
        EXPECT_EQ(c.body, object("-HTTPBODY"));
        EXPECT_EQ(!c.inflated.empty(), has_object("-HTTPBODY-GZIP"));
        if (!c.inflated.empty()) {
            EXPECT_EQ(c.inflated, object("-HTTPBODY-GZIP"));
        }
    }
}

// The first piece of damaged framing decodes, the rest does not reach
// zlib: the member is cut, and what it gave is kept.
TEST_F(first_response_split, damaged_framing_cuts_the_member) {
    const std::string text = sample_text(300000);
    std::string framed = chunked(gzip(text), {20000});
    framed[framed.find("\r\n", framed.find("\r\n") + 2) + 2] = 'z';
    extract(response("Transfer-Encoding: chunked\r\n", framed));
    std::string inflated = object("-HTTPBODY-GZIP");
    EXPECT_GT(inflated.size(), 0u);
    EXPECT_LT(inflated.size(), text.size());
    EXPECT_EQ(inflated.size(), common_prefix(inflated, text));
}

// Bytes the capture never had end the gunzipped body; the body object
// keeps the hole as a hole.
TEST_F(first_response_split, a_hole_ends_the_gunzipped_body) {
    const size_t page_bytes = 4096;
    const std::string text = sample_text(400000);
    std::string contents = response("", gzip(text));
    ASSERT_GT(contents.size(), 6 * page_bytes);
    const size_t hole_offset = 4 * page_bytes, hole_len = 2 * page_bytes;
    std::string with_hole = contents;
    for (size_t i = hole_offset; i < hole_offset + hole_len; i++) with_hole[i] = '\0';
    ASSERT_TRUE(write_file(path, with_hole.substr(0, hole_offset)));
    FILE *file = fopen(path.c_str(), "r+b");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(0, fseek(file, long(hole_offset + hole_len), SEEK_SET));
    ASSERT_EQ(contents.size() - hole_offset - hole_len,
              fwrite(with_hole.data() + hole_offset + hole_len, 1, contents.size() - hole_offset - hole_len, file));
    ASSERT_EQ(0, fclose(file));
    mapped_flow flow;
    ASSERT_TRUE(flow.map(ring, path));
    if (flow.holes.empty()) GTEST_SKIP() << "the file system reports no holes";
    split_first_response(ring, path, flow, true);
    EXPECT_EQ(with_hole.substr(17 + 2), object("-HTTPBODY"));
    std::string inflated = object("-HTTPBODY-GZIP");
    EXPECT_GT(inflated.size(), 0u);
    EXPECT_LT(inflated.size(), text.size());
    EXPECT_EQ(inflated.size(), common_prefix(inflated, text));
}

}  // namespace
