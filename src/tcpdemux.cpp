// The flow table and the ring of open flow files: finding and retiring
// flows, and opening their files within the descriptor budget.
#include "tcpdemux.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "brisand.h"
#include "util.h"

// Descriptors kept out of the ring for the report, the capture and the
// object files of the HTTP extraction.
static const unsigned reserved_fds = 5;
// Bounds of the descriptor budget: the lower one keeps a ring of at least
// 2 files (as -f 7 gives); the upper one keeps an unlimited or huge hard
// limit printable as an int.
static const rlim_t smallest_fd_budget = 7;
static const rlim_t largest_fd_budget = rlim_t(1) << 20;

tcpdemux::tcpdemux() : strip_buffer() { max_fds = get_max_fds() - reserved_fds; }

// The soft limit is raised to the hard one first: a capture with many
// interleaved connections reopens files far less often with a bigger ring.
static rlim_t platform_fd_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return smallest_fd_budget;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return std::min(std::max(limit.rlim_cur, smallest_fd_budget), largest_fd_budget);
}

unsigned tcpdemux::get_max_fds() {
    if (max_desired_fds) {
        if (debug_level >= 10) debug_real("using only %d FDs", max_desired_fds);
        return unsigned(max_desired_fds);
    }
    int found = int(platform_fd_limit());
    if (debug_level >= 10) debug_real("found max FDs to be %d using %s", found, "getrlimit");
    return unsigned(found);
}

tcpip *tcpdemux::find_tcpip(const flow_addr &key) {
    flow_map_t::const_iterator it = flow_map.find(key);
    return it == flow_map.end() ? nullptr : it->second;
}

// The entry goes first: the caller's key may live inside the object.
void tcpdemux::remove_flow(const flow_addr &key) {
    flow_map_t::iterator it = flow_map.find(key);
    if (it == flow_map.end()) return;
    tcpip *tcp = it->second;
    flow_map.erase(it);
    close_tcpip(tcp);
    delete tcp;
}

// Creation order, not the hash order of the map, so that two runs on the
// same input write their records in the same order.
void tcpdemux::flow_map_clear() {
    std::vector<tcpip *> flows;
    flows.reserve(flow_map.size());
    for (const flow_map_t::value_type &entry : flow_map) flows.push_back(entry.second);
    std::sort(flows.begin(), flows.end(),
              [](const tcpip *a, const tcpip *b) { return a->myflow.id < b->myflow.id; });
    // Each entry stays until its flow goes, so a flow ending here still
    // finds its other direction open (-AO pairs them through it).
    for (tcpip *tcp : flows) {
        flow_addr key = tcp->myflow;
        flow_map.erase(key);
        close_tcpip(tcp);
        delete tcp;
    }
}

void tcpdemux::finish_pending_writes(tcpip &flow) {
    if (flow.fp) fflush(flow.fp);
}

static flow_addr reversed(const flow_addr &key) {
    return flow_addr(key.dst, key.src, key.dport, key.sport, key.family);
}

// A file kept from an ended flow comes first: a flow now open on that key
// may be a later connection.
std::string tcpdemux::opposite_flow_file(const flow_addr &key) {
    flow_addr other = reversed(key);
    auto kept = ended_flow_files.find(other);
    if (kept != ended_flow_files.end()) {
        std::string path = kept->second;
        ended_flow_files.erase(kept);
        return path;
    }
    tcpip *open_flow = find_tcpip(other);
    if (!open_flow || !open_flow->file_created) return "";
    finish_pending_writes(*open_flow);
    return open_flow->flow_pathname;
}

// Whatever was kept of the other direction is no longer needed once this
// one has ended, so the table holds at most one file per open flow.
void tcpdemux::note_flow_ended(const tcpip &flow, bool holds_requests) {
    flow_addr other = reversed(flow.myflow);
    ended_flow_files.erase(other);
    if (holds_requests && find_tcpip(other)) ended_flow_files[flow.myflow] = flow.flow_pathname;
}

int tcpdemux::open_tcpfile(tcpip *tcp) {
    if (tcp->fp) {
        if (debug_level >= 20) debug_real("huh -- trying to open already open file!");
        return 0;
    }
    const char *path = tcp->flow_pathname.c_str();
    const char *mode = "wb";
    if (tcp->file_created) {
        if (debug_level >= 5) debug_real("%s: re-opening output file", path);
        mode = "r+b";  // keeps what the flow wrote before the file was closed
    } else {
        if (debug_level >= 5) debug_real("%s: opening new output file", path);
        remove_stale_http_objects(tcp->flow_pathname);
    }
    tcp->fp = retrying_fopen(path, mode);
    if (!tcp->fp) {
        perror(path);
        return -1;
    }
    // Unbuffered: each segment reaches the file with its own write before
    // the next packet is handled, and the flush after it costs nothing.
    setvbuf(tcp->fp, nullptr, _IONBF, 0);
    openflows.insert(tcp);
    if (!tcp->file_created) {
        created_files.insert(file_identity(tcp->myflow, tcp->myflow.vlan,
                                           tcp->myflow.connection_count));
        tcp->file_created = true;
    }
    tcp->pos = 0;  // both modes start the stream at the beginning
    return 0;
}

