// A flow's record written while its stages make it, part by part in the
// record's order, by each report that writes one: the flow's own facts when
// the writer is made; the HTTP entries as the carving hands them on, then
// end_carving() with the carving's summary; add_h2(); add_tls(); the
// decrypted stream's entries the same way; finish(). A report then holds no
// more of a flow's messages than the one being carved.
#pragma once

#include <vector>

#include "http/http_objects.h"
#include "http2/h2_objects.h"

struct flow_record;

class record_writer {
public:
    virtual ~record_writer() = default;
    virtual void add_split(const std::vector<object_entry> &entries) = 0;
    virtual void add_message(const carved_message &message) = 0;
    virtual void end_carving(const http_carving &carving) = 0;
    // The entries of one direction of an HTTP/2 connection, when it is one.
    virtual void add_h2(const h2_carving &carving) = 0;
    // Between the flow's own objects and its decrypted stream's: the record
    // then holds every fact but those of the decrypted stream.
    virtual void add_tls(const flow_record &record) = 0;
    virtual void finish() = 0;

    // All of objects at once: its entries, then end_carving().
    void add_objects(const flow_objects &objects);
    // Hands the HTTP stage's entries to this writer as they are made.
    http_object_sink sink();
};

// The whole record through writer, in the order the stages make it.
void write_whole_record(record_writer &writer, const flow_record &record);
