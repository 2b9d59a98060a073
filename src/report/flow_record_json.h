// The flow's record as one JSON object, for the JSON Lines report. Field
// names follow the Elastic Common Schema where it has the field (source.ip,
// event.start, file.hash.md5, ...); brisand's own facts are under
// "brisand". The facts are those of the XML record, from the same values.
#pragma once

#include <cstddef>
#include <string>

#include "report/flow_record.h"
#include "report/json_text.h"
#include "report/record_writer.h"

class json_lines;

// The Elastic Common Schema's file.hash: each digest made.
json_object hash_object(const std::string &md5, const std::string &sha1, const std::string &sha256);

// The whole line, without its line end.
std::string json_record_line(const flow_record &record);

// The line written as the record's parts are made: each message's object
// goes into the text as it is handed over, and the text to the report in
// parts of part_bytes, so that a flow of many messages is never held whole.
// The ECS fields of the first message (or HTTP/2 stream) and of the TLS
// handshake come last, after brisand's.
class json_record_writer : public record_writer {
public:
    static constexpr size_t part_bytes = 1 << 20;  // 1 MiB

    // Starts the line from record's own facts (its HTTP and TLS facts are
    // not read). With lines null the text is kept whole, for text().
    json_record_writer(json_lines *lines_, const flow_record &record);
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
    void write(const tls_part &part);
    void finish() override;
    // What was not handed to lines: with lines null, the line once finished.
    const std::string &text() const { return pending; }

private:
    json_record_writer(const json_record_writer &) = delete;
    json_record_writer &operator=(const json_record_writer &) = delete;
    void put(const std::string &part);
    void close_list();  // ends the array of one_of_many parts, if one is open

    json_lines *lines;
    std::string pending;
    bool messages_open = false;  // inside an "http" object's "messages"
    uint64_t messages = 0;       // of the carving being written
    bool in_tls = false;         // inside brisand.tls: the decrypted stream's
    std::string first_message;   // the ECS http and url members of the first HTTP/1 message
    std::string first_stream;    // the same of the first HTTP/2 stream
    // The HTTP/2 streams handed on before their direction's connection
    // facts, which come first in the member: held as text up to
    // part_bytes, then written out with the facts after them.
    std::string held_streams;
    bool streams_open = false;   // inside an "http2" member's "streams", the facts to come
    std::string end_order;       // brisand's last member, a shard's
    std::string ecs_tls;         // the ECS tls member
    std::string list_open;       // the name of the one_of_many parts' array being written
};

// Each member of the record adds its fields through a function of its own;
// a stage's facts (a new member of flow_record) add one more such function.
void add_connection_fields(json_object &line, const flow_record &record);
void add_file_fields(json_object &line, const flow_record &record);
// The Elastic Common Schema's tls fields: what a search by SNI, JA3 or
// version finds.
json_object ecs_tls_object(const tls_handshake_facts &handshake);
