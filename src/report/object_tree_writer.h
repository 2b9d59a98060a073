// --objects-by-name: the tree of objects fed as each message's objects
// reach the reports, once they are written whole: a record_writer that
// writes no report, only the tree's entries (output/object_tree).
#pragma once

#include "output/object_tree.h"
#include "report/record_writer.h"

class output_directory;

class object_tree_writer : public record_writer {
public:
    object_tree_writer(object_tree &tree_, const output_directory &outdir_) : tree(tree_), outdir(outdir_) {}
    void add(const record_part &part) override { write_each_part(*this, part); }
    void write(const message_part &part);
    void write(const h2_part &part);
    // The other parts name no object of a message.
    void write(const split_part &) {}
    void write(const carving_part &) {}
    void write(const tls_part &) {}
    void write(const facts_part &) {}
    void write(const findings_part &) {}
    void finish() override {}

private:
    // The message's content into the tree: the decoded body, else the body,
    // when it was written and has a name; and each part of a multipart body.
    void place_content(const std::vector<carved_object> &objects, const std::string &host);
    object_tree &tree;
    const output_directory &outdir;
};
