#include "stages/http3_records.h"

#include <memory>

#include "output/object_file.h"
#include "report/http_message_facts.h"
#include "report/record_writer.h"

bool negotiated_http3(const quic_connection_facts &facts) {
    return facts.alpn == "h3" || facts.alpn.compare(0, 3, "h3-") == 0;
}

namespace {

// A stream file is "<stem>-<id>"; its side's objects are named from the stem.
std::string stem_of(const quic_stream_record &stream) {
    const std::string suffix = "-" + std::to_string(stream.id);
    const std::string &path = stream.path;
    if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return path.substr(0, path.size() - suffix.size());
    return path;
}

std::vector<byte_span> holes_of(const quic_stream_record &stream) {
    std::vector<byte_span> holes;
    for (const quic_byte_range &hole : stream.holes) holes.push_back(byte_span{hole.start, hole.end - hole.start});
    return holes;
}

// The stream's bytes end at its FIN only when nothing before it is missing
// at the end of the file.
bool whole_to_fin(const quic_stream_record &stream) { return stream.fin && stream.size == stream.final_size; }

}  // namespace

h3_connection_carving carve_quic_http3(file_ring &ring, const http_settings &options,
                                       const quic_connection_facts &facts) {
    h3_connection_input input;
    std::vector<std::unique_ptr<mapped_flow>> files;
    for (const quic_stream_record &stream : facts.streams) {
        if (stream.path.empty()) continue;
        std::string &stem = stream.client_sent ? input.client_name_base : input.server_name_base;
        if (stem.empty()) stem = stem_of(stream);
        files.emplace_back(new mapped_flow);
        mapped_flow &file = *files.back();
        h3_stream_bytes in;
        in.id = stream.id;
        in.from_server = !stream.client_sent;
        if (stream.size > 0 && file.map(ring, stream.path)) {
            file.note_holes(holes_of(stream));
            in.bytes = file.bytes;
            in.holes = file.holes;
        }
        in.fin = whole_to_fin(stream);
        input.streams.push_back(in);
    }
    return carve_h3_connection(ring, options, input);
}

namespace {

void add_side(const h3_carving &side, const std::vector<record_writer *> &writers) {
    if (!side.found) return;
    const std::vector<message_fact> facts = h3_side_facts(side);
    for (record_writer *writer : writers) writer->add(facts_part{"http3", facts, true});
}

// Each kind in one run, so the JSON gives each one array: the objects, each
// naming its stream and side, then the streams.
void add_objects(const h3_carving &side, const std::vector<record_writer *> &writers) {
    for (const h3_stream_record &stream : side.streams)
        for (const carved_object &object : stream.objects) {
            const std::vector<message_fact> facts = h3_object_facts(stream, object, side.server);
            for (record_writer *writer : writers) writer->add(facts_part{"http3_object", facts, true});
        }
}

void add_streams(const h3_carving &side, const std::vector<record_writer *> &writers) {
    for (const h3_stream_record &stream : side.streams) {
        const std::vector<message_fact> facts = h3_stream_facts(stream, side.server);
        for (record_writer *writer : writers) writer->add(facts_part{"http3_stream", facts, true});
    }
}

}  // namespace

void add_http3_parts(const h3_connection_carving &carving, const std::vector<record_writer *> &writers) {
    add_side(carving.client, writers);
    add_side(carving.server, writers);
    add_objects(carving.client, writers);
    add_objects(carving.server, writers);
    add_streams(carving.client, writers);
    add_streams(carving.server, writers);
}
