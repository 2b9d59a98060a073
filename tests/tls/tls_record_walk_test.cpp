// Reading records out of a flow file with holes, and finding the next
// chain of records after lost bytes.
#include "tls/tls_record_walk.h"

#include <gtest/gtest.h>

#include <vector>

#include "tls/tls_test_records.h"

namespace {

typedef std::vector<uint8_t> bytes;

void add_record(bytes &stream, uint8_t type, size_t len, uint16_t version = 0x0303) {
    add_test_record(stream, type, bytes(len, 0xab), version);
}

tls_stream stream_of(const bytes &b, const std::vector<byte_span> *holes = nullptr) { return test_stream(b, holes); }

TEST(read_stream_record, outcomes) {
    bytes b;
    add_record(b, 23, 10);
    add_record(b, 23, 10);
    const std::vector<byte_span> hole_in_second = {byte_span{15 + 7, 2}};
    const std::vector<byte_span> hole_at_first_header = {byte_span{0, 1}};
    bytes garbage = {0x99, 3, 3, 0, 1, 0};
    struct {
        const bytes *stream;
        const std::vector<byte_span> *holes;
        uint64_t offset;
        size_t cut;  // bytes of the stream kept; 0 for all
        record_read expected;
    } cases[] = {
        {&b, nullptr, 0, 0, record_read::whole},
        {&b, nullptr, 15, 0, record_read::whole},
        {&b, nullptr, 30, 0, record_read::end},
        {&b, nullptr, 15, 29, record_read::cut_at_end},
        {&b, nullptr, 15, 18, record_read::cut_at_end},  // inside the header
        {&b, &hole_in_second, 15, 0, record_read::lost},
        {&b, &hole_in_second, 0, 0, record_read::whole},
        {&b, &hole_at_first_header, 0, 0, record_read::lost},
        {&garbage, nullptr, 0, 0, record_read::lost},
    };
    for (auto &c : cases) {
        bytes kept = *c.stream;
        if (c.cut) kept.resize(c.cut);
        stream_record r;
        EXPECT_EQ(read_stream_record(stream_of(kept, c.holes), c.offset, &r), c.expected)
            << "offset " << c.offset << " cut " << c.cut;
    }
}

TEST(find_record_chain, skips_what_is_no_chain) {
    bytes b;
    b.insert(b.end(), {0x17, 0x03, 0x03, 0x40, 0x00});  // a lone header claiming 16 KiB
    b.insert(b.end(), 20, 0x55);
    const size_t chain_at = b.size();
    add_record(b, 23, 30);
    add_record(b, 23, 5);
    add_record(b, 23, 7);
    const record_chain_rule tls13{0x0303, true};
    // The lone header's record would run past the end: no chain.
    EXPECT_EQ(find_record_chain(stream_of(b), 0, tls13), chain_at);
    // A hole over the chain's first header: the chain of the two after it.
    const std::vector<byte_span> holes = {byte_span{chain_at, 3}};
    EXPECT_EQ(find_record_chain(stream_of(b, &holes), 1, tls13), chain_at + 5 + 30);
    // TLS 1.3 protects every record as application_data; a handshake
    // header is no chain of its protected records.
    bytes handshake;
    add_record(handshake, 22, 4);
    add_record(handshake, 22, 4);
    EXPECT_EQ(find_record_chain(stream_of(handshake), 0, tls13), handshake.size());
    EXPECT_EQ(find_record_chain(stream_of(handshake), 0, record_chain_rule{0x0303, false}), 0u);
    // Another version is another stream's.
    bytes old;
    add_record(old, 23, 4, 0x0301);
    EXPECT_EQ(find_record_chain(stream_of(old), 0, tls13), old.size());
}

// Between two losses a whole record is a chain of its own: the record after
// it runs into the second loss, as a chain may run into the stream's end,
// so it is opened, not lost with its neighbours. A header that is no
// record's before the loss makes no chain.
TEST(find_record_chain, a_record_between_two_losses_starts_a_chain) {
    const record_chain_rule tls12{0x0303, false};
    bytes b;
    add_record(b, 23, 30);  // lost: a hole in its body
    const size_t between = b.size();
    add_record(b, 23, 30);  // whole
    const size_t next = b.size();
    add_record(b, 23, 30);  // a hole in its body
    add_record(b, 23, 30);
    const std::vector<byte_span> holes = {byte_span{10, 4}, byte_span{next + 10, 4}};
    EXPECT_EQ(find_record_chain(stream_of(b, &holes), 5, tls12), between);
    // The second loss takes the next record's header: nothing says the
    // record between ends where a record starts.
    const std::vector<byte_span> header_lost = {byte_span{10, 4}, byte_span{next, 4}};
    EXPECT_EQ(find_record_chain(stream_of(b, &header_lost), 5, tls12), next + 4 + 1 + 30);
    bytes garbled = b;
    garbled[next + 1] = 0x07;  // no version of the stream's
    EXPECT_EQ(find_record_chain(stream_of(garbled, &holes), 5, tls12), next + 5 + 30);
}

}  // namespace
