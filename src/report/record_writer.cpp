#include "report/record_writer.h"

#include "report/flow_record.h"

void record_writer::add_objects(const flow_objects &objects) {
    add_split(objects.split);
    for (const carved_message &m : objects.carving.messages) add_message(m);
    end_carving(objects.carving);
}

http_object_sink record_writer::sink() {
    http_object_sink to_record;
    to_record.split = [this](const std::vector<object_entry> &entries) { add_split(entries); };
    to_record.message = [this](const carved_message &message) { add_message(message); };
    return to_record;
}

void write_whole_record(record_writer &writer, const flow_record &record) {
    writer.add_objects(record.http);
    writer.add_h2(record.http2);
    writer.add_findings(record.findings);
    writer.add_ftp(record.ftp);
    writer.add_smb(record.smb);
    writer.add_tls(record);
    if (record.tls.seen) {
        writer.add_objects(record.decrypted_http);
        writer.add_h2(record.decrypted_http2);
    }
    writer.finish();
}
