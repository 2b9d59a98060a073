// A flow's record written while its stages make it, part by part in the
// record's order, by each report that writes one: the flow's own facts when
// the writer is made; the HTTP entries as the carving hands them on, then
// the carving's summary; the HTTP/2 streams; the record with its TLS facts;
// the decrypted stream's entries the same way; finish(). A report then
// holds no more of a flow's messages than the one being carved.
#pragma once

#include <variant>
#include <vector>

#include "http/http_objects.h"
#include "http2/h2_objects.h"
#include "smb/smb_connection.h"
#include "report/http_message_facts.h"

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
struct h2_part {  // one direction of an HTTP/2 connection, when it is one
    const h2_carving &carving;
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
};
using record_part = std::variant<split_part, message_part, carving_part, h2_part, smb_part, tls_part, facts_part>;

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
    void add_smb(const smb_carving &carving) { add(smb_part{carving}); }
    void add_tls(const flow_record &record) { add(tls_part{record}); }
    // All of objects at once: its entries, then end_carving().
    void add_objects(const flow_objects &objects);
    // Hands the HTTP stage's entries to this writer as they are made.
    http_object_sink sink();
};

// The part through writer's write() of its kind.
template <class Writer>
void write_each_part(Writer &writer, const record_part &part) {
    std::visit([&writer](const auto &kind) { writer.write(kind); }, part);
}

// The whole record through writer, in the order the stages make it.
void write_whole_record(record_writer &writer, const flow_record &record);
