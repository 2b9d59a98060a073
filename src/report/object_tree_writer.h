// --objects-by-name: the tree of objects fed as each message's objects
// reach the reports, once they are written whole: a record_writer that
// writes no report, only the tree's entries (output/object_tree).
#pragma once

#include "output/object_tree.h"
#include "report/record_writer.h"

class output_directory;

class object_tree_writer : public carved_objects_writer {
public:
    object_tree_writer(object_tree &tree_, const output_directory &outdir_) : tree(tree_), outdir(outdir_) {}

private:
    void take_message(const carved_message &message) override;
    void take_h2_stream(const h2_stream_record &stream, bool server) override;
    // The message's content into the tree: the decoded body, else the body,
    // when it was written and has a name; and each part of a multipart body.
    void place_content(const std::vector<carved_object> &objects, const std::string &host);
    object_tree &tree;
    const output_directory &outdir;
};
