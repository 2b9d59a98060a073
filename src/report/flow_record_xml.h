// The flow's record in the report: one "fileobject" element with the flow
// file's name and size, the connection's attributes, its digest when the
// digest is valid, the entries of the objects extracted from it, and its
// TLS facts.
#pragma once

#include <vector>

#include "decode/drop_counters.h"
#include "report/flow_record.h"
#include "report/record_writer.h"
#include "report/xml.h"

void write_flow_record(xml &report, const flow_record &record);

// The same record written while its HTTP objects are carved, in its order.
class flow_record_writer : public record_writer {
public:
    // Writes the record's start from record (its HTTP and TLS facts are not read).
    flow_record_writer(xml &report_, const flow_record &record);
    void add(const record_part &part) override { write_each_part(*this, part); }
    void write(const split_part &part);
    void write(const message_part &part);
    void write(const carving_part &part);
    void write(const h2_stream_part &part);
    void write(const h2_part &part);
    void write(const ftp_part &part);
    void write(const smb_part &part);
    void write(const facts_part &part);
    void write(const mail_part &part);
    void write(const findings_part &part);
    // The record's end order (a shard's) and its TLS element, when it has one.
    void write(const tls_part &part);
    void finish() override;

private:
    flow_record_writer(const flow_record_writer &) = delete;
    flow_record_writer &operator=(const flow_record_writer &) = delete;
    xml &report;
    const std::string community_id;  // the record's last element
};

// The record's entries for the HTTP objects, byte_run elements (and
// write_error, open_error), in the order they are written.
std::vector<xml_element> object_elements(const flow_objects &objects);

// A TLS flow's "tls" element: the handshake, the decryption, its gaps and
// the decrypted streams' files.
xml_element tls_element(const tls_facts &t);

// The record's entries for one direction of an HTTP/2 connection: a
// byte_run per object with an http2_object element, an http2_stream
// element per stream, then the http2_connection element; none when the
// flow is no such direction.
std::vector<xml_element> h2_elements(const h2_carving &carving);

// The "drops" element: one <drop reason='name' count='n'/> per non-zero counter.
void write_drop_counters(xml &report, const drop_counters &drops);
