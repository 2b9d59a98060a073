#include "merge/shard_report.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// expat copies what it is handed into a buffer of its own, and keeps it
// while suspended after a record: pieces of 1 MiB keep that small for
// each of many shards.
const size_t parse_piece_bytes = size_t(1) << 20;
// The pages behind the parser are given back in steps of this, so a
// report of many GiB does not sit in the merge's resident memory.
const size_t release_step_bytes = size_t(1) << 20;

bool read_count(const char *text, uint64_t *value) {
    if (!text || !*text) return false;
    uint64_t sum = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = uint64_t(*p - '0');
        if (sum > (UINT64_MAX - digit) / 10) return false;
        sum = sum * 10 + digit;
    }
    *value = sum;
    return true;
}

// "S.UUUUUU", as the report writes CPU and clock times.
bool read_seconds(const std::string &text, struct timeval *value) {
    size_t point = text.find('.');
    uint64_t seconds = 0, micros = 0;
    if (point == std::string::npos || text.size() - point != 7) return false;
    if (!read_count(text.substr(0, point).c_str(), &seconds) || !read_count(text.substr(point + 1).c_str(), &micros))
        return false;
    value->tv_sec = time_t(seconds);
    value->tv_usec = suseconds_t(micros);
    return true;
}

const char *attribute_of(const char **attributes, const char *name) {
    for (const char **a = attributes; a[0]; a += 2)
        if (strcmp(a[0], name) == 0) return a[1];
    return nullptr;
}

void XMLCALL on_start(void *self, const XML_Char *name, const XML_Char **attributes) {
    static_cast<shard_report *>(self)->element_starts(name, attributes);
}
void XMLCALL on_end(void *self, const XML_Char *name) { static_cast<shard_report *>(self)->element_ends(name); }
void XMLCALL on_characters(void *self, const XML_Char *data, int length) {
    static_cast<shard_report *>(self)->characters(data, length);
}
void XMLCALL on_doctype(void *self, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    static_cast<shard_report *>(self)->doctype_starts();
}

}  // namespace

bool end_order_key::operator<(const end_order_key &other) const {
    if (at_segment != other.at_segment) return at_segment < other.at_segment;
    if (cause_rank != other.cause_rank) return cause_rank < other.cause_rank;
    return flow_segment < other.flow_segment;
}

shard_report::~shard_report() { close(); }

void shard_report::close() {
    if (parser) XML_ParserFree(parser);
    if (bytes && size) munmap(const_cast<char *>(bytes), size);
    parser = nullptr;
    bytes = nullptr;
    size = 0;
}

bool shard_report::open(const std::string &path, std::string *error) {
    file_path = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = path + ": " + (fd < 0 ? strerror(errno) : "not a regular file");
        if (fd >= 0) ::close(fd);
        return false;
    }
    size = size_t(status.st_size);
    bytes = "";
    if (size) {
        void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            *error = path + ": " + strerror(errno);
            ::close(fd);
            size = 0;
            return false;
        }
        bytes = static_cast<const char *>(mapped);
        madvise(mapped, size, MADV_SEQUENTIAL);
    }
    ::close(fd);
    parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_characters);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    return true;
}

void shard_report::refuse(const std::string &reason) {
    if (!failure.empty()) return;
    failure = file_path + ": line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " + reason;
    XML_StopParser(parser, XML_FALSE);
}

// The record just read is copied out; what lies before it is not read again.
void shard_report::release_pages_before(size_t offset) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t end = offset / page * page;
    if (end < released + release_step_bytes) return;
    madvise(const_cast<char *>(bytes) + released, end - released, MADV_DONTNEED);
    released = end;
}

size_t shard_report::position() const { return size_t(XML_GetCurrentByteIndex(parser)); }

size_t shard_report::line_start(size_t at) const {
    while (at > 0 && bytes[at - 1] == ' ') at--;
    return at;
}

