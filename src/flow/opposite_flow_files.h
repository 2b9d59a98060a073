// The other direction of a connection, for the stages whose end reads it
// (HTTP pairing, HTTP/2): a file kept from its ended flow while this one
// still ran, or the open flow's file as far as it is written.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "flow/flow.h"
#include "flow/flow_end.h"
#include "flow/open_flows.h"

struct flow_file;

// Whether an ended flow's file serves its other direction's end (it holds
// requests, or begins an HTTP/2 connection), told by its own end, which a
// writer thread may still be making: unknown, no, yes.
enum class end_verdict : int { unknown, no, yes };
using shared_verdict = std::shared_ptr<std::atomic<end_verdict>>;

// The other direction as an end made on a writer thread finds it, taken in
// reading order without waiting for any write.
struct opposite_file {
    std::string path;                 // empty when there is none
    const flow_file *open = nullptr;  // its flow still runs: the path counts once this file is created
    shared_verdict serves;            // its end is still being made: the path counts when it says yes
    // The path, once what it waited for is known: on the open flow's
    // writer, or after the ended flow's end was made. Empty when it does
    // not count.
    std::string usable() const;
};

// What the end of a flow made on a writer thread is told of its other
// direction, taken at the end on the reading thread, in reading order; and
// where it tells its own verdict for the other direction's end.
struct paired_end {
    opposite_file other;
    shared_verdict own;
};

class opposite_flow_files {
public:
    explicit opposite_flow_files(const open_flows &open_) : open(open_) {}

    // The flow file of key's other direction, its writes done; empty when
    // there is none. A file kept from an ended flow comes first (and is
    // given up): a flow now open on that key may be a later connection.
    // still_open, when given, tells whether the file is an open flow's.
    std::string take(const flow_addr &key, bool *still_open = nullptr);
    // The same without waiting for the open flow's writes: its file then
    // counts only once created, which its writer tells.
    opposite_file take_as_it_stands(const flow_addr &key);
    // For the end of flow, made on a writer thread: take_as_it_stands, and
    // its file kept with a new verdict when it has one (its name requested).
    paired_end end_as_it_stands(const ended_flow &flow);
    // The flow of key has ended: whatever was kept of its other direction
    // is no longer needed, and its own file is kept, when keep says so,
    // while that direction still runs. So at most one file per open flow.
    void ended(const flow_addr &key, const std::string &path, bool keep) { keep_after_end(key, path, keep, nullptr); }
    size_t kept() const { return files.size(); }

private:
    opposite_flow_files(const opposite_flow_files &) = delete;
    opposite_flow_files &operator=(const opposite_flow_files &) = delete;

    const open_flows &open;
    struct kept_file {
        std::string path;
        shared_verdict serves;  // null: it does
    };
    std::unordered_map<flow_addr, kept_file, flow_addr_hash, flow_addr_key_eq> files;  // by key
    // The kept file of key's other direction, given up; false when none is
    // kept, or when its end said it does not serve.
    bool take_kept(const flow_addr &other, kept_file *kept);
    // ended(); verdict, when not null, tells later whether the kept file counts.
    void keep_after_end(const flow_addr &key, const std::string &path, bool keep, const shared_verdict &verdict);
};
