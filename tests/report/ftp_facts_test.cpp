// What the records say of an FTP session: the password only when it was
// kept, damage named beside complete='no', and the facts that do not apply
// left out.
#include "report/ftp_facts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> by_name(const std::vector<message_fact> &facts) {
    std::map<std::string, std::string> named;
    for (const message_fact &fact : facts) {
        std::string value = fact.text;
        if (fact.type == message_fact::kind::number) value = std::to_string(fact.number);
        if (fact.type == message_fact::kind::flag) value = fact.flag ? "yes" : "no";
        named[fact.name] = value;
    }
    return named;
}

TEST(ftp_facts, the_password_only_when_kept) {
    ftp_session session;
    session.found = true;
    session.user = "analyst";
    session.password_sent = true;
    std::map<std::string, std::string> facts = by_name(ftp_session_facts(session));
    EXPECT_EQ(facts.count("password"), 0u);
    EXPECT_EQ(facts["password_sent"], "yes");
    EXPECT_EQ(facts["user"], "analyst");
    EXPECT_EQ(facts.count("gap"), 0u);
    session.password = "s3cret";
    session.gap = true;
    facts = by_name(ftp_session_facts(session));
    EXPECT_EQ(facts["password"], "s3cret");
    EXPECT_EQ(facts["gap"], "yes");
}

TEST(ftp_facts, a_transfer_says_what_became_of_it) {
    ftp_transfer_record t;
    t.index = 2;
    t.plan.verb = ftp_verb::stor;
    t.plan.argument = "up.bin";
    t.plan.path = "/in/up.bin";
    t.plan.type = 'I';
    t.plan.mode = ftp_data_mode::active;
    t.plan.final_reply = 226;
    t.data_bytes = 10;
    std::map<std::string, std::string> facts = by_name(ftp_transfer_facts(t));
    EXPECT_EQ(facts["command"], "STOR");
    EXPECT_EQ(facts["direction"], "upload");
    EXPECT_EQ(facts["mode"], "active");
    EXPECT_EQ(facts["complete"], "yes");
    EXPECT_EQ(facts.count("damage"), 0u);
    EXPECT_EQ(facts.count("rest"), 0u);
    EXPECT_EQ(facts.count("announced_size"), 0u);
    t.plan.verb = ftp_verb::retr;
    t.plan.rest = 5;
    t.plan.size = {true, 20};
    t.damage = ftp_damage::short_of_size;
    facts = by_name(ftp_transfer_facts(t));
    EXPECT_EQ(facts["direction"], "download");
    EXPECT_EQ(facts["complete"], "no");
    EXPECT_EQ(facts["damage"], "short");
    EXPECT_EQ(facts["rest"], "5");
    EXPECT_EQ(facts["announced_size"], "20");
    t.plan.verb = ftp_verb::nlst;
    EXPECT_EQ(by_name(ftp_transfer_facts(t))["direction"], "listing");
}

}  // namespace
