// The facts each object of a carved message carries, in the order the
// reports give them, and those left out when they do not apply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/http_message_facts.h"

namespace {

// "name=value" for each fact, lists joined by "|", flags as 1 or 0.
std::vector<std::string> shown(const std::vector<message_fact> &facts) {
    std::vector<std::string> texts;
    for (const message_fact &fact : facts) {
        std::string value;
        switch (fact.type) {
        case message_fact::kind::text: value = fact.text; break;
        case message_fact::kind::number: value = std::to_string(fact.number); break;
        case message_fact::kind::flag: value = fact.flag ? "1" : "0"; break;
        case message_fact::kind::list:
            for (const std::string &item : fact.items) value += (value.empty() ? "" : "|") + item;
            break;
        case message_fact::kind::numbers:
            for (uint64_t item : fact.values) value += (value.empty() ? "" : "|") + std::to_string(item);
            break;
        }
        texts.push_back(std::string(fact.name) + "=" + value);
    }
    return texts;
}

TEST(message_facts, each_role_gives_its_own) {
    carved_message request;
    request.head.is_request = true;
    request.head.version_minor = 0;
    request.head.method = "POST";
    request.head.target = "/up";
    request.head.transfer_codings = {"chunked"};
    request.head_after_gap = true;
    request.framing = body_framing::chunked;
    request.body_bytes = 5;
    carved_message interim;
    interim.head.status = 100;
    interim.interim = true;
    carved_message decoded;
    decoded.codings = {"gzip"};
    const struct {
        const carved_message &m;
        const char *role;
        std::vector<std::string> facts;
    } cases[] = {
        {request, "header", {"version=1.0", "method=POST", "target=/up", "after_gap=1", "transfer_coding=chunked"}},
        {request, "body", {"framing=chunked", "body_bytes=5", "complete=1"}},
        // Empty texts from the wire were not sent; a status of a response always is.
        {interim, "header", {"version=1.1", "status=100", "interim=1"}},
        {decoded, "decoded", {"codings=gzip", "decoding=none"}},
        {decoded, "unknown role", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(c.facts, shown(message_facts(c.m, c.role))) << c.role;
}

}  // namespace
