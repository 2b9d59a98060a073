#include "http/mime_parts.h"

#include <sys/stat.h>

#include <cstring>

#include "base/termination.h"
#include "mime/mime_multipart.h"
#include "mime/mime_transfer.h"
#include "output/object_file.h"
#include "output/output_directory.h"

namespace {

// The object whose bytes are the content as sent: written whole, without
// a coding left on it.
const carved_object *content_object(const std::vector<carved_object> &objects, bool body_has_codings) {
    for (const carved_object &object : objects) {
        const bool holds =
            strcmp(object.role, "decoded") == 0 || (strcmp(object.role, "body") == 0 && !body_has_codings);
        if (holds && object.file.opened && !object.file.error && !object.file.interrupted) return &object;
    }
    return nullptr;
}

std::string part_file_name(const std::string &content_name, const std::string &index) {
    std::string name = content_name + "-PART-" + index;
    for (size_t at = content_name.size(); at < name.size(); at++)
        if (name[at] == '.') name[at] = '-';
    return name;
}

mime_part_facts facts_of(const mime_part &part, const multipart_walk &walk) {
    mime_part_facts facts;
    facts.index = part.index;
    facts.form_name = part.head.name;
    facts.file_name = part.head.filename;
    facts.content_type = part.head.content_type;
    facts.transfer_encoding = part.head.transfer_encoding;
    facts.content_range = part.head.content_range;
    facts.head_cut = part.head_cut;
    facts.walk_end = multipart_end_name(walk.end);
    return facts;
}

carved_object write_part(file_ring &ring, const http_settings &options, const carved_object &content,
                         const mime_part &part, const multipart_walk &walk, byte_view body) {
    const std::string name = part_file_name(content.file.name, part.index);
    object_file file(ring, name);
    if (options.identify_objects) file.identify_type();
    mime_part_facts facts = facts_of(part, walk);
    if (file.open()) {
        const byte_view bytes{body.data + part.content.offset, size_t(part.content.len)};
        const transfer_decoding outcome =
            decode_transfer(part.head.transfer_encoding, bytes,
                            [&file](const uint8_t *data, size_t len) { return file.write(data, len); });
        if (!part.head.transfer_encoding.empty()) facts.decoding = transfer_decoding_name(outcome);
    }
    carved_object object = closed_object("part", file, name, 0);
    object.part = facts;
    // A byterange has no name of its own: it is a piece of the resource. A
    // form field without a file has none.
    const std::string &sent = part.head.filename;
    if (!sent.empty()) object.file.served_name = safe_file_name(sent);
    else if (!part.head.content_range.empty()) object.file.served_name = content.file.served_name;
    object.file.type_contradicted = declared_type_contradicted(part.head.content_type, object.file.type.mime_type);
    return object;
}

}  // namespace

bool is_mime_part_suffix(const char *rest) {
    if (strncmp(rest, "-PART", 5) != 0) return false;
    rest += 5;
    unsigned levels = 0;
    while (*rest == '-' && rest[1] >= '0' && rest[1] <= '9' && levels < mime_max_depth) {
        rest += 1 + strspn(rest + 1, "0123456789");
        levels++;
    }
    // A byterange part names the join of the ranges it began.
    return levels > 0 && (*rest == '\0' || strcmp(rest, "-JOINED") == 0);
}

// Numbered from 1 as they were made: the names are tried in turn, each
// level's until one is missing.
void remove_stale_mime_parts(const output_directory &directory, const std::string &content_name) {
    struct level {
        std::string name;
        unsigned depth;
    };
    std::vector<level> pending{{content_name + "-PART", 0}};
    while (!pending.empty()) {
        const level at = pending.back();
        pending.pop_back();
        for (unsigned index = 1;; index++) {
            const std::string name = at.name + "-" + std::to_string(index);
            const bool removed = directory.remove_entry(name);
            directory.remove_entry(name + "-JOINED");
            // A walked multipart left no file of its own, but its parts.
            struct stat first_nested;
            const bool nested = at.depth + 1 < mime_max_depth && directory.status(name + "-1", &first_nested) == 0;
            if (nested) pending.push_back({name, at.depth + 1});
            if (!removed && !nested) break;
        }
    }
}

bool carve_mime_parts(file_ring &ring, const http_settings &options, const std::string &content_type,
                      bool body_has_codings, std::vector<carved_object> &objects, multipart_summary *summary) {
    if (multipart_boundary(content_type).empty()) return true;
    const carved_object *content = content_object(objects, body_has_codings);
    if (!content) return true;
    const carved_object source = *content;  // objects grows below
    return carve_mime_parts_of(ring, options, content_type, source, objects, summary);
}

bool carve_mime_parts_of(file_ring &ring, const http_settings &options, const std::string &content_type,
                         const carved_object &content, std::vector<carved_object> &objects,
                         multipart_summary *summary, std::vector<byte_span> *spans) {
    const std::string boundary = multipart_boundary(content_type);
    if (boundary.empty() || content.file.len == 0) return true;
    mapped_flow body;
    if (!body.map(ring, content.file.name)) return true;
    const multipart_walk walk = walk_multipart(body.bytes, boundary);
    summary->end = multipart_end_name(walk.end);
    for (const mime_part &part : walk.parts) {
        if (termination_requested()) return false;
        if (part.walked) continue;
        objects.push_back(write_part(ring, options, content, part, walk, body.bytes));
        if (spans) spans->push_back(part.content);
        summary->parts++;
    }
    return true;
}
