#include "report/http_message_facts.h"

namespace {

class fact_list {
public:
    // A text from the wire that is empty was not sent: left out.
    fact_list &text(const char *name, const std::string &value) {
        if (value.empty()) return *this;
        message_fact fact(name, message_fact::kind::text);
        fact.text = value;
        facts.push_back(fact);
        return *this;
    }
    fact_list &number(const char *name, uint64_t value) {
        message_fact fact(name, message_fact::kind::number);
        fact.number = value;
        facts.push_back(fact);
        return *this;
    }
    fact_list &flag(const char *name, bool value) {
        message_fact fact(name, message_fact::kind::flag);
        fact.flag = value;
        facts.push_back(fact);
        return *this;
    }
    fact_list &list(const char *name, const std::vector<std::string> &items) {
        if (items.empty()) return *this;
        message_fact fact(name, message_fact::kind::list);
        fact.items = items;
        facts.push_back(fact);
        return *this;
    }
    std::vector<message_fact> facts;
};

void add_header_facts(fact_list &facts, const carved_message &m) {
    const http_head &head = m.head;
    facts.text("version", head.version_minor == 0 ? "1.0" : "1.1");
    if (head.is_request) {
        facts.text("method", head.method).text("target", head.target);
    } else {
        facts.number("status", unsigned(head.status));
        if (m.interim) facts.flag("interim", true);
    }
    if (m.head_after_gap) facts.flag("after_gap", true);
    facts.text("host", head.host).text("content_type", head.content_type);
    if (head.has_content_length) facts.number("content_length", head.content_length);
    facts.list("transfer_coding", head.transfer_codings).list("content_coding", head.content_codings);
    if (m.paired) facts.text("request_method", m.request.method).text("request_target", m.request.target);
}

void add_body_facts(fact_list &facts, const carved_message &m) {
    facts.text("framing", body_framing_name(m.framing)).number("body_bytes", m.body_bytes);
    facts.flag("complete", m.body_damage == nullptr);
    if (m.body_damage) facts.text("damage", m.body_damage);
    if (m.body_missing) facts.number("missing_bytes", m.body_missing);
    if (m.body_gap_bytes) facts.number("gap_bytes", m.body_gap_bytes);
}

}  // namespace

std::vector<message_fact> message_facts(const carved_message &m, const std::string &role) {
    fact_list facts;
    if (role == "header") add_header_facts(facts, m);
    if (role == "body") add_body_facts(facts, m);
    if (role == "decoded") facts.list("codings", m.codings).text("decoding", m.decoding ? m.decoding : "none");
    return facts.facts;
}
