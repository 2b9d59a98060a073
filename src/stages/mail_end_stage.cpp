// Mail at a flow's end: an SMTP client's messages, and the messages a POP3
// server sent in answer to RETR, carved as .eml objects with their MIME
// parts, each handed to the reports as it is made, then the session's
// facts. An SMTP client's direction holds every byte of its messages; a
// POP3 server's is read with its client's commands, which the other
// direction's file holds, kept or taken as HTTP/2 takes it.
#include <algorithm>
#include <cstring>

#include "base/diagnostics.h"
#include "flow/opposite_flow_files.h"
#include "flow/tcpip.h"
#include "mail/mail_objects.h"
#include "output/file_ring.h"
#include "report/http_message_facts.h"
#include "stages/end_stages.h"
#include "stages/record_parts.h"

namespace {

struct mail_pairing : stage_pairing {
    bool paired = false;
    paired_end end;
};

enum class mail_side : uint8_t { none, smtp_client, pop3_client, pop3_server, imap_client, imap_server };

bool is_client(mail_side side) { return side == mail_side::pop3_client || side == mail_side::imap_client; }
bool is_server(mail_side side) { return side == mail_side::pop3_server || side == mail_side::imap_server; }

// What a flow's first bytes make it; none for too few to tell.
mail_side side_of(byte_view start) {
    if (starts_smtp_client(start)) return mail_side::smtp_client;
    if (starts_pop3_server(start)) return mail_side::pop3_server;
    if (starts_pop3_client(start)) return mail_side::pop3_client;
    if (starts_imap_server(start)) return mail_side::imap_server;
    if (starts_imap_client(start)) return mail_side::imap_client;
    return mail_side::none;
}

class mail_end_stage : public flow_end_stage {
public:
    mail_end_stage(file_ring &ring_, const open_flows &open, const http_settings *options_)
        : ring(ring_), options(options_), other_directions(open) {}

    // Only flows whose first bytes say POP3 or IMAP: any other answer
    // would make the other stages' ends wait in reading order too. A flow
    // whose first bytes are not known (a hole) is read unpaired.
    bool touches_other_flows(const ended_flow &flow) const override {
        if (!options) return false;
        const mail_side side = side_by_image(flow.output);
        return is_client(side) || is_server(side);
    }
    bool carves_on_writers() const override { return options != nullptr; }
    std::unique_ptr<stage_pairing> prepare(const ended_flow &flow, bool) override {
        if (!options) return nullptr;
        std::unique_ptr<mail_pairing> pairing(new mail_pairing);
        pairing->paired = touches_other_flows(flow);
        if (pairing->paired) pairing->end = other_directions.end_as_it_stands(flow);
        return pairing;
    }
    void extract(const ended_flow &flow, const stage_pairing *pairing, record_parts &parts) override;

private:
    // The image of the first bytes rules most flows out without a read.
    static bool unknown_by_image(const flow_output &o) {
        return o.head_image_lost || !o.head_image || std::min<uint64_t>(o.file_extent, 8) < 5;
    }
    static mail_side side_by_image(const flow_output &o) {
        if (unknown_by_image(o)) return mail_side::none;
        const size_t len = size_t(std::min<uint64_t>(o.file_extent, flow_output::head_image_bytes));
        return side_of(byte_view{o.head_image.get(), len});
    }
    void carve(const ended_flow &flow, mapped_flow &mapped, mail_side side, const std::string &client_path,
               record_parts &parts);

    file_ring &ring;
    const http_settings *options;  // null when not asked for
    // POP3 client files kept for their server direction's end.
    opposite_flow_files other_directions;
};

void mail_end_stage::extract(const ended_flow &flow, const stage_pairing *pairing, record_parts &parts) {
    if (!options || !flow.output.file.created) return;
    const mail_pairing *taken = static_cast<const mail_pairing *>(pairing);
    const bool paired = taken && taken->paired;
    const flow_output &o = flow.output;
    mapped_flow mapped;
    mail_side side = mail_side::none;
    if (unknown_by_image(o) || side_by_image(o) != mail_side::none) {
        if (!mapped.open(ring, o.flow_pathname)) {
            report_failure("%s: cannot be opened to carve mail: %s", o.flow_pathname.c_str(),
                           strerror(mapped.open_error));
        } else {
            uint8_t probe[32];
            side = side_of(byte_view{probe, mapped.read_start(probe, sizeof probe)});
        }
    }
    // The kept files are the reading thread's: an end a writer thread
    // makes unpaired (its first bytes were not known) reads none.
    const bool on_reading_thread = taken == nullptr;
    std::string client_path;
    if (is_client(side)) {
        if (paired) taken->end.own->store(end_verdict::yes);
        else if (on_reading_thread) other_directions.ended(flow.facts, o.flow_pathname, true);
        return;
    }
    if (paired) {
        end_verdict unknown = end_verdict::unknown;
        taken->end.own->compare_exchange_strong(unknown, end_verdict::no);
        if (is_server(side)) client_path = taken->end.other.usable();
    } else if (is_server(side) && on_reading_thread) {
        client_path = other_directions.take(flow.facts);
    }
    if (side == mail_side::none || !mapped.map()) return;
    carve(flow, mapped, side, client_path, parts);
}

void mail_end_stage::carve(const ended_flow &flow, mapped_flow &mapped, mail_side side, const std::string &client_path,
                           record_parts &parts) {
    const flow_output &o = flow.output;
    mapped.note_holes(o.coverage.holes_below(mapped.bytes.len));
    mapped.cuts = o.coverage.cuts();
    mapped.holes_bounded = o.coverage.bounded();
    auto each = [&parts](const mail_message &message) {
        parts.send(message, [](record_in_writing &s, const mail_message &m) { s.write(mail_part{m}); });
    };
    mail_session_facts session;
    if (side == mail_side::smtp_client) {
        session = carve_smtp_messages(ring, *options, o.flow_pathname, mapped, mail_message_sink(each));
    } else {
        mapped_flow client;
        const bool client_known = !client_path.empty() && client.map(ring, client_path);
        if (side == mail_side::imap_server) {
            // A literal says what it holds: the client only names the user.
            session = carve_imap_messages(ring, *options, o.flow_pathname, mapped, client.bytes,
                                          mail_message_sink(each));
        } else {
            // Without the client's commands no answer is known to be a RETR's.
            if (!client_known) return;
            session = carve_pop3_messages(ring, *options, o.flow_pathname, mapped, client.bytes,
                                          mail_message_sink(each));
        }
    }
    parts.send(mail_session_fact_list(session), [](record_in_writing &s, const std::vector<message_fact> &f) {
        s.write(facts_part{"mail", f});
    });
}

}  // namespace

std::unique_ptr<flow_end_stage> make_mail_end_stage(file_ring &ring, const open_flows &open,
                                                    const http_settings *options) {
    return std::unique_ptr<flow_end_stage>(new mail_end_stage(ring, open, options));
}
