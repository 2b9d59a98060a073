// Files carved out of a flow file (HTTP headers, bodies, decoded bodies):
// opened so that nothing but a regular file of its own is ever written,
// filled sparsely where the flow file has holes, and summed up as a value
// that the flow's record turns into its entry.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"
#include "output/entry_refusal.h"
#include "output/file_digests.h"
#include "output/object_findings.h"
#include "output/object_type.h"

class file_ring;

// What became of one object file.
struct object_entry {
    std::string name;          // path of the object file
    uint64_t file_offset = 0;  // where its bytes start in the flow file (0 for decoded bytes)
    uint64_t len = 0;          // bytes the file holds
    std::string md5;           // hex digests of those bytes, those --hash chose
    std::string sha1;
    std::string sha256;
    bool opened = false;                          // false: the file was not created (open_error holds why)
    int open_error = 0;                           // errno of the failed open; EPERM for an entry refused
    entry_refusal refused = entry_refusal::none;  // what the entry there was, when it was refused
    int error = 0;                                // errno of the first failed write or of the close, 0 when none
    uint64_t wanted = 0;                          // bytes handed to write
    uint64_t count = 0;                           // bytes written; UINT64_MAX when the first write call failed
    bool interrupted = false;                     // the run was asked to terminate while the file was written
    object_type type;                             // what its bytes are, when it was asked (object_file::identify_type)
    bool type_contradicted = false;               // the type its sender declared is another kind of content
    std::string served_name;                      // the name it was sent under, made safe; empty when none is known
    object_findings findings;                     // the run's hash lists and rules on its bytes, when it has any

    // Why the file was not created, as the records say it; "" when it was.
    const char *open_reason() const;
};

// The stretches of the open file fd (size bytes) that hold no data, in
// order, as the file system reports them (SEEK_DATA, SEEK_HOLE); none where
// the file system cannot tell.
std::vector<byte_span> file_holes(int fd, uint64_t size);

// Bytes of the span that lie in holes.
uint64_t bytes_in_holes(const std::vector<byte_span> &holes, byte_span span);

// Bytes of the span before the first hole that reaches into it (holes
// sorted): a decoder cannot go on through bytes the capture never had, and
// reading a hole through a map only faults in zero pages.
uint64_t bytes_before_hole(const std::vector<byte_span> &holes, byte_span span);

// An object file being written through a descriptor of its own.
class object_file {
public:
    object_file(file_ring &ring_, const std::string &name);
    ~object_file();
    // Creates the file, or empties one of that name; refuses (with a
    // message naming the path) anything that is not a regular file with a
    // single link: a symlink, a FIFO, a device, a hard link to a file
    // elsewhere. Opened in the ring's output directory.
    bool open();
    bool is_open() const { return fd >= 0; }
    // Writes all of it; nothing more is written after a failure.
    bool write(const uint8_t *data, size_t len);
    // Copies span of the mapped flow file at base, leaving its holes as
    // holes; stops at a termination request. False when it stopped early.
    bool copy_sparse(const uint8_t *base, byte_span span, const std::vector<byte_span> &holes);
    // Leaves len bytes as a hole: bytes that are known to be lost.
    bool skip(uint64_t len) { return skip_hole(len); }
    // For a file whose pieces come in any order (an SMB file's READs):
    // writes all of data at offset; the digests are then made at finish()
    // from the file as it stands, its holes read as zeros.
    bool write_at(uint64_t offset, const uint8_t *data, size_t len);
    // The file is at least size bytes long: a hole where nothing came.
    void extend_to(uint64_t size) {
        positioned = true;
        if (size > position) position = size;
    }
    uint64_t written() const { return position; }
    // Closes the file and tells what became of it.
    object_entry finish(uint64_t file_offset);
    // What became of a file that open() did not create.
    object_entry refusal() const { return entry; }
    // finish() tells what the file holds (object_entry::type), read back
    // from its first bytes on disk.
    void identify_type() { identify = true; }
    // The file is written with the very bytes of same, a whole object
    // written before from the same range of the same mapped file: it takes
    // same's digests instead of making them again. Cut short (a
    // termination request), it has none.
    void take_digests_of(const object_entry &same);

private:
    object_file(const object_file &) = delete;
    object_file &operator=(const object_file &) = delete;
    bool skip_hole(uint64_t len);

    file_ring &ring;
    object_entry entry;
    int fd = -1;
    file_digests digest;         // of the bytes the file holds
    bool digests_taken = false;  // take_digests_of(): digest is not fed
    digest_texts taken_digests;
    uint64_t taken_bytes = 0;   // what same held
    uint64_t position = 0;      // bytes of the file written or skipped as hole
    bool write_failed = false;  // a write call failed, as opposed to the close
    bool ends_in_hole = false;  // the last stretch was skipped, not written: the size must be set
    bool identify = false;      // identify_type() was asked: the file is read back at finish()
    bool positioned = false;    // written by write_at(): digested from the file at finish()
    bool digest_written_file();
    void identify_written(const struct stat &written);
    void read_back(const struct stat &written);
};

// A flow file mapped read-only for carving: a multi-gigabyte flow then
// costs address space, not resident memory. Holes are known before any
// byte is read, so a carver never touches them.
class mapped_flow {
public:
    mapped_flow() {}
    ~mapped_flow();
    // Opens the file for reading; false with open_error set (left to the
    // caller to report) when it cannot be opened.
    bool open(file_ring &ring, const std::string &path);
    // Up to len bytes from the file's start into buffer, without mapping:
    // most flows of a capture are no HTTP, and a look at their first bytes
    // spares them the mapping. The count read.
    size_t read_start(uint8_t *buffer, size_t len) const;
    // Maps the opened file; false when it is empty or cannot be mapped
    // (the latter with a message).
    bool map();
    // open() and map() in one.
    bool map(file_ring &ring, const std::string &path) { return open(ring, path) && map(); }
    // Adds stretches known to be lost to the holes the file system told (a
    // loss smaller than its block is zeros on disk), within the mapping.
    void note_holes(const std::vector<byte_span> &known);
    int open_error = 0;
    byte_view bytes{nullptr, 0};   // the whole file
    std::vector<byte_span> holes;  // stretches the capture never filled
    std::vector<byte_span> cuts;   // stretches the snapshot length cut off, sorted: within holes
    bool holes_bounded = false;    // not every hole is known (the flow kept counts past its bound)

private:
    mapped_flow(const mapped_flow &) = delete;
    mapped_flow &operator=(const mapped_flow &) = delete;
    int fd = -1;
    void *mapped = nullptr;
    std::string path;
};
