// HTTP/1.x framing: start lines and fields, the body length rules, pairing
// of responses with requests, and where a walk over a flow stops.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http/http_framing.h"

namespace {

byte_view view(const std::string &text) {
    return byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// A message as the tests expect it: its start, kind and body bytes.
struct expected_message {
    uint64_t offset;
    const char *start;  // method or "HTTP status"
    std::string body;   // de-chunked body bytes the flow holds
    body_framing framing;
};

std::string body_of(const std::string &flow, const http_message &m) {
    std::string body;
    for (const byte_span &piece : m.body_pieces) body += flow.substr(piece.offset, piece.len);
    return body;
}

std::string start_of(const http_message &m) {
    return m.head.is_request ? m.head.method : "HTTP " + std::to_string(m.head.status);
}

struct walk_case {
    const char *what;
    std::string flow;
    std::vector<request_facts> requests;  // empty: none known
    std::vector<expected_message> messages;
    walk_stop stop;
};

const std::string ok_5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const std::string get_a = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(walk_messages_test, framing_table) {
    const std::string chunked_body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "3;ext=1\r\nabc\r\n2 ; q=\"x\"\r\nde\r\n0\r\nTrailer: t\r\n\r\n";
    const walk_case cases[] = {
        {"keep-alive: three responses",
         ok_5 + ok_5 + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         {},
         {{0, "HTTP 200", "hello", body_framing::content_length},
          {43, "HTTP 200", "hello", body_framing::content_length},
          {86, "HTTP 200", "", body_framing::content_length}},
         walk_stop::end_of_flow},
        {"pipelined requests, one with a body",
         get_a + "POST /up HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz" + get_a,
         {},
         {{0, "GET", "", body_framing::none},
          {28, "POST", "xyz", body_framing::content_length},
          {71, "GET", "", body_framing::none}},
         walk_stop::end_of_flow},
        {"chunked with extensions and trailers, then another",
         chunked_body + ok_5,
         {},
         {{0, "HTTP 200", "abcde", body_framing::chunked},
          {chunked_body.size(), "HTTP 200", "hello", body_framing::content_length}},
         walk_stop::end_of_flow},
        {"chunked wins over Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         {},
         {{0, "HTTP 200", "x", body_framing::chunked}},
         walk_stop::end_of_flow},
        {"close-delimited response",
         "HTTP/1.0 200 OK\r\n\r\nall of it\r\nHTTP/1.1 200 OK\r\n\r\n",
         {},
         {{0, "HTTP 200", "all of it\r\nHTTP/1.1 200 OK\r\n\r\n", body_framing::close_delimited}},
         walk_stop::end_of_flow},
        {"1xx before the real response",
         "HTTP/1.1 100 Continue\r\n\r\n" + ok_5,
         {{"POST", "/", ""}},
         {{0, "HTTP 100", "", body_framing::none}, {25, "HTTP 200", "hello", body_framing::content_length}},
         walk_stop::end_of_flow},
        {"204 and 304 have no body whatever they say",
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"
         "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n" +
             ok_5,
         {},
         {{0, "HTTP 204", "", body_framing::none},
          {46, "HTTP 304", "", body_framing::none},
          {103, "HTTP 200", "hello", body_framing::content_length}},
         walk_stop::end_of_flow},
        {"a response to HEAD has no body",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + ok_5,
         {{"HEAD", "/", ""}, {"GET", "/", ""}},
         {{0, "HTTP 200", "", body_framing::none}, {38, "HTTP 200", "hello", body_framing::content_length}},
         walk_stop::end_of_flow},
        {"equal Content-Length values are one",
         "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n"
         "Content-Length: 5\r\n\r\nhello",
         {},
         {{0, "HTTP 200", "hello", body_framing::content_length}},
         walk_stop::end_of_flow},
        {"conflicting Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n"
         "\r\nhello!",
         {},
         {{0, "HTTP 200", "", body_framing::none}},
         walk_stop::conflicting_length},
        {"Content-Length that is no number",
         "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx",
         {},
         {{0, "HTTP 200", "", body_framing::none}},
         walk_stop::invalid_length},
        {"a body that runs past the flow",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
         {},
         {{0, "HTTP 200", "hello", body_framing::content_length}},
         walk_stop::body_truncated},
        {"chunked cut inside a chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello",
         {},
         {{0, "HTTP 200", "hello", body_framing::chunked}},
         walk_stop::body_truncated},
        {"damaged chunked framing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiXX5\r\nhello\r\n0\r\n\r\n",
         {},
         {{0, "HTTP 200", "hi", body_framing::chunked}},
         walk_stop::invalid_chunked},
        {"garbage after the last message",
         ok_5 + "\x16\x03\x01 binary",
         {},
         {{0, "HTTP 200", "hello", body_framing::content_length}},
         walk_stop::not_a_message},
        {"flow ends inside a header",
         ok_5 + "HTTP/1.1 200 OK\r\nContent-",
         {},
         {{0, "HTTP 200", "hello", body_framing::content_length}},
         walk_stop::incomplete_head},
        {"request with a final coding other than chunked",
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxx",
         {},
         {{0, "POST", "", body_framing::none}},
         walk_stop::bad_transfer_coding},
        {"CONNECT: a tunnel follows",
         "CONNECT h:443 HTTP/1.1\r\n\r\n\x16\x03\x01",
         {},
         {{0, "CONNECT", "", body_framing::none}},
         walk_stop::tunnel},
        {"2xx to CONNECT: a tunnel follows",
         "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01",
         {{"CONNECT", "h:443", ""}},
         {{0, "HTTP 200", "", body_framing::none}},
         walk_stop::tunnel},
        {"101: another protocol follows",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05",
         {},
         {{0, "HTTP 101", "", body_framing::none}},
         walk_stop::upgrade},
        {"bare LF line ends, empty lines between requests",
         "GET / HTTP/1.0\n\n\r\n\nGET /b HTTP/1.1\nContent-Length: 1\n\nz",
         {},
         {{0, "GET", "", body_framing::none}, {19, "GET", "z", body_framing::content_length}},
         walk_stop::end_of_flow},
        {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", {}, {}, walk_stop::not_a_message},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {}, {}, walk_stop::not_a_message},
        {"empty flow", "", {}, {}, walk_stop::end_of_flow},
    };
    for (const walk_case &c : cases) {
        SCOPED_TRACE(c.what);
        walk_result walk = walk_messages(view(c.flow), c.requests.empty() ? nullptr : &c.requests, {});
        EXPECT_EQ(walk_stop_name(c.stop), std::string(walk_stop_name(walk.stop)));
        ASSERT_EQ(c.messages.size(), walk.messages.size());
        for (size_t i = 0; i < c.messages.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.messages[i].offset, walk.messages[i].offset);
            EXPECT_EQ(c.messages[i].start, start_of(walk.messages[i]));
            EXPECT_EQ(c.messages[i].body, body_of(c.flow, walk.messages[i]));
            EXPECT_STREQ(body_framing_name(c.messages[i].framing), body_framing_name(walk.messages[i].framing));
        }
    }
}

TEST(walk_messages_test, responses_pair_with_requests_in_order_past_interim_ones) {
    const std::vector<request_facts> requests = {{"GET", "/1", ""}, {"HEAD", "/2", ""}, {"GET", "/3", ""}};
    const std::string flow =
        "HTTP/1.1 100 Continue\r\n\r\n" + ok_5 + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + ok_5 + ok_5;
    walk_result walk = walk_messages(view(flow), &requests, {});
    ASSERT_EQ(5u, walk.messages.size());
    std::vector<int> paired;
    for (const http_message &m : walk.messages) paired.push_back(m.paired_request);
    // The last response has no request left: it is carved, unpaired.
    EXPECT_EQ((std::vector<int>{-1, 0, 1, 2, -1}), paired);
    EXPECT_TRUE(walk.messages[0].interim);
    EXPECT_TRUE(walk.messages[2].body_pieces.empty());
}

// The walker keeps one message: it asks for a request only when a final
// response needs one, and gives what walk_messages gives, in order.
TEST(message_walker_test, one_message_at_a_time_and_requests_as_responses_need_them) {
    const std::vector<request_facts> requests = {{"GET", "/1", ""}, {"GET", "/2", ""}};
    const std::string flow = "HTTP/1.1 100 Continue\r\n\r\n" + ok_5 + ok_5 + ok_5;
    size_t asked = 0;
    request_source source = [&](request_facts *request) {
        if (asked >= requests.size()) return false;
        *request = requests[asked++];
        return true;
    };
    const std::vector<byte_span> no_holes;
    message_walker walker(view(flow), &source, no_holes);
    walk_result whole = walk_messages(view(flow), &requests, {});
    const size_t asked_after[] = {0, 1, 2, 2};  // the interim response asks for none
    http_message m;
    for (size_t i = 0; i < whole.messages.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(walker.next(&m));
        EXPECT_EQ(asked_after[i], asked);
        EXPECT_EQ(whole.messages[i].offset, m.offset);
        EXPECT_EQ(whole.messages[i].paired_request, m.paired_request);
        if (m.paired_request >= 0) {
            EXPECT_EQ(requests[size_t(m.paired_request)].target, m.request.target);
        }
    }
    EXPECT_FALSE(walker.next(&m));
    EXPECT_FALSE(walker.next(&m));  // and it stays ended
    EXPECT_EQ(walk_stop_name(whole.stop), std::string(walk_stop_name(walker.stop())));
    EXPECT_EQ(flow.size(), walker.stop_offset());
}

TEST(walk_messages_test, content_length_body_is_not_read_so_holes_inside_it_cost_nothing) {
    // A body of 1 GiB declared; the flow holds 10 bytes of it and the rest is
    // said to be a hole: the walk only does arithmetic on the length.
    const std::string flow = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n0123456789";
    walk_result walk = walk_messages(view(flow), nullptr, {byte_span{50, 5}});
    ASSERT_EQ(1u, walk.messages.size());
    EXPECT_EQ(1073741824u - 10, walk.messages[0].body_missing);
    EXPECT_EQ(walk_stop::body_truncated, walk.stop);
}

// A hole ends at a block boundary, so the message after it may start a few
// zero bytes later, or after the tail of a body whose header the hole took;
// with no header block past it the walk ends.
TEST(walk_messages_test, a_hole_where_a_message_would_start_is_skipped_when_one_follows) {
    const std::vector<request_facts> requests = {{"GET", "/1", ""}, {"HEAD", "/2", ""}};
    const struct {
        const char *what;
        std::string after_hole;
        size_t messages;
        walk_stop stop;
        uint64_t second_offset;
    } cases[] = {
        {"a response after zeros", std::string(7, '\0') + ok_5, 2, walk_stop::end_of_flow, 150},
        {"the tail of a lost body", "ody bytes" + ok_5, 2, walk_stop::end_of_flow, 152},
        {"the tail of a lost body that holds no status line", "ody HTTP/1.1 bytes", 1, walk_stop::gap, 0},
        {"nothing after it", "", 1, walk_stop::gap, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string flow = ok_5 + std::string(100, '\0') + c.after_hole;
        walk_result walk = walk_messages(view(flow), &requests, {byte_span{43, 100}});
        ASSERT_EQ(c.messages, walk.messages.size());
        EXPECT_EQ(walk_stop_name(c.stop), std::string(walk_stop_name(walk.stop)));
        if (c.messages < 2) {
            EXPECT_EQ(43u, walk.stop_offset);
            continue;
        }
        EXPECT_EQ(1u, walk.gaps_skipped);
        EXPECT_EQ(c.second_offset, walk.messages[1].offset);
        EXPECT_TRUE(walk.messages[1].after_gap);
        // What the gap swallowed is unknown: no pairing after it, so the
        // response is not taken for the answer to the HEAD.
        EXPECT_EQ(-1, walk.messages[1].paired_request);
        EXPECT_EQ("hello", body_of(flow, walk.messages[1]));
    }
}

// A loss inside a chunked body leaves its framing where it was: a
// chunk-size line it takes fails to read at the loss, the body goes on at
// the next chain of chunks, and when none follows it ends where the next
// message starts, so the messages after it are carved whatever the loss.
TEST(walk_messages_test, a_chunked_body_is_read_across_a_loss) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "4\r\nAAAA\r\n4\r\nBBBB\r\n4\r\nCCCC\r\n0\r\n\r\n";
    const std::string whole = head + body + ok_5 + ok_5;
    const uint64_t b = head.size();  // the body's first byte
    const std::string zeros5(5, '\0');
    const std::string cut_body = head + "4\r\nAAAA\r\n4\r\nBBBB\r\nxyz";
    const struct {
        const char *what;
        const std::string &flow;
        byte_span lost;                    // zeroed, and a hole of the file unless zeros_only
        bool zeros_only;                   // a loss within a block: zeros the holes do not list
        std::string first_body;            // with the loss's zeros
        std::vector<uint64_t> offsets;     // of the messages found
        std::vector<bool> after_gap;
        walk_stop stop;
    } cases[] = {
        {"a chunk-size line lost: the chain goes on after it", whole, {b + 9, 5}, false,
         "AAAA" + zeros5 + "BB" + "CCCC", {0, whole.size() - 2 * ok_5.size(), whole.size() - ok_5.size()},
         {false, false, false}, walk_stop::end_of_flow},
        {"the same as zeros inside a block", whole, {b + 9, 5}, true, "AAAA" + zeros5 + "BB" + "CCCC",
         {0, whole.size() - 2 * ok_5.size(), whole.size() - ok_5.size()}, {false, false, false},
         walk_stop::end_of_flow},
        {"the last chunk and the next header lost: on at the message after", whole, {b + 27, 12}, false,
         "AAAABBBBCCCC" + std::string(12, '\0') + ok_5.substr(7), {0, whole.size() - ok_5.size()}, {false, true},
         walk_stop::end_of_flow},
        // The flow ends in the loss, as if cut short there.
        {"a loss to the flow's end", whole, {b + 9, whole.size() - b - 9}, false, "AAAA", {0}, {false},
         walk_stop::body_truncated},
        {"a loss with only a body's tail after it", cut_body, {b + 9, 5}, false, "AAAA" + zeros5 + "BB\r\nxyz", {0},
         {false}, walk_stop::gap},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string flow = c.flow;
        for (uint64_t i = 0; i < c.lost.len; i++) flow[c.lost.offset + i] = '\0';
        std::vector<byte_span> holes;
        if (!c.zeros_only) holes.push_back(c.lost);
        walk_result walk = walk_messages(view(flow), nullptr, holes);
        std::vector<uint64_t> offsets;
        std::vector<bool> after_gap;
        for (const http_message &m : walk.messages) {
            offsets.push_back(m.offset);
            after_gap.push_back(m.after_gap);
        }
        EXPECT_EQ(c.offsets, offsets);
        EXPECT_EQ(c.after_gap, after_gap);
        EXPECT_EQ(walk_stop_name(c.stop), std::string(walk_stop_name(walk.stop)));
        ASSERT_FALSE(walk.messages.empty());
        EXPECT_EQ(c.first_body, body_of(flow, walk.messages[0]));
        for (size_t i = 1; i < walk.messages.size(); i++) EXPECT_EQ("hello", body_of(flow, walk.messages[i]));
    }
}

// A decrypted stream's hole is made of whole blocks, longer than what was
// lost, so the framing after it stands later than it says: a chunked body
// finds its chain again all the same, and after a Content-Length body the
// walk goes on at the next header block.
TEST(walk_messages_test, a_hole_longer_than_the_loss_moves_the_framing_and_the_walk_goes_on) {
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string padding(12, '\0');  // in place of "4\r\nBB", 5 bytes lost
    const std::string chunked = chunked_head + "4\r\nAAAA\r\n" + padding + "BB\r\n4\r\nCCCC\r\n0\r\n\r\n" + ok_5;
    const std::string length_head = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";
    const std::string length = length_head + "01234" + padding + "defghij" + ok_5;  // for "56789abc"
    const struct {
        const char *what;
        const std::string &flow;
        uint64_t hole_at;
        std::string first_body;
        bool second_after_gap;
    } cases[] = {
        {"chunked", chunked, chunked_head.size() + 9, "AAAA" + padding + "BB" + "CCCC", false},
        {"Content-Length", length, length_head.size() + 5, "01234" + padding + "def", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        walk_result walk = walk_messages(view(c.flow), nullptr, {byte_span{c.hole_at, padding.size()}});
        ASSERT_EQ(2u, walk.messages.size());
        EXPECT_EQ(walk_stop::end_of_flow, walk.stop);
        EXPECT_EQ(c.first_body, body_of(c.flow, walk.messages[0]));
        EXPECT_EQ(c.flow.size() - ok_5.size(), walk.messages[1].offset);
        EXPECT_EQ(c.second_after_gap, walk.messages[1].after_gap);
        EXPECT_EQ("hello", body_of(c.flow, walk.messages[1]));
    }
}

// Framing damaged where nothing was lost is no loss: the walk stops there,
// as it always has.
TEST(walk_messages_test, chunked_framing_damaged_without_a_loss_still_stops_the_walk) {
    const std::string flow = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nAAAAxx4\r\nBBBB\r\n0\r\n\r\n" + ok_5;
    walk_result walk = walk_messages(view(flow), nullptr, {});
    ASSERT_EQ(1u, walk.messages.size());
    EXPECT_EQ(walk_stop::invalid_chunked, walk.stop);
}

// After a message, the walk goes on at the next written stretch where a
// message starts: past a hole, or past the zeros a lost segment leaves
// inside a block; the resumed messages carry after_gap and are not paired.
TEST(walk_messages_test, after_a_gap_the_walk_resumes_where_a_written_stretch_starts_a_message) {
    const std::string zeros(300, '\0');
    const std::string junk_get = std::string(1, '\0') + "GET no request line";
    std::string many_junk, few_junk;
    for (int i = 0; i < 65; i++) many_junk += junk_get;
    for (int i = 0; i < 64; i++) few_junk += junk_get;
    const struct {
        const char *what;
        std::string flow;
        std::vector<byte_span> holes;
        std::vector<uint64_t> offsets;  // of the messages found
        walk_stop stop;
        unsigned gaps;
    } cases[] = {
        {"zeros inside a block", ok_5 + zeros + ok_5, {}, {0, 343}, walk_stop::end_of_flow, 1},
        {"zeros, then the tail of a lost body, zeros and a message",
         ok_5 + zeros + "ody bytes" + zeros + ok_5,
         {},
         {0, 652},
         walk_stop::end_of_flow,
         1},
        {"a hole, a lost body's tail beyond its block, zeros and a message",
         ok_5 + std::string(8192, '\0') + std::string(5000, 'b') + zeros + ok_5,
         {byte_span{4096, 4096}},
         {0, 43 + 8192 + 5000 + 300},
         walk_stop::end_of_flow,
         1},
        {"two gaps", ok_5 + zeros + ok_5 + zeros + ok_5, {}, {0, 343, 686}, walk_stop::end_of_flow, 2},
        {"the tail of a lost body and no zero before the message",
         ok_5 + zeros + "ody bytes" + ok_5,
         {},
         {0, 43 + 300 + 9},
         walk_stop::end_of_flow,
         1},
        {"a request at a line's start after a lost body's tail",
         ok_5 + zeros + "ody\r\nPOST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         {},
         {0, 43 + 300 + 5},
         walk_stop::end_of_flow,
         1},
        {"only zeros after the message", ok_5 + zeros, {}, {0}, walk_stop::gap, 0},
        {"zeros before any message rule by the first bytes", zeros + ok_5, {}, {}, walk_stop::not_a_message, 0},
        {"places that look like a message, within the bound",
         ok_5 + few_junk + zeros + ok_5,
         {},
         {0, 43 + few_junk.size() + 300},
         walk_stop::end_of_flow,
         1},
        {"past the bound of places that look like a message",
         ok_5 + many_junk + zeros + ok_5,
         {},
         {0},
         walk_stop::gap,
         0},
    };
    const std::vector<request_facts> requests = {{"GET", "/1", ""}, {"GET", "/2", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        walk_result walk = walk_messages(view(c.flow), &requests, c.holes);
        std::vector<uint64_t> offsets;
        for (const http_message &m : walk.messages) offsets.push_back(m.offset);
        EXPECT_EQ(c.offsets, offsets);
        EXPECT_EQ(walk_stop_name(c.stop), std::string(walk_stop_name(walk.stop)));
        EXPECT_EQ(c.gaps, walk.gaps_skipped);
        for (size_t i = 1; i < walk.messages.size(); i++) {
            EXPECT_TRUE(walk.messages[i].after_gap);
            EXPECT_EQ(-1, walk.messages[i].paired_request);
            EXPECT_EQ("hello", body_of(c.flow, walk.messages[i]));
        }
        if (c.stop == walk_stop::gap) {
            EXPECT_EQ(43u, walk.stop_offset);
        }
    }
}

TEST(parse_head_test, fields_and_codings) {
    const std::string head_text = "HTTP/1.1 200 OK\r\nHost: example.org\r\ncontent-type:  text/html; charset=utf-8 \r\n"
                                  "Content-Encoding: gzip, BR\r\nTransfer-Encoding: x-gzip;q=1, identity, chunked\r\n"
                                  "no colon here\r\n\r\nbody";
    http_head head;
    ASSERT_EQ(head_outcome::ok, parse_head(view(head_text), &head));
    EXPECT_EQ("example.org", head.host);
    EXPECT_EQ("text/html; charset=utf-8", head.content_type);
    EXPECT_EQ((std::vector<std::string>{"gzip", "br"}), head.content_codings);
    EXPECT_EQ((std::vector<std::string>{"x-gzip", "chunked"}), head.transfer_codings);
    EXPECT_EQ(head_text.find("\r\n\r\n") + 2, head.header_len);
    EXPECT_EQ(head.header_len + 2, head.head_len);
}

TEST(parse_head_test, start_lines) {
    const struct {
        const char *text;
        head_outcome outcome;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", head_outcome::ok},
        {"M-SEARCH * HTTP/1.1\r\n\r\n", head_outcome::ok},
        {"HTTP/1.0 404\r\n\r\n", head_outcome::ok},
        {"HTTP/1.1 200\r\n\r\n", head_outcome::ok},
        {"HTTP/1.1 20 OK\r\n\r\n", head_outcome::not_a_message},
        {"HTTP/1.2 200 OK\r\n\r\n", head_outcome::not_a_message},
        {"HTTP/2 200\r\n\r\n", head_outcome::not_a_message},
        {"GET  / HTTP/1.1\r\n\r\n", head_outcome::not_a_message},
        {"GET /a b HTTP/1.1\r\n\r\n", head_outcome::not_a_message},  // a space in the target
        {"GET / HTTP/1.1 \r\n\r\n", head_outcome::not_a_message},
        {"GET /\x01 HTTP/1.1\r\n\r\n", head_outcome::not_a_message},
        {"G(T / HTTP/1.1\r\n\r\n", head_outcome::not_a_message},
        {"GET / HTTP/1.1\r\nHost: a\r\n", head_outcome::incomplete},
        {"GET / HT", head_outcome::incomplete},
        {"\x16\x03\x01", head_outcome::not_a_message},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        http_head head;
        head_outcome outcome = parse_head(view(c.text), &head);
        EXPECT_EQ(int(c.outcome), int(outcome));
    }
    http_head head;
    std::string endless = "GET / HTTP/1.1\r\n" + std::string(max_head_bytes, 'x');
    EXPECT_EQ(head_outcome::too_long, parse_head(view(endless), &head));
}

// What the first bytes of a flow rule out. Only a "yes" is a promise: the
// walk over any flow that starts so finds no message.
TEST(cannot_start_message_test, first_bytes_table) {
    const std::string long_target(70, 'a');
    struct start_case {
        std::string start;
        bool whole;
        bool ruled_out;
    } cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", false, false},
        {"\r\n\r\nGET / HTTP/1.1\r\n", false, false},  // empty lines before a request
        {"HTTP/1.1 200 OK\r\n", false, false},
        {"HTTP/1.1 2", false, false},  // a status line so far
        {"HTTP/1.1 2x", false, true},
        {"HTTP/2 200", false, true},
        {"GET /" + long_target, false, false},    // a target past the bytes seen
        {"GET /a b" + long_target, false, true},  // a space inside the target
        {"GET\t/", false, true},
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", false, true},  // a TLS hello
        {std::string("\0\0\0\0", 4), false, true},                      // a hole's zeros
        {"NOTHTTP\r\n", false, true},                                   // a complete line that is no start line
        {"\r\n\r\n", false, false},                                     // what follows the empty lines decides
        {"\r\n\r\n", true, true},
        {"GE", true, false},
        {"\x80GE", true, true},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(cannot_start_message(view(c.start), c.whole), c.ruled_out);
    }
}

// The promise on many flows made of HTTP-like pieces: whenever the first 64
// bytes rule messages out, a walk over the whole flow finds none.
TEST(cannot_start_message_test, a_ruling_holds_for_the_whole_flow) {
    const std::vector<std::string> pieces = {"GET",       "POST", " ",       "/",
                                             "a",         "\r\n", "\n",      "HTTP/1.1",
                                             "HTTP/1.0 ", "200",  " OK",     "\t",
                                             "\x7f",      "H",    "Host: x", std::string("\0", 1),
                                             "\r\n\r\n"};
    std::mt19937 random(12);
    const std::vector<byte_span> no_holes;
    int ruled_out = 0;
    for (int round = 0; round < 20000; round++) {
        std::string flow;
        size_t count = 1 + random() % 30;
        for (size_t i = 0; i < count; i++) flow += pieces[random() % pieces.size()];
        byte_view whole = view(flow);
        bool all = flow.size() <= 64;
        if (!cannot_start_message(whole.first(64), all)) continue;
        ruled_out++;
        SCOPED_TRACE(flow);
        EXPECT_TRUE(walk_messages(whole, nullptr, no_holes).messages.empty());
    }
    EXPECT_GT(ruled_out, 1000);
}

TEST(frame_chunked_test, sizes_that_overflow_or_lines_without_end_are_damage) {
    const struct {
        std::string body;
        bool readable;
        bool complete;
    } cases[] = {
        {"10000000000000000\r\nx", false, false},
        {"ffffffffffffffff\r\nxx", true, false},
        {"zz\r\n", false, false},
        {"5\r\nhello\r\n0\r\n", true, false},
        {"5\r\nhello\r\n0\r\n\r\n", true, true},
        {"5\r\nhello\r", true, false},
        {"5" + std::string(5000, ' '), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        std::vector<byte_span> pieces;
        uint64_t wire_len = 0;
        bool complete = true;
        EXPECT_EQ(c.readable, frame_chunked(view(c.body), &pieces, &wire_len, &complete));
        EXPECT_EQ(c.complete, complete);
        EXPECT_LE(wire_len, c.body.size());
        for (const byte_span &piece : pieces) EXPECT_LE(piece.end(), c.body.size());
    }
}

TEST(find_crlf_blank_line_test, first_blank_line_before_the_last_four_bytes) {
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
        {"a\n\nb\r\n\r\nx", 4},  // bare line feeds end no header here
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        size_t offset = 0;
        bool found = find_crlf_blank_line(view(c.text), &offset);
        EXPECT_EQ(c.expected, found ? long(offset) : -1L);
    }
}

TEST(last_transfer_coding_is_chunked_test, last_field_last_item) {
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
        // Where parse_head, which the carving reads, sees chunked last:
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n", false},
        {"Transfer-Encoding: chunked, identity\r\n", false},
        {"Transfer-Encoding: chunked;x=1\r\n", false},
        {"Transfer-Encoding: chunked,\r\n", false},
        {"Transfer-Encoding: chunked", true},  // a last line without its end
        {"Transfer-Encoding: chunked\r", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        std::string header = std::string("HTTP/1.1 200 OK\r\n") + c.headers;
        EXPECT_EQ(c.chunked, last_transfer_coding_is_chunked(view(header)));
    }
    EXPECT_FALSE(last_transfer_coding_is_chunked(view("HTTP/1.1 200 OK Transfer-Encoding: chunked\r\n")));
    EXPECT_FALSE(last_transfer_coding_is_chunked(view("HTTP/1.1 200 OK")));
}

// The data pieces of damaged or cut framing end at the last data that can
// be trusted; with no line limit, a size line may be of any length.
TEST(frame_chunked_test, pieces_of_what_the_framing_allows) {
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
        {"extension past the line limit", "3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n", "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<byte_span> pieces;
        uint64_t wire_len = 0;
        bool complete = false;
        frame_chunked(view(c.framed), &pieces, &wire_len, &complete, SIZE_MAX);
        std::string data;
        for (const byte_span &piece : pieces) {
            EXPECT_LE(piece.end(), c.framed.size());
            data += c.framed.substr(piece.offset, piece.len);
        }
        EXPECT_EQ(c.data, data);
    }
}

TEST(frame_chunked_test, line_limit) {
    const std::string framed = "3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n";
    std::vector<byte_span> pieces;
    uint64_t wire_len = 0;
    bool complete = true;
    EXPECT_FALSE(frame_chunked(view(framed), &pieces, &wire_len, &complete));
    EXPECT_TRUE(pieces.empty());
    EXPECT_FALSE(complete);
    EXPECT_TRUE(frame_chunked(view(framed), &pieces, &wire_len, &complete, framed.size()));
    EXPECT_TRUE(complete);
    EXPECT_EQ(framed.size(), wire_len);
}

}  // namespace
