#include "report/ftp_facts.h"

namespace {

const char *direction_of(ftp_verb verb) {
    if (verb == ftp_verb::list || verb == ftp_verb::nlst || verb == ftp_verb::mlsd) return "listing";
    return ftp_verb_from_server(verb) ? "download" : "upload";
}

}  // namespace

std::vector<message_fact> ftp_transfer_facts(const ftp_transfer_record &t) {
    const ftp_transfer_plan &p = t.plan;
    std::vector<message_fact> facts;
    facts.push_back(message_fact::of_number("index", t.index));
    facts.push_back(message_fact::of_text("command", ftp_verb_name(p.verb)));
    if (!p.argument.empty()) facts.push_back(message_fact::of_text("argument", p.argument));
    if (!p.path.empty()) facts.push_back(message_fact::of_text("path", p.path));
    facts.push_back(message_fact::of_text("direction", direction_of(p.verb)));
    if (p.mode != ftp_data_mode::none) facts.push_back(message_fact::of_text("mode", ftp_data_mode_name(p.mode)));
    facts.push_back(message_fact::of_text("type", std::string(1, p.type)));
    if (p.rest) facts.push_back(message_fact::of_number("rest", p.rest));
    if (p.size.has) facts.push_back(message_fact::of_number("announced_size", p.size.bytes));
    if (p.final_reply) facts.push_back(message_fact::of_number("reply", p.final_reply));
    if (!t.data_flow.empty()) facts.push_back(message_fact::of_text("data_flow", t.data_flow));
    facts.push_back(message_fact::of_number("data_bytes", t.data_bytes));
    if (t.hole_bytes) facts.push_back(message_fact::of_number("hole_bytes", t.hole_bytes));
    if (p.type == 'A' && !t.objects.empty())
        facts.push_back(message_fact::of_number("converted_bytes", t.converted_bytes));
    facts.push_back(message_fact::of_flag("complete", t.damage == ftp_damage::none));
    if (t.damage != ftp_damage::none) facts.push_back(message_fact::of_text("damage", ftp_damage_name(t.damage)));
    return facts;
}

std::vector<message_fact> ftp_session_facts(const ftp_session &s) {
    std::vector<message_fact> facts;
    if (!s.user.empty()) facts.push_back(message_fact::of_text("user", s.user));
    facts.push_back(message_fact::of_flag("password_sent", s.password_sent));
    if (!s.password.empty()) facts.push_back(message_fact::of_text("password", s.password));
    facts.push_back(message_fact::of_number("commands", s.commands));
    facts.push_back(message_fact::of_number("transfer_count", s.transfers.size() + s.transfers_not_kept));
    if (s.transfers_not_kept) facts.push_back(message_fact::of_number("transfers_not_kept", s.transfers_not_kept));
    if (s.lines_dropped) facts.push_back(message_fact::of_number("lines_dropped", s.lines_dropped));
    if (s.gap) facts.push_back(message_fact::of_flag("gap", true));
    if (s.data_flows_forgotten)
        facts.push_back(message_fact::of_number("data_flows_forgotten", s.data_flows_forgotten));
    return facts;
}