void tcpdemux::close_tcpip(tcpip *tcp) {
    tcp->close_file();
    openflows.erase(tcp);
}

void tcpdemux::close_oldest() {
    if (!openflows.empty()) close_tcpip(*openflows.begin());
}

void tcpdemux::close_all() {
    for (tcpip *tcp : openflows) tcp->close_file();
    openflows.clear();
}

static bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

FILE *tcpdemux::retrying_fopen(const char *path, const char *mode) {
    for (;;) {
        if (openflows.size() >= max_fds) close_oldest();
        FILE *f = fopen(path, mode);
        if (f) return f;
        int error = errno;
        if (!out_of_descriptors(error) || openflows.empty()) {
            errno = error;  // for the caller's perror
            return nullptr;
        }
        close_oldest();
        if (debug_level >= 5)
            debug_real("too many open files -- contracting FD ring to %d", int(max_fds));
    }
}

int tcpdemux::retrying_open(const char *path, int flags, int mask) {
    for (;;) {
        if (openflows.size() >= max_fds) close_oldest();
        int fd = ::open(path, flags, mask);
        int error = errno;
        if (debug_level >= 2) debug_real("::open(%s,%d,%d)=%d", path, flags, mask, fd);
        if (fd >= 0) return fd;
        if (debug_level >= 2) debug_real("retrying_open ::open failed with errno=%d", error);
        if (!out_of_descriptors(error) || openflows.empty()) {
            if (debug_level >= 2)
                debug_real("retrying_open ::open failed with errno=%d (%s)", error,
                           strerror(error));
            errno = error;
            return -1;
        }
        if (debug_level >= 5)
            debug_real("too many open files -- contracting FD ring to %d", int(max_fds));
        close_oldest();
    }
}

// SplitMix64's finaliser: every input bit reaches every output bit.
static uint64_t mix64(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t tcpdemux::file_identity(const flow_addr &key, int32_t vlan, uint64_t connection_count) {
    const byte_view src{key.src.addr, sizeof key.src.addr};
    const byte_view dst{key.dst.addr, sizeof key.dst.addr};
    uint64_t h = mix64(0x243F6A8885A308D3ull ^ key.family);
    for (size_t offset = 0; offset < 16; offset += 8) {
        h = mix64(h ^ (uint64_t(src.le32(offset)) << 32 | src.le32(offset + 4)));
        h = mix64(h ^ (uint64_t(dst.le32(offset)) << 32 | dst.le32(offset + 4)));
    }
    h = mix64(h ^ (uint64_t(uint32_t(vlan)) << 32 | uint32_t(key.sport) << 16 | key.dport));
    return mix64(h ^ connection_count);
}

// The numbers taken on a key form one run from 0 (each new flow takes the
// first free one), so a galloping search finds the end of that run in
// O(log n) probes: walking it one by one, a capture of many short
// connections on one address and port pair (one packet each, with FIN)
// would cost time quadratic in their number. Whatever the numbers taken,
// the result is always one that is free.
uint64_t tcpdemux::next_free_connection(const flow_addr &key, int32_t vlan, uint64_t from) const {
    auto taken = [&](uint64_t n) { return created_files.contains(file_identity(key, vlan, n)); };
    if (!taken(from)) return from;
    uint64_t known_taken = from, step = 1;
    while (taken(from + step)) {
        known_taken = from + step;
        step *= 2;
    }
    uint64_t known_free = from + step;
    while (known_free - known_taken > 1) {
        uint64_t middle = known_taken + (known_free - known_taken) / 2;
        if (taken(middle))
            known_taken = middle;
        else
            known_free = middle;
    }
    return known_free;
}

bool hash64_set::contains(uint64_t value) const {
    if (value == 0) return has_zero;
    if (slots.empty()) return false;
    size_t mask = slots.size() - 1;
    for (size_t i = size_t(mix64(value)) & mask;; i = (i + 1) & mask) {
        if (slots[i] == value) return true;
        if (slots[i] == 0) return false;
    }
}

void hash64_set::insert(uint64_t value) {
    if (value == 0) {
        has_zero = true;
        return;
    }
    if ((count + 1) * 2 > slots.size()) grow();
    size_t mask = slots.size() - 1;
    size_t i = size_t(mix64(value)) & mask;
    while (slots[i] != 0 && slots[i] != value) i = (i + 1) & mask;
    if (slots[i] == value) return;
    slots[i] = value;
    count++;
}

void hash64_set::grow() {
    std::vector<uint64_t> old;
    old.swap(slots);
    slots.assign(old.empty() ? 16 : old.size() * 2, 0);
    count = 0;
    for (uint64_t value : old)
        if (value != 0) insert(value);
}