shard_report::step shard_report::advance(std::string *error) {
    record_ready = false;
    for (;;) {
        enum XML_Status status;
        if (suspended) {
            suspended = false;
            status = XML_ResumeParser(parser);
        } else if (fed < size || (size == 0 && fed == 0 && !parser_finished)) {
            size_t piece = size - fed < parse_piece_bytes ? size - fed : parse_piece_bytes;
            bool last = fed + piece == size;
            status = XML_Parse(parser, bytes + fed, int(piece), last);
            fed += piece;
            if (last) parser_finished = true;
        } else {
            if (!read.has_summary) refuse("no <shard> element: not the report of a --shard run");
            else if (!read.has_rusage) refuse("no <rusage> element: the run did not finish");
            if (!failure.empty()) break;
            return step::end;
        }
        if (status == XML_STATUS_ERROR) {
            if (failure.empty()) {
                enum XML_Error code = XML_GetErrorCode(parser);
                failure = file_path + ": line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
                          (code == XML_ERROR_NO_ELEMENTS
                               ? "the report ends before its root element closes: the run did not finish"
                               : std::string("not well-formed XML: ") + XML_ErrorString(code));
            }
            break;
        }
        if (status == XML_STATUS_SUSPENDED) suspended = true;
        if (record_ready) {
            release_pages_before(record_begin);
            return step::record;
        }
    }
    *error = failure;
    return step::failed;
}

// Depth 1 holds the sections a report has, in its order; the first that
// follows the configuration ends the head the merged report copies.
void shard_report::element_starts(const char *name, const char **attributes) {
    const std::string tag = name;
    const size_t depth = open_elements.size();
    const std::string parent = depth ? open_elements.back() : "";
    open_elements.push_back(tag);
    element_text.clear();
    if (depth == 0) {
        if (tag != "evxml") return refuse("<" + tag + ">: not an EVXML report");
        head_begin = position() + size_t(XML_GetCurrentByteCount(parser));
        if (head_begin < size && bytes[head_begin] == '\n') head_begin++;
        return;
    }
    if (depth == 1) {
        bool head_section = tag == "metadata" || tag == "creator" || tag == "configuration";
        if (!head_section && !head_taken) {
            read.head.assign(bytes + head_begin, line_start(position()) - head_begin);
            head_taken = true;
        }
        if (head_section) return;
        if (read.has_summary && tag != "rusage") return refuse("<" + tag + "> after the <shard> element");
        if (tag == "fileobject" && drops_seen) return refuse("<fileobject> after the <drops> element");
        if (tag == "fileobject") return start_record();
        if (tag == "shard") return take_shard(attributes);
        if (tag == "rusage") return;
        if (tag == "drops") {
            drops_seen = true;
            return;
        }
        return refuse("<" + tag + ">: not an element of a brisand report");
    }
    if (parent == "fileobject" && tag == "end_order") return take_end_order(attributes);
    if (parent == "drops") {
        // What was counted beside the drops (an anomaly) comes back as a
        // count of its own name; the merged report writes each by its kind.
        if (tag != "drop" && tag != "anomaly") return refuse("<" + tag + "> in <drops>");
        return take_drop(attributes);
    }
}

void shard_report::element_ends(const char *name) {
    const std::string tag = name;
    open_elements.pop_back();
    const size_t depth = open_elements.size();
    if (depth == 1 && tag == "fileobject") return finish_record();
    if (depth == 2 && tag == "end_order" && XML_GetCurrentByteCount(parser) != 0)
        return refuse("<end_order> is not an empty element");
    if (depth == 2 && open_elements.back() == "creator") {
        if (tag == "program") read.program = element_text;
        if (tag == "version") read.version = element_text;
    }
    if (depth == 2 && open_elements.back() == "rusage") take_text_element(tag);
    if (depth == 1 && tag == "rusage") read.has_rusage = true;
}

void shard_report::characters(const char *data, int length) { element_text.append(data, size_t(length)); }

