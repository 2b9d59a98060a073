#include "stages/quic_records.h"

#include <cstdio>
#include <optional>

#include "report/flow_record.h"
#include "report/flow_record_json.h"
#include "report/flow_record_xml.h"
#include "report/html_index.h"
#include "report/tls_names.h"

namespace {

std::string version_text(uint32_t version) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", unsigned(version));
    return text;
}

// The failure counts under names of their own, those that are not 0.
const char *failure_fact_name(quic_packet_failure failure) {
    switch (failure) {
    case quic_packet_failure::malformed_header: return "failed_malformed_header";
    case quic_packet_failure::too_short: return "failed_too_short";
    case quic_packet_failure::authentication_failed: return "failed_authentication";
    case quic_packet_failure::no_keys: return "failed_no_keys";
    case quic_packet_failure::malformed_frames: return "failed_malformed_frames";
    case quic_packet_failure::count_: break;
    }
    return "failed_other";
}

void add_hello_facts(std::vector<message_fact> &facts, const quic_connection_facts &f) {
    if (!f.sni.empty()) facts.push_back(message_fact::of_text("sni", f.sni));
    if (!f.alpn_offered.empty()) {
        message_fact offered("alpn_offered", message_fact::kind::list);
        offered.items = f.alpn_offered;
        facts.push_back(offered);
    }
    if (!f.alpn.empty()) facts.push_back(message_fact::of_text("alpn", f.alpn));
    if (f.tls_version) facts.push_back(message_fact::of_text("tls_version", tls_version_text(f.tls_version)));
    if (f.cipher_suite) facts.push_back(message_fact::of_text("cipher_suite", tls_cipher_suite_text(f.cipher_suite)));
    if (!f.ja3.empty()) facts.push_back(message_fact::of_text("ja3", f.ja3));
    if (!f.ja3_full.empty()) facts.push_back(message_fact::of_text("ja3_full", f.ja3_full));
    if (!f.ja3s.empty()) facts.push_back(message_fact::of_text("ja3s", f.ja3s));
    if (!f.ja4.empty()) facts.push_back(message_fact::of_text("ja4", f.ja4));
}

std::string ranges_text(const quic_byte_range &range) {
    return std::to_string(range.start) + "-" + std::to_string(range.end);
}

}  // namespace

std::vector<message_fact> quic_connection_fact_list(const quic_connection_facts &f) {
    std::vector<message_fact> facts;
    facts.push_back(message_fact::of_text("version", version_text(f.version)));
    if (f.negotiated_version)
        facts.push_back(message_fact::of_text("negotiated_version", version_text(f.negotiated_version)));
    facts.push_back(message_fact::of_text("original_dcid", f.original_dcid));
    facts.push_back(message_fact::of_text("client_cid", f.client_cid));
    facts.push_back(message_fact::of_text("server_cid", f.server_cid));
    facts.push_back(message_fact::of_number("connection_ids", f.connection_ids));
    facts.push_back(message_fact::of_number("client_addresses", f.client_addresses));
    add_hello_facts(facts, f);
    facts.push_back(message_fact::of_text("decryption", quic_decryption_status_name(f.status)));
    facts.push_back(message_fact::of_text("decryption_reason", quic_decryption_reason_name(f.reason)));
    facts.push_back(message_fact::of_number("datagrams", f.datagrams));
    facts.push_back(message_fact::of_number("client_packets", f.client_packets));
    facts.push_back(message_fact::of_number("server_packets", f.server_packets));
    facts.push_back(message_fact::of_number("failed_packets", f.failed_packets));
    for (size_t i = 0; i < quic_packet_failure_count; i++)
        if (f.failures[i])
            facts.push_back(message_fact::of_number(failure_fact_name(quic_packet_failure(i)), f.failures[i]));
    if (f.key_updates) facts.push_back(message_fact::of_number("key_updates", f.key_updates));
    if (f.zero_rtt_packets) facts.push_back(message_fact::of_number("zero_rtt_packets", f.zero_rtt_packets));
    if (f.crypto_dropped_bytes)
        facts.push_back(message_fact::of_number("crypto_dropped_bytes", f.crypto_dropped_bytes));
    facts.push_back(message_fact::of_flag("closed", f.closed));
    facts.push_back(message_fact::of_number("streams", f.streams.size()));
    if (f.streams_past_bound) facts.push_back(message_fact::of_number("streams_past_bound", f.streams_past_bound));
    return facts;
}

