// Mail at a flow's end: an SMTP client's messages carved as .eml objects
// with their MIME parts, each handed to the reports as it is made, then
// the session's facts. The client direction holds every byte a message
// is made of, so no other flow is read.
#include <algorithm>
#include <cstring>

#include "base/diagnostics.h"
#include "flow/tcpip.h"
#include "mail/mail_objects.h"
#include "output/file_ring.h"
#include "report/http_message_facts.h"
#include "stages/end_stages.h"
#include "stages/record_parts.h"

namespace {

class mail_end_stage : public flow_end_stage {
public:
    mail_end_stage(file_ring &ring_, const http_settings *options_) : ring(ring_), options(options_) {}

    bool touches_other_flows(const ended_flow &) const override { return false; }
    bool carves_on_writers() const override { return options != nullptr; }
    std::unique_ptr<stage_pairing> prepare(const ended_flow &, bool) override { return nullptr; }
    void extract(const ended_flow &flow, const stage_pairing *, record_parts &parts) override {
        if (!options || !flow.output.file.created || !may_be_smtp(flow.output)) return;
        mapped_flow mapped;
        if (!mapped.open(ring, flow.output.flow_pathname)) {
            report_failure("%s: cannot be opened to carve mail: %s", flow.output.flow_pathname.c_str(),
                           strerror(mapped.open_error));
            return;
        }
        uint8_t probe[8];
        if (!starts_smtp_client(byte_view{probe, mapped.read_start(probe, sizeof probe)}) || !mapped.map()) return;
        const flow_output &o = flow.output;
        mapped.note_holes(o.coverage.holes_below(mapped.bytes.len));
        mapped.cuts = o.coverage.cuts();
        mapped.holes_bounded = o.coverage.bounded();
        auto each = [&parts](const mail_message &message) {
            parts.send(message, [](record_in_writing &s, const mail_message &m) { s.write(mail_part{m}); });
        };
        const mail_session_facts session =
            carve_smtp_messages(ring, *options, o.flow_pathname, mapped, mail_message_sink(each));
        parts.send(mail_session_fact_list(session), [](record_in_writing &s, const std::vector<message_fact> &f) {
            s.write(facts_part{"mail", f});
        });
    }

private:
    // The image of the first bytes rules most flows out without a read.
    static bool may_be_smtp(const flow_output &o) {
        if (o.head_image_lost || !o.head_image) return true;
        const size_t len = size_t(std::min<uint64_t>(o.file_extent, flow_output::head_image_bytes));
        const byte_view start{o.head_image.get(), len};
        return start.len < 5 || starts_smtp_client(start);
    }

    file_ring &ring;
    const http_settings *options;  // null when not asked for
};

}  // namespace

std::unique_ptr<flow_end_stage> make_mail_end_stage(file_ring &ring, const http_settings *options) {
    return std::unique_ptr<flow_end_stage>(new mail_end_stage(ring, options));
}
