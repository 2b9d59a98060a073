// HTTP object extraction: the split of a flow file into header and body,
// the gzip and chunked bodies, the object writer's entries and failures,
// and the byte-level helpers (end of header, transfer coding, de-chunking).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/md5.h"
#include "flow/tcpdemux.h"
#include "flow_end_wiring.h"
#include "tcp_feed.h"
#include "http/tcpip_http.h"
#include "test_util.h"
#include "report/xml.h"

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
    return md5_generator::hash_buf(reinterpret_cast<const uint8_t *>(data.data()), data.size())
        .hexdigest();
}

std::string byte_run(const std::string &name, long long offset, const std::string &content) {
    return "<byte_run file_offset='" + std::to_string(offset) + "' len='" +
           std::to_string(content.size()) + "'><filename>" + xml::xmlescape(name) +
           "</filename><hashdigest type='MD5'>" + md5_hex(content) + "</hashdigest></byte_run>\n";
}

const char response_43[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const char header_36[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";

std::string response(const std::string &extra_headers, const std::string &body) {
    return "HTTP/1.1 200 OK\r\n" + extra_headers + "\r\n" + body;
}

// The flow of these tests: 10.0.0.2:80 to 10.0.0.1:40000, written to a
// file named "flow" in a scratch directory.
class first_response_split : public ::testing::Test {
protected:
    void SetUp() override {
        demux.output_directory = dir.path();
        options.split_first_response = true;
        output.flow_pathname = path;
        output.file.created = true;
        output.head_image_lost = true;  // no image of its first bytes: the file is read
    }
    flow_objects extract_objects() {
        http_extraction stage(options, demux.ring, demux);
        return stage.extract(ended_flow{facts, output, false});
    }
    std::string extract(const std::string &contents) {
        EXPECT_TRUE(write_file(path, contents));
        return render_object_entries(extract_objects());
    }
    std::string object(const char *suffix) { return read_file(path + suffix); }
    bool has_object(const char *suffix) { return file_exists(path + suffix); }
    void remove_objects() {
        for (const char *suffix : {"-HTTP", "-HTTPBODY", "-HTTPBODY-GZIP"})
            unlink((path + suffix).c_str());
    }

    scratch_dir dir;
    tcpdemux demux;
    http_settings options;
    std::string path = dir.file("flow");
    const flow facts{flow_addr(ipv4_address(10, 0, 0, 2), ipv4_address(10, 0, 0, 1), 80, 40000,
                               family_ipv4),
                     flow::NO_VLAN, {}, {}, 0, 0};
    flow_output output;
};

struct split_case {
    const char *what;
    std::string contents;
    size_t header_len;  // 0: the flow yields no objects
};

TEST_F(first_response_split, splits_only_a_complete_first_response) {
    const std::string second = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const split_case cases[] = {
        {"43-byte response", response_43, 36},
        {"one-byte body", response("", "x"), 17},
        {"two responses, the second in the body", std::string(response_43) + second, 36},
        {"blank line at the very end", response("Content-Length: 0\r\n", ""), 0},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nhello", 0},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nhello", 0},
        {"a request", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 0},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\nhello", 0},
        {"shorter than the status prefix", "HTTP/1.1", 0},
        {"empty", "", 0},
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
        EXPECT_EQ(byte_run(path + "-HTTP", 0, header) +
                      byte_run(path + "-HTTPBODY", c.header_len + 2, body),
                  entries);
    }
}

TEST_F(first_response_split, the_43_byte_response_in_numbers) {
    std::string entries = extract(response_43);
    EXPECT_EQ(header_36, object("-HTTP"));
    EXPECT_NE(std::string::npos, entries.find("<byte_run file_offset='0' len='36'>"));
    EXPECT_NE(std::string::npos,
              entries.find("<byte_run file_offset='38' len='5'><filename>" + path +
                           "-HTTPBODY</filename><hashdigest type='MD5'>"
                           "5d41402abc4b2a76b9719d911017c592</hashdigest></byte_run>\n"));
}

TEST_F(first_response_split, blank_line_far_beyond_the_first_block_and_a_large_body) {
    std::string header = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(10000, 'p') + "\r\n";
    std::string body;
    for (unsigned i = 0; body.size() < 3 * 1024 * 1024; i++) body += char(i * 2654435761u >> 24);
    std::string entries = extract(header + "\r\n" + body);
    EXPECT_EQ(header, object("-HTTP"));
    EXPECT_EQ(body, object("-HTTPBODY"));
    EXPECT_EQ(
        byte_run(path + "-HTTP", 0, header) + byte_run(path + "-HTTPBODY", header.size() + 2, body),
        entries);
}

TEST_F(first_response_split, object_names_are_escaped_in_entries) {
    path = dir.file("a&b<c");
    output.flow_pathname = path;
    std::string entries = extract(response_43);
    EXPECT_NE(std::string::npos,
              entries.find("<filename>" + dir.path() + "/a&amp;b&lt;c-HTTP</filename>"));
    EXPECT_EQ("hello", object("-HTTPBODY"));
}

TEST_F(first_response_split, unreadable_flow_file_is_reported_and_yields_nothing) {
    output.flow_pathname = dir.file("missing");
    testing::internal::CaptureStderr();
    flow_objects objects = extract_objects();
    EXPECT_EQ("open: No such file or directory\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ("", render_object_entries(objects));
    EXPECT_TRUE(list_dir(dir.path()).empty());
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
        objects = extract_objects();
    }
    std::string entries = render_object_entries(objects);
    EXPECT_EQ("cannot write " + path + "-HTTPBODY: File too large\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(byte_run(path + "-HTTP", 0, "HTTP/1.1 200 OK\r\n") +
                  "<write_error errno='27' buflen='" + std::to_string(body.size()) + "' count='" +
                  std::to_string(body.size() - 1) + "'/>",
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
        objects = extract_objects();
    }
    EXPECT_EQ("cannot write " + path + "-HTTPBODY-GZIP: File too large\n",
              testing::internal::GetCapturedStderr());
    EXPECT_NE(std::string::npos, render_object_entries(objects).find(
                                     "<write_error errno='27' buflen='65536' count='60000'/>"));
}

TEST_F(first_response_split, symlink_or_fifo_named_like_an_object_is_refused) {
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "keep me"));
    ASSERT_EQ(0, symlink(victim.c_str(), (path + "-HTTP").c_str()));
    ASSERT_EQ(0, mkfifo((path + "-HTTPBODY").c_str(), 0644));
    ASSERT_EQ(0, link(victim.c_str(), (path + "-HTTPBODY-GZIP").c_str()));
    testing::internal::CaptureStderr();
    std::string entries = extract(response("", gzip("inflated")));
    EXPECT_EQ("refusing to write " + path + "-HTTP: a symbolic link\n"
              "refusing to write " + path + "-HTTPBODY: not a regular file\n"
              "refusing to write " + path + "-HTTPBODY-GZIP: a regular file with other links\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ("", entries);
    EXPECT_EQ("keep me", read_file(victim));
}