// brisand writes no DTD. One that declares entities would have records
// copied into the merged report with references nothing there defines, and
// an external one would have the merge read a file the report names.
void shard_report::doctype_starts() { refuse("a DOCTYPE declaration: brisand writes none; not read"); }

void shard_report::start_record() {
    record_begin = line_start(position());
    has_end_order = false;
}

// The record as the shard wrote it, without the line of its end_order.
void shard_report::finish_record() {
    if (!has_end_order) return refuse("a record without <end_order>: not the report of a --shard run");
    size_t record_end = position() + size_t(XML_GetCurrentByteCount(parser));
    if (cut_end < size && bytes[cut_end] == '\n') cut_end++;
    text.assign(bytes + record_begin, cut_begin - record_begin);
    text.append(bytes + cut_end, record_end - cut_end);
    text += '\n';
    read.records++;
    record_ready = true;
    XML_StopParser(parser, XML_TRUE);
}

void shard_report::take_end_order(const char **attributes) {
    if (has_end_order) return refuse("a second <end_order> in one record");
    const char *cause = attribute_of(attributes, "cause");
    uint8_t rank = 0;
    for (end_cause c : {end_cause::idle, end_cause::segment, end_cause::end_of_run})
        if (cause && strcmp(cause, end_cause_name(c)) == 0) rank = uint8_t(uint8_t(c) + 1);
    if (!rank || !read_count(attribute_of(attributes, "at_segment"), &key.at_segment) ||
        !read_count(attribute_of(attributes, "flow_segment"), &key.flow_segment))
        return refuse("<end_order> without at_segment, cause or flow_segment as brisand writes them");
    key.cause_rank = uint8_t(rank - 1);
    has_end_order = true;
    size_t at = position();
    cut_begin = line_start(at);
    cut_end = at + size_t(XML_GetCurrentByteCount(parser));
}

void shard_report::take_shard(const char **attributes) {
    if (attribute_of(attributes, "merged")) return refuse("a merged report, not a shard's");
    shard_summary &s = read.summary;
    uint64_t k = 0, n = 0;
    const char *options = attribute_of(attributes, "options");
    bool whole = read_count(attribute_of(attributes, "k"), &k) && read_count(attribute_of(attributes, "n"), &n) &&
                 read_count(attribute_of(attributes, "packets"), &s.packets) &&
                 read_count(attribute_of(attributes, "segments"), &s.segments) &&
                 read_count(attribute_of(attributes, "kept_segments"), &s.kept_segments) &&
                 read_count(attribute_of(attributes, "other_segments"), &s.other_segments) && options;
    if (!whole || n < 1 || n > most_shards || k >= n)
        return refuse("<shard> without k < n, packets, segments, kept_segments, other_segments and options");
    s.index = uint32_t(k);
    s.count = uint32_t(n);
    s.options = options;
    read.has_summary = true;
}

void shard_report::take_drop(const char **attributes) {
    const char *reason = attribute_of(attributes, "reason");
    uint64_t count = 0;
    if (!reason || !read_count(attribute_of(attributes, "count"), &count))
        return refuse("<drop> or <anomaly> without reason and count");
    read.drops.emplace_back(reason, count);
}

void shard_report::take_text_element(const std::string &name) {
    rusage_figures &r = read.rusage;
    uint64_t count = 0;
    bool ok = true;
    if (name == "utime") ok = read_seconds(element_text, &r.utime);
    else if (name == "stime") ok = read_seconds(element_text, &r.stime);
    else if (name == "clocktime") ok = read_seconds(element_text, &r.clocktime);
    else if (name == "maxrss" || name == "inblock" || name == "oublock") {
        ok = read_count(element_text.c_str(), &count);
        int64_t value = int64_t(count);
        if (name == "maxrss") r.maxrss_kib = value;
        if (name == "inblock") r.inblock = value;
        if (name == "oublock") r.oublock = value;
    } else ok = false;
    if (!ok) refuse("<" + name + ">" + element_text + "</" + name + ">: not a figure of <rusage>");
}
