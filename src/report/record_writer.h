// A flow's record written while its stages make it, part by part in the
// record's order, by each report that writes one: the flow's own facts when
// the writer is made; the HTTP entries as the carving hands them on, then
// the carving's summary; the HTTP/2 streams; the record with its TLS facts;
// the decrypted stream's entries the same way; finish(). A report then
// holds no more of a flow's messages than the one being carved.
#pragma once

#include <variant>
#include <vector>

#include "ftp/ftp_transfers.h"
#include "http/http_objects.h"
#include "http2/h2_objects.h"
#include "mail/mail_objects.h"
#include "output/object_findings.h"
#include "report/http_message_facts.h"
#include "smb/smb_connection.h"

struct flow_record;

// The kinds of part, each a view of what a stage made, valid for the call.
struct split_part {  // -AH: the byte runs of the flow's first response
    const std::vector<object_entry> &entries;
};
struct message_part {  // one carved HTTP/1 message and its objects
    const carved_message &message;
};
struct carving_part {  // the end of an HTTP/1 carving: its summary
    const http_carving &carving;
};
// One stream of an HTTP/2 direction, handed on as it finished; the
// direction's h2_part comes after its last.
struct h2_stream_part {
    const h2_stream_record &stream;
    bool server;  // the server direction's
};
// One direction of an HTTP/2 connection, when it is one: the streams it
// still holds, then the connection's facts.
struct h2_part {
    const h2_carving &carving;
};
struct ftp_part {  // an FTP control connection's session and its transfers' objects
    const ftp_session &session;
};
struct smb_part {  // one direction of an SMB connection, when it is one: its files
    const smb_carving &carving;
};
// Between the flow's own objects and its decrypted stream's: the record
// then holds every fact but those of the decrypted stream.
struct tls_part {
    const flow_record &record;
};
// A stage's facts as named values, under a name of its own: a new stage
// reaches every report through this, with no change to the writers, which
// format any facts by their kinds (an element with attributes, a JSON
// object).
struct facts_part {
    const char *name;
    const std::vector<message_fact> &facts;
    // One of a run of parts of this name (a connection's streams): the
    // XML repeats the element, the JSON makes them one array.
    bool one_of_many = false;
};
// One mail message carved from the flow and its objects.
struct mail_part {
    const mail_message &message;
};
// What the run's hash lists and rules found in the flow's own file.
struct findings_part {
    const object_findings &findings;
};
using record_part = std::variant<split_part, message_part, carving_part, h2_stream_part, h2_part, ftp_part, smb_part,
                                 tls_part, facts_part, findings_part, mail_part>;

class record_writer {
public:
    virtual ~record_writer() = default;
    // Each writer formats every kind of part through its table: an
    // overload of write() per kind (write_each_part).
    virtual void add(const record_part &part) = 0;
    virtual void finish() = 0;

    void add_split(const std::vector<object_entry> &entries) { add(split_part{entries}); }
    void add_message(const carved_message &message) { add(message_part{message}); }
    void end_carving(const http_carving &carving) { add(carving_part{carving}); }
    void add_h2(const h2_carving &carving) { add(h2_part{carving}); }
    void add_ftp(const ftp_session &session) { add(ftp_part{session}); }
    void add_smb(const smb_carving &carving) { add(smb_part{carving}); }
    void add_tls(const flow_record &record) { add(tls_part{record}); }
    void add_findings(const object_findings &findings) { add(findings_part{findings}); }
    // All of objects at once: its entries, then end_carving().
    void add_objects(const flow_objects &objects);
    // Hands the HTTP stage's entries to this writer as they are made.
    http_object_sink sink();
};

// A writer of no report that takes the carved messages and HTTP/2
// directions only, as they reach the reports (whole, on the reading
// thread): what the tree by name and the join of ranges are fed by.
class carved_objects_writer : public record_writer {
public:
    void add(const record_part &part) override {
        if (const message_part *m = std::get_if<message_part>(&part)) take_message(m->message);
        else if (const h2_stream_part *stream = std::get_if<h2_stream_part>(&part))
            take_h2_stream(stream->stream, stream->server);
        else if (const h2_part *h2 = std::get_if<h2_part>(&part))
            for (const h2_stream_record &held : h2->carving.streams) take_h2_stream(held, h2->carving.server);
    }
    void finish() override {}

protected:
    virtual void take_message(const carved_message &message) = 0;
    // Each HTTP/2 stream once: as it finishes, or among those its
    // direction still holds at its end.
    virtual void take_h2_stream(const h2_stream_record &stream, bool server) = 0;
};

// The part through writer's write() of its kind.
template <class Writer>
void write_each_part(Writer &writer, const record_part &part) {
    std::visit([&writer](const auto &kind) { writer.write(kind); }, part);
}

// The whole record through writer, in the order the stages make it.
void write_whole_record(record_writer &writer, const flow_record &record);
