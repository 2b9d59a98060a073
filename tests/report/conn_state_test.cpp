// Zeek's conn_state and history from what each direction carried: every
// state brisand can give, from a table of the flags each side saw.
#include "report/conn_state.h"

#include <gtest/gtest.h>

namespace {

// "S" SYN, "H" SYN/ACK, "F" FIN, "R" RST, "D" data, "G" bytes missed;
// nullptr for a direction the capture lacks.
connection_direction side(const char *events) {
    connection_direction d;
    if (!events) return d;
    d.seen = true;
    const std::string e = events;
    d.facts.syn_seen = e.find('S') != std::string::npos;
    d.facts.syn_ack_seen = e.find('H') != std::string::npos;
    d.facts.fin_seen = e.find('F') != std::string::npos;
    d.facts.rst_seen = e.find('R') != std::string::npos;
    d.stream_bytes = e.find('D') != std::string::npos ? 10 : 0;
    d.missed_bytes = e.find('G') != std::string::npos ? 4 : 0;
    return d;
}

TEST(conn_state, each_state_from_the_flags_of_both_sides) {
    const struct {
        const char *orig, *resp, *state, *history;
    } cases[] = {
        {"S", nullptr, "S0", "S"},
        {"SF", nullptr, "SH", "SF"},
        {"SR", nullptr, "RSTOS0", "SR"},
        {"D", nullptr, "OTH", "D"},
        {"S", "R", "REJ", "Sr"},
        {"SD", "HD", "S1", "ShDd"},
        {"SDF", "HD", "S2", "ShDdF"},
        {"SD", "HDF", "S3", "ShDdf"},
        {"SDF", "HDF", "SF", "ShDdFf"},
        {"SDR", "HD", "RSTO", "ShDdR"},
        {"SDF", "HDFR", "RSTR", "ShDdFfr"},
        {nullptr, "HR", "RSTRH", "hr"},
        {nullptr, "HF", "SHR", "hf"},
        {"DG", "DG", "OTH", "DdGg"},
        {"S", "D", "OTH", "Sd"},
    };
    for (const auto &c : cases) {
        connection_record connection;
        connection.client = side(c.orig);
        connection.server = side(c.resp);
        EXPECT_STREQ(conn_state_name(conn_state_of(connection)), c.state) << c.orig << " / " << c.resp;
        EXPECT_EQ(conn_history_of(connection), c.history) << c.orig << " / " << c.resp;
    }
}

TEST(conn_state, names_end_at_oth) {
    EXPECT_STREQ(conn_state_name(conn_state::S0), "S0");
    EXPECT_STREQ(conn_state_name(conn_state::OTH), "OTH");
    EXPECT_STREQ(conn_state_name(conn_state(200)), "OTH");
}

}  // namespace