std::vector<message_fact> quic_stream_fact_list(const quic_stream_record &s) {
    std::vector<message_fact> facts;
    facts.push_back(message_fact::of_number("id", s.id));
    facts.push_back(message_fact::of_text("direction", s.client_sent ? "client" : "server"));
    if (!s.path.empty()) facts.push_back(message_fact::of_text("filename", s.path));
    facts.push_back(message_fact::of_number("size", s.size));
    facts.push_back(message_fact::of_number("bytes", s.bytes));
    facts.push_back(message_fact::of_flag("fin", s.fin));
    if (s.reset) {
        facts.push_back(message_fact::of_flag("reset", true));
        facts.push_back(message_fact::of_number("reset_error", s.reset_error));
    }
    if (s.fin || s.reset) facts.push_back(message_fact::of_number("final_size", s.final_size));
    uint64_t hole_bytes = 0;
    message_fact ranges("hole_ranges", message_fact::kind::list);
    for (const quic_byte_range &hole : s.holes) {
        hole_bytes += hole.end - hole.start;
        ranges.items.push_back(ranges_text(hole));
    }
    facts.push_back(message_fact::of_number("holes", s.holes.size()));
    facts.push_back(message_fact::of_number("hole_bytes", hole_bytes));
    if (!ranges.items.empty()) facts.push_back(ranges);
    if (!s.holes_complete) facts.push_back(message_fact::of_flag("holes_complete", false));
    if (s.dropped_bytes) facts.push_back(message_fact::of_number("dropped_bytes", s.dropped_bytes));
    if (s.write_errno) facts.push_back(message_fact::of_number("write_errno", uint64_t(s.write_errno)));
    if (!s.md5.empty()) facts.push_back(message_fact::of_text("md5", s.md5));
    if (!s.sha1.empty()) facts.push_back(message_fact::of_text("sha1", s.sha1));
    if (!s.sha256.empty()) facts.push_back(message_fact::of_text("sha256", s.sha256));
    return facts;
}

namespace {

// The flow facts of the record: the client's first pair, and as its
// coverage the streams' bytes and holes, so damage shows where a flow's does.
flow_record record_of(const quic_connection_facts &f) {
    flow_record record;
    record.facts = f.named;
    record.filename = f.name;
    record.quic = true;
    record.community_id = f.community_id;
    for (const quic_stream_record &s : f.streams) {
        record.coverage.captured_bytes += s.bytes;
        for (const quic_byte_range &hole : s.holes) {
            record.coverage.holes++;
            record.coverage.hole_bytes += hole.end - hole.start;
        }
    }
    return record;
}

}  // namespace

void write_quic_record(const quic_connection_facts &f, const quic_record_reports &reports) {
    flow_record record = record_of(f);
    record.with_end_order = reports.with_end_order;
    std::optional<flow_record_writer> xml_writer;
    std::optional<json_record_writer> json_writer;
    std::vector<record_writer *> writers;
    if (reports.report) writers.push_back(&xml_writer.emplace(*reports.report, record));
    if (reports.json) writers.push_back(&json_writer.emplace(reports.json, record));
    if (reports.html) writers.push_back(reports.html);
    const std::vector<message_fact> connection = quic_connection_fact_list(f);
    for (record_writer *writer : writers) writer->add(facts_part{"quic", connection});
    for (const quic_stream_record &s : f.streams) {
        const std::vector<message_fact> stream = quic_stream_fact_list(s);
        for (record_writer *writer : writers) writer->add(facts_part{"quic_stream", stream, true});
    }
    if (reports.more_parts) reports.more_parts(f, writers);
    for (record_writer *writer : writers) writer->add_tls(record);
    for (record_writer *writer : writers) writer->finish();
}
