// The decrypted stream of a TLS flow (its -TLS file), carved as HTTP/2 or
// as HTTP/1, never both: an h2 stream holds no HTTP/1 message, and HTTP/1
// bytes no frames. Its parts follow the TLS facts in the record.
#include "http/http_extraction.h"
#include "http2/http2_extraction.h"
#include "stages/end_stages.h"
#include "stages/record_parts.h"

namespace {

bool negotiated_h2(const tls_facts &t) { return t.handshake.alpn == "h2"; }

// The client's decrypted stream, whichever direction the record is of.
const std::string &client_plaintext(const tls_facts &t) {
    return t.direction.from_client ? t.plaintext.name : t.peer_plaintext;
}

// The stretches of the direction's plaintext its lost and failed records
// left: holes of the -TLS file, also where the file system keeps zeros.
std::vector<byte_span> lost_plaintext(const tls_facts &t) {
    std::vector<byte_span> lost;
    for (const tls_gap &gap : t.direction.gaps)
        if (gap.plaintext_hole) lost.push_back(byte_span{gap.plaintext_offset, gap.plaintext_hole});
    return lost;
}

class decrypted_end_stage : public flow_end_stage {
public:
    decrypted_end_stage(http_extraction *http_, http2_extraction *http2_) : http(http_), http2(http2_) {}

    bool touches_other_flows(const ended_flow &) const override { return false; }
    std::unique_ptr<stage_pairing> prepare(const ended_flow &, bool) override { return nullptr; }
    void extract(const ended_flow &, const stage_pairing *, record_parts &parts) override {
        flow_record &record = parts.made;
        http_object_sink sink = parts.entries_sink();
        h2_stream_sink streams = parts.streams_sink(true);
        if (record.tls.has_plaintext && record.tls.plaintext.opened) carve(record, &sink, streams);
        parts.send_streams();
        parts.send(record.decrypted_http,
                   [](record_in_writing &s, const flow_objects &part) { set_part(s.record->decrypted_http, part); });
        parts.send(record.decrypted_http2, [](record_in_writing &s, const h2_carving &part) {
            set_part(s.record->decrypted_http2, part);
            if (!s.record->tls.seen) return;
            s.write(carving_part{s.record->decrypted_http.carving});
            s.write(h2_part{s.record->decrypted_http2});
        });
    }

private:
    void carve(flow_record &record, const http_object_sink *sink, const h2_stream_sink &streams) {
        const tls_facts &t = record.tls;
        if (http2 && http2->decrypted_is_h2(client_plaintext(t), negotiated_h2(t))) {
            record.decrypted_http2 = http2->extract_decrypted(t.plaintext.name, t.peer_plaintext,
                                                              t.direction.from_client, negotiated_h2(t), streams);
        } else if (http) {
            record.decrypted_http = http->extract_decrypted(t.plaintext.name, t.peer_plaintext, sink, lost_plaintext(t));
        }
    }

    http_extraction *http;    // null when not asked for
    http2_extraction *http2;  // null when not asked for
};

}  // namespace

std::unique_ptr<flow_end_stage> make_decrypted_end_stage(http_extraction *http, http2_extraction *http2) {
    return std::unique_ptr<flow_end_stage>(new decrypted_end_stage(http, http2));
}
