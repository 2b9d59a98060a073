// Names as served and URLs, from what hostile servers and clients send:
// no separator, control byte or ".." survives, a long name is cut on a
// character's boundary, and the RFC 8187 form wins over the plain one.
#include "http/served_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(served_names, names_from_the_wire_are_made_safe) {
    struct named {
        const char *raw;
        const char *safe;
    };
    const named cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", ".__.__etc_passwd"},
        {"..", "._"},
        {".", ""},
        {"", ""},
        {"a\\b/c", "a_b_c"},
        {"tab\there\nnew\x7f", "tab_here_new_"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"...hidden", "._.hidden"},
    };
    for (const named &c : cases) EXPECT_EQ(safe_file_name(c.raw), c.safe) << c.raw;
    // 300 bytes of two-byte characters: cut to 254, not inside one.
    std::string long_name;
    for (int i = 0; i < 150; i++) long_name += "\xc3\xa9";
    EXPECT_EQ(safe_file_name(long_name).size(), 254u);
    EXPECT_EQ(safe_file_name(std::string(300, 'x')).size(), 255u);
}

TEST(served_names, the_disposition_first_then_the_path) {
    struct served {
        const char *disposition;
        const char *target;
        const char *name;
    };
    const served cases[] = {
        {"attachment; filename=\"quarterly report.xlsx\"", "/download?id=7", "quarterly report.xlsx"},
        {"attachment; filename=plain.txt", "/x", "plain.txt"},
        {"attachment; filename=\"a\\\"b.txt\"", "/x", "a\"b.txt"},
        {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''%E2%82%AC%20rates.pdf", "/x",
         "\xe2\x82\xac rates.pdf"},
        {"attachment; filename*=iso-8859-1'en'%E9t%E9.txt", "/x", "\xc3\xa9t\xc3\xa9.txt"},
        {"attachment; FILENAME=\"../../evil.sh\"", "/x", ".__.__evil.sh"},
        {"inline", "/images/logo%20v2.png?size=large#top", "logo v2.png"},
        {"", "/dir/", ""},
        {"", "/%2e%2e%2fescape", ".__escape"},
        {"", "/a%2Fb", "a_b"},
        {"", "*", "*"},
    };
    for (const served &c : cases) EXPECT_EQ(served_name(c.disposition, c.target), c.name) << c.disposition << c.target;
}

TEST(served_names, urls_as_the_request_gives_them) {
    struct fetched {
        const char *scheme, *host, *target;
        const char *full, *domain, *path;
    };
    const fetched cases[] = {
        {"http", "example.com", "/a/b.png?x=1", "http://example.com/a/b.png?x=1", "example.com", "/a/b.png"},
        {"https", "example.com:8443", "/", "https://example.com:8443/", "example.com", "/"},
        {"http", "[2001:db8::1]:80", "/x#frag", "http://[2001:db8::1]:80/x#frag", "2001:db8::1", "/x"},
        {"http", "", "http://proxy.example/p?q", "http://proxy.example/p?q", "proxy.example", "/p"},
        {"http", "", "/no-host", "", "", "/no-host"},
        {"http", "example.com:443", "example.com:443", "", "example.com", ""},  // CONNECT
    };
    for (const fetched &c : cases) {
        const url_parts url = url_of(c.scheme, c.host, c.target);
        EXPECT_EQ(url.full, c.full) << c.target;
        EXPECT_EQ(url.domain, c.domain) << c.target;
        EXPECT_EQ(url.path, c.path) << c.target;
    }
}

}  // namespace
