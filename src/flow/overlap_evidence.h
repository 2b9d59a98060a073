// Segments that overlap bytes a flow file already holds: which copy of the
// bytes came from which frame, whether the copies differ, and the losing
// copies kept beside the flow file (<flow>-OVERLAP), so that a record can
// show a retransmission that changed what the stream carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/capture_time.h"
#include "decode/segment_sink.h"
#include "flow/flow_settings.h"
#include "output/file_digests.h"
#include "output/flow_file.h"
#include "output/writer_pool.h"

class output_directory;

// One copy of a stretch of bytes: the segment that carried it.
struct copy_facts {
    segment_origin origin;
    capture_time time;
};

// A stretch the file held that a later segment carried differently.
struct overlap_conflict {
    uint64_t offset = 0;  // in the flow file
    uint64_t length = 0;
    // The earlier copy's segment was still remembered (write_history):
    // without it only its bytes, read from the file, are known.
    bool earlier_known = false;
    copy_facts earlier;  // the copy the file held when the later one came
    copy_facts later;
    std::string earlier_md5, later_md5;  // of the two copies of the stretch, in hex
};

// What a flow's record says of its overlaps. Filled on the flow's writer
// (at once without writers), read once the flow's writes are done.
struct overlap_facts {
    static constexpr size_t max_listed_conflicts = 64;

    uint64_t conflicts = 0;  // stretches whose later copy differed
    uint64_t conflict_bytes = 0;
    uint64_t identical = 0;  // stretches carried again unchanged
    uint64_t identical_bytes = 0;
    // Overlapping bytes that could not be compared: the file could not be
    // read there, or they lie below what the coverage still tells apart.
    uint64_t unchecked_bytes = 0;
    std::vector<overlap_conflict> listed;  // the first max_listed_conflicts, in arrival order
    overlap_policy kept = overlap_policy::last;
    // The losing copies' file, when a conflict was written to it.
    std::string losing_path;
    uint64_t losing_write_failures = 0;
    int losing_errno = 0;         // the first failure's
    digest_texts losing_digests;  // of the file as it stands at the flow's end; empty when unread
    flow_file losing_file;        // its entry's state: created once, refused like a flow file

    bool any() const { return conflicts != 0 || identical != 0 || unchecked_bytes != 0; }
};

// A stretch of a segment that overlaps stored bytes, with the remembered
// write that put them there.
struct stored_stretch {
    uint64_t begin = 0;
    uint64_t end = 0;
    bool comparable = true;  // false below the coverage's bound: not known to be stored
    bool earlier_known = false;
    copy_facts earlier;
};

// The latest writes of a flow, a few at first: a flow that overlaps once
// remembers more, since retransmissions come in runs.
class write_history {
public:
    // Powers of two, so that the ring's index wraps with a mask.
    static constexpr uint32_t first_depth = 4;
    static constexpr uint32_t overlapping_depth = 64;

    // Every stored segment passes here: once the ring is full, one store.
    void note(uint64_t begin, uint32_t length, const copy_facts &copy) {
        if (length == 0) return;
        const write made{begin, begin + length, copy};
        if (ring.size() < depth) return note_while_filling(made);
        ring[next] = made;
        next = (next + 1) & (depth - 1);
    }
    // Splits the stretch by the latest remembered write of each byte, in
    // order of offset; pieces no remembered write covers are unknown.
    void attribute(const stored_stretch &stretch, std::vector<stored_stretch> &pieces) const;
    void deepen();

private:
    struct write {
        uint64_t begin;
        uint64_t end;
        copy_facts copy;
    };
    void note_while_filling(const write &made);
    void attribute_from(size_t newest, stored_stretch stretch, std::vector<stored_stretch> &pieces) const;

    std::vector<write> ring;  // the last depth writes; next is the oldest once full
    uint32_t next = 0;
    uint32_t depth = first_depth;
};

// Compares one segment's overlapping stretches with what the file holds,
// on the flow's writer before its write, so the order of a flow's writes
// decides it whatever the thread count; records each, and writes the
// losing copies of differing ones to the -OVERLAP file.
class overlap_check : public writer_job {
public:
    overlap_check(writer_pool &writers_, const output_directory &directory_, const flow_file &file_,
                  overlap_facts &facts_, bool keep_losing_bytes_)
        : writers(writers_), directory(directory_), file(file_), facts(facts_), keep_losing_bytes(keep_losing_bytes_) {}

    // The stretch's bytes of the later copy follow those added before.
    void add(const stored_stretch &stretch, const uint8_t *later_bytes);
    copy_facts later;
    writer_ticket place;  // where it is queued; none when it ran at once
    void run() override;

private:
    void compare(const stored_stretch &stretch, const uint8_t *later_bytes, const uint8_t *stored_bytes);
    void keep_losing_copy(uint64_t offset, const uint8_t *bytes, uint64_t length);

    writer_pool &writers;
    const output_directory &directory;
    const flow_file &file;
    overlap_facts &facts;
    bool keep_losing_bytes;
    std::vector<stored_stretch> stretches;
    std::vector<uint8_t> later_bytes;  // the stretches' later copies, one after the other
};

// What a flow that overlapped keeps of its overlaps, made at its first:
// most flows never overlap, and pay only a pointer for it.
struct overlap_state {
    overlap_facts facts;                                // the flow's writer's until its writes are done
    std::deque<std::unique_ptr<overlap_check>> checks;  // queued on the writer, oldest first
    std::unique_ptr<writer_job> losing_read_back;       // the -OVERLAP file's digests, at the end
};

// The losing copies' file of a flow file.
std::string losing_copies_path(const std::string &flow_path);
// At the flow's end, its writes done or queued: the digests of its
// -OVERLAP file as it stands, read by its writer (at once without).
void digest_losing_copies(writer_pool &writers, const output_directory &directory, flow_file &flow_file_,
                          overlap_facts &facts, uint8_t kinds, std::unique_ptr<writer_job> &job);
// An earlier run's -OVERLAP file of a flow file this run empties: it told
// of bytes that are gone.
void remove_stale_losing_copies(const output_directory &directory, const std::string &flow_path);