TEST_F(first_response_split, object_that_cannot_be_opened_gets_no_entry) {
    ASSERT_EQ(0, mkdir((path + "-HTTP").c_str(), 0755));
    std::string entries = extract(response_43);
    EXPECT_EQ(byte_run(path + "-HTTPBODY", 38, "hello"), entries);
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
    EXPECT_NE(std::string::npos,
              entries.find("<byte_run file_offset='0' len='10000000'><filename>" + path +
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
    for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; i++)
        corrupt[i] = char(~corrupt[i]);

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
    std::string entries =
        extract(response("Content-Encoding: gzip\r\ntransfer-encoding:  Chunked \r\n", framed));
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
    options.decode_bodies = false;
    const std::string body = gzip("abc");
    std::string entries = extract(response("", body));
    EXPECT_EQ(body, object("-HTTPBODY"));
    EXPECT_FALSE(has_object("-HTTPBODY-GZIP"));
    EXPECT_EQ(std::string::npos, entries.find("GZIP"));
}

TEST(find_crlfcrlf_test, first_blank_line_before_the_last_four_bytes) {
    const struct {
        std::string text;
        long expected;  // -1: not found
    } cases[] = {
        {"", -1},
        {"\r\n\r\n", -1},
        {"\r\n\r\nx", 0},
        {"ab\r\n\r\n", -1},
        {"ab\r\n\r\nx", 2},
        {"\r\r\n\r\nx", 1},
        {"\r\n\r\n\r\n", 0},
        {"a\r\n\r\r\n\r\n\r\nz", 4},
        {"\n\r\n\r\r\n", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const char *found = find_crlfcrlf(c.text.data(), c.text.size());
        EXPECT_EQ(c.expected, found ? long(found - c.text.data()) : -1L);
    }
}

TEST(declares_chunked_test, final_transfer_coding) {
    const struct {
        const char *headers;  // after the status line
        bool chunked;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", true},
        {"TRANSFER-ENCODING:CHUNKED\r\n", true},
        {"Content-Type: text/plain\r\ntransfer-encoding: \tchunked\t\r\n", true},
        {"Transfer-Encoding: gzip, chunked\r\n", true},
        {"Transfer-Encoding: gzip,chunked\n", true},
        {"Transfer-Encoding: chunked, gzip\r\n", false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: chunkedx\r\n", false},
        {"Transfer-Encoding : chunked\r\n", false},
        {"X-Transfer-Encoding: chunked\r\n", false},
        {"Content-Length: 5\r\n", false},
        {"Transfer-Encoding:\r\n", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        std::string header = std::string("HTTP/1.1 200 OK\r\n") + c.headers;
        EXPECT_EQ(c.chunked, declares_chunked(header.data(), header.size()));
    }
    const char status_only[] = "HTTP/1.1 200 OK Transfer-Encoding: chunked\r\n";
    EXPECT_FALSE(declares_chunked(status_only, sizeof status_only - 1));
}

std::string read_pieces(const std::string &body, bool is_chunked) {
    body_pieces pieces(reinterpret_cast<const uint8_t *>(body.data()), body.size(), is_chunked);
    std::string joined;
    byte_view piece;
    while (pieces.next(&piece)) {
        EXPECT_GT(piece.len, 0u);
        EXPECT_GE(piece.data, reinterpret_cast<const uint8_t *>(body.data()));
        EXPECT_LE(piece.data + piece.len,
                  reinterpret_cast<const uint8_t *>(body.data()) + body.size());
        joined.append(reinterpret_cast<const char *>(piece.data), piece.len);
    }
    EXPECT_FALSE(pieces.next(&piece));
    return joined;
}

TEST(body_pieces_test, identity_body_is_one_piece) {
    EXPECT_EQ("as captured\r\n", read_pieces("as captured\r\n", false));
    EXPECT_EQ("", read_pieces("", false));
}

TEST(body_pieces_test, dechunks_what_the_framing_allows) {
    const struct {
        const char *what;
        std::string framed;
        std::string data;
    } cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"upper-case hex and an extension", "A;ext=\"1\"\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"blank before the line end", "5 \r\nhello\r\n0\r\n\r\n", "hello"},
        {"bare line feeds", "5\nhello\n0\n\n", "hello"},
        {"trailer fields after the last chunk", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\nmore", "abc"},
        {"no last chunk", "3\r\nabc\r\n", "abc"},
        {"cut inside chunk data", "5\r\nhel", "hel"},
        {"cut inside a size line", "5\r\nhello\r\n6", "hello"},
        {"cut before a size line's end", "5\r\nhello\r\n6;ext", "hello"},
        {"size larger than what was captured", "ffffffff\r\nabc", "abc"},
        {"malformed size line", "5\r\nhello\r\nzz\r\nmore\r\n", "hello"},
        {"data longer than its size", "3\r\nhello\r\n2\r\nxy\r\n", "hel"},
        {"size overflows", "1ffffffffffffffff\r\nabc", ""},
        {"blank before the size", " 5\r\nhello\r\n", ""},
        {"CR without LF", "5\rhello\r\n", ""},
        {"last chunk first", "0\r\n\r\n5\r\nhello\r\n", ""},
        {"empty", "", ""},
        {"CR LF alone", "\r\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.data, read_pieces(c.framed, true));
    }
}

}  // namespace
