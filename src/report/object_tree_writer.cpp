#include "report/object_tree_writer.h"

#include <cstring>

namespace {

bool placeable(const carved_object &object, const char *role) {
    return strcmp(object.role, role) == 0 && object.file.opened && !object.file.error &&
           !object.file.served_name.empty();
}

}  // namespace

void object_tree_writer::place_content(const std::vector<carved_object> &objects, const std::string &host) {
    const carved_object *content = nullptr;
    for (const char *role : {"decoded", "body"})
        for (const carved_object &object : objects)
            if (!content && placeable(object, role)) content = &object;
    if (content) tree.place(outdir, content->file.name, host, content->file.served_name, content->file.type.extension);
    // A multipart body's parts are the files uploaded or attached.
    for (const carved_object &object : objects)
        if (placeable(object, "part"))
            tree.place(outdir, object.file.name, host, object.file.served_name, object.file.type.extension);
}

void object_tree_writer::take_message(const carved_message &message) {
    place_content(message.objects, message.url.domain);
}

void object_tree_writer::take_h2_stream(const h2_stream_record &stream, bool) {
    place_content(stream.objects, stream.url.domain);
}
