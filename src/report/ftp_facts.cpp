#include "report/ftp_facts.h"

namespace {

message_fact text_fact(const char *name, const std::string &text) {
    message_fact fact(name, message_fact::kind::text);
    fact.text = text;
    return fact;
}

message_fact number_fact(const char *name, uint64_t number) {
    message_fact fact(name, message_fact::kind::number);
    fact.number = number;
    return fact;
}

message_fact flag_fact(const char *name, bool flag) {
    message_fact fact(name, message_fact::kind::flag);
    fact.flag = flag;
    return fact;
}

const char *direction_of(ftp_verb verb) {
    if (verb == ftp_verb::list || verb == ftp_verb::nlst || verb == ftp_verb::mlsd) return "listing";
    return ftp_verb_from_server(verb) ? "download" : "upload";
}

}  // namespace

std::vector<message_fact> ftp_transfer_facts(const ftp_transfer_record &t) {
    const ftp_transfer_plan &p = t.plan;
    std::vector<message_fact> facts;
    facts.push_back(number_fact("index", t.index));
    facts.push_back(text_fact("command", ftp_verb_name(p.verb)));
    if (!p.argument.empty()) facts.push_back(text_fact("argument", p.argument));
    if (!p.path.empty()) facts.push_back(text_fact("path", p.path));
    facts.push_back(text_fact("direction", direction_of(p.verb)));
    if (p.mode != ftp_data_mode::none) facts.push_back(text_fact("mode", ftp_data_mode_name(p.mode)));
    facts.push_back(text_fact("type", std::string(1, p.type)));
    if (p.rest) facts.push_back(number_fact("rest", p.rest));
    if (p.size.has) facts.push_back(number_fact("announced_size", p.size.bytes));
    if (p.final_reply) facts.push_back(number_fact("reply", p.final_reply));
    if (!t.data_flow.empty()) facts.push_back(text_fact("data_flow", t.data_flow));
    facts.push_back(number_fact("data_bytes", t.data_bytes));
    if (t.hole_bytes) facts.push_back(number_fact("hole_bytes", t.hole_bytes));
    if (p.type == 'A' && !t.objects.empty()) facts.push_back(number_fact("converted_bytes", t.converted_bytes));
    facts.push_back(flag_fact("complete", t.damage == ftp_damage::none));
    if (t.damage != ftp_damage::none) facts.push_back(text_fact("damage", ftp_damage_name(t.damage)));
    return facts;
}

std::vector<message_fact> ftp_session_facts(const ftp_session &s) {
    std::vector<message_fact> facts;
    if (!s.user.empty()) facts.push_back(text_fact("user", s.user));
    facts.push_back(flag_fact("password_sent", s.password_sent));
    if (!s.password.empty()) facts.push_back(text_fact("password", s.password));
    facts.push_back(number_fact("commands", s.commands));
    facts.push_back(number_fact("transfer_count", s.transfers.size() + s.transfers_not_kept));
    if (s.transfers_not_kept) facts.push_back(number_fact("transfers_not_kept", s.transfers_not_kept));
    if (s.lines_dropped) facts.push_back(number_fact("lines_dropped", s.lines_dropped));
    if (s.gap) facts.push_back(flag_fact("gap", true));
    if (s.data_flows_forgotten) facts.push_back(number_fact("data_flows_forgotten", s.data_flows_forgotten));
    return facts;
}
