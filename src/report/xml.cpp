// Streaming writer of the EVXML report, and the report's provenance
// section (creator, build and execution environment, resource use).
//
// The document is never held in memory whole: text gathers until an
// element just inside the root (a flow's record, the provenance section)
// is complete, and then reaches the kernel in one write. A run killed at
// any moment so leaves a report whole up to its last finished record, at
// the cost of one system call per record.
#include "report/xml.h"

#include "base/capture_time.h"
#include "base/diagnostics.h"
#include "base/resource_use.h"
#include "base/whole_write.h"
#include "output/output_directory.h"
#include "report/readable_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

const char xml_header[] = "<?xml version='1.0' encoding='UTF-8'?>\n";
const char xml_lt[] = "&lt;";
const char xml_gt[] = "&gt;";
const char xml_am[] = "&amp;";
const char xml_ap[] = "&apos;";
const char xml_qu[] = "&quot;";

const size_t format_buffer_bytes = 65536;

// Formats into buf (format_buffer_bytes long). A text that does not fit is
// a failure like any other, with errno telling why.
bool format_bounded(char *buf, size_t *len, const char *fmt, va_list ap) {
    int n = vsnprintf(buf, format_buffer_bytes, fmt, ap);
    if (n < 0) return false;
    if (size_t(n) >= format_buffer_bytes) {
        errno = EOVERFLOW;
        return false;
    }
    *len = size_t(n);
    return true;
}

// Seconds with microseconds, "12.000345".
std::string seconds_text(const struct timeval &tv) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%lld.%06ld", (long long)tv.tv_sec, (long)tv.tv_usec);
    return buf;
}

}  // namespace

const char *const xml::xml_PRId64 = "%lld";
const char *const xml::xml_PRIu64 = "%llu";

xml::xml() : fd(STDOUT_FILENO) {
    gettimeofday(&t0, nullptr);
    write_raw(xml_header, strlen(xml_header));
}

// Truncated, a second name of a victim file would empty the victim.
entry_refusal xml::refusal(const output_directory &directory, const std::string &path) {
    struct stat sbuf;
    if (directory.status(path, &sbuf) != 0) return entry_refusal::none;
    if (S_ISDIR(sbuf.st_mode)) return entry_refusal::none;  // it fails to open with its own reason
    return entry_refusal_of(sbuf);
}

bool xml::report_refusal(const output_directory &directory, const std::string &path) {
    const entry_refusal why = refusal(directory, path);
    if (why == entry_refusal::none) return false;
    report_failure("%s: %s; not used as the report", path.c_str(), entry_refusal_text(why));
    return true;
}

bool xml::report_refusal(const std::string &path) { return report_refusal(working_directory(), path); }

entry_refusal xml::refusal(const std::string &path) { return refusal(working_directory(), path); }

// O_NONBLOCK so that a FIFO without a reader fails at once instead of
// blocking; the truncation waits until fstat has shown a regular file, and
// until the lock shows that no other run is writing it (two runs' lines
// interleaved would leave neither file readable).
int xml::open_report_file(const output_directory &directory, const std::string &path, const char *what,
                          std::string *failure) {
    int opened = directory.open_file(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (opened < 0) {
        int open_errno = errno;
        const entry_refusal why = refusal(directory, path);
        *failure = why != entry_refusal::none ? path + ": " + entry_refusal_text(why) + "; not used as " + what
                                              : path + ": " + strerror(open_errno);
        return -1;
    }
    struct stat sbuf;
    if (fstat(opened, &sbuf) != 0 || !S_ISREG(sbuf.st_mode) || sbuf.st_nlink > 1) {
        const entry_refusal why = S_ISREG(sbuf.st_mode) ? entry_refusal::other_links : entry_refusal::not_regular_file;
        *failure = path + ": " + entry_refusal_text(why) + "; not used as " + what;
        ::close(opened);
        return -1;
    }
    if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        *failure = path + ": " +
                   (errno == EWOULDBLOCK ? std::string("in use by another brisand run; not used as ") + what
                                         : std::string(strerror(errno)));
        ::close(opened);
        return -1;
    }
    if (sbuf.st_size != 0 && ftruncate(opened, 0) != 0) {
        *failure = path + ": " + strerror(errno);
        ::close(opened);
        return -1;
    }
    return opened;
}

int xml::open_report_file(const std::string &path, const char *what, std::string *failure) {
    return open_report_file(working_directory(), path, what, failure);
}

xml::xml(const std::string &outfilename_, bool makeDTD) : xml(working_directory(), outfilename_, makeDTD) {}

xml::xml(const output_directory &directory, const std::string &outfilename_, bool makeDTD) : outfilename(outfilename_) {
    (void)makeDTD;
    gettimeofday(&t0, nullptr);
    fd = open_report_file(directory, outfilename, "the report", &open_failure_text);
    if (fd < 0) return;
    owns_fd = true;
    write_raw(xml_header, strlen(xml_header));
}

xml::~xml() {
    if (owns_fd && fd >= 0) ::close(fd);
}

bool xml::close() {
    flush();
    if (write_errno != 0 && !abandoned) end_at_whole_element();
    if (owns_fd && fd >= 0 && ::close(fd) != 0) note_write_failure();
    fd = -1;
    if (write_errno == 0) return true;
    report_failure("%s: write failed: %s", shown_name(), strerror(write_errno));
    return false;
}

// A full disk must not pass unnoticed: the report is evidence. Writing goes
// on (later elements may still fit), and close() reports the first error.
void xml::note_write_failure() {
    if (write_errno == 0) write_errno = errno ? errno : EIO;
}

void xml::write_raw(const char *text, size_t len) {
    if (fd >= 0 && !abandoned) pending.append(text, len);
}

// Hands everything gathered to the kernel; a short write goes on from
// where it stopped. After a failed write to a file nothing more is
// written: what came later would follow a cut element.
void xml::flush() {
    if (fd < 0 || pending.empty()) return;
    if (owns_fd && write_errno != 0) {
        pending.clear();
        return;
    }
    if (!owns_fd) fflush(stdout);  // keep the order of what else went there
    if (!write_whole(fd, pending.data(), pending.size()) && !write_gathered_one_by_one(written_bytes)) {
        note_write_failure();
        pending.clear();
        gathered_ends.clear();
        return;
    }
    written_bytes += pending.size();
    pending.clear();
    gathered_ends.clear();
    if (tag_stack.size() > 1) return;
    note_whole_element(closing_here());
}

// Gathered records that did not all fit (a full disk, ulimit -f) are
// written again one at a time from where they began, so that the report
// keeps every record that fits, as when each was written alone. What was
// written leaves `pending`; false, with errno, at the first that fails.
bool xml::write_gathered_one_by_one(uint64_t batch_start) {
    const int error = errno;
    if (gathered_ends.empty() || !owns_fd || ftruncate(fd, off_t(batch_start)) != 0 ||
        lseek(fd, off_t(batch_start), SEEK_SET) < 0) {
        errno = error;
        return false;
    }
    size_t from = 0;
    for (const gathered_end &whole : gathered_ends) {
        if (!write_whole(fd, pending.data() + from, whole.end - from)) return false;
        written_bytes += whole.end - from;
        note_whole_element(whole.closing);
        from = whole.end;
    }
    pending.erase(0, from);
    gathered_ends.clear();
    return write_whole(fd, pending.data(), pending.size());
}

// At the top level: the root's end tag, or none past it.
std::string xml::closing_here() const { return tag_stack.empty() ? "" : "</" + tag_stack.top() + ">\n"; }

void xml::note_whole_element(const std::string &closing) {
    earlier_whole_bytes = whole_bytes;
    earlier_whole_closing = whole_closing;
    whole_bytes = written_bytes;
    whole_closing = closing;
}

// As the JSON report is cut back to its last whole line: the file ends
// after its last whole record, with a comment that says why and the root
// closed, so it stays well-formed. When that does not fit either (a
// file-size limit just past the record), one record fewer.
void xml::end_at_whole_element() {
    if (!owns_fd || fd < 0) return;
    const std::string said = std::string("<!-- cut short: write failed: ") + strerror(write_errno) + " -->\n";
    if (end_document_at(whole_bytes, said + whole_closing)) return;
    if (end_document_at(earlier_whole_bytes, said + earlier_whole_closing)) return;
    int cut = ftruncate(fd, off_t(whole_bytes));
    (void)cut;  // the failure is reported either way
}

bool xml::end_document_at(uint64_t offset, const std::string &closing) {
    if (ftruncate(fd, off_t(offset)) != 0) return false;
    size_t done = 0;
    while (done < closing.size()) {
        ssize_t put = pwrite(fd, closing.data() + done, closing.size() - done, off_t(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += size_t(put);
    }
    return true;
}

// An element just inside the root is complete: a record, or a section of
// the header.
void xml::commit_at_top_level(bool whatever_gathered) {
    if (tag_stack.size() > 1) return;
    if (whatever_gathered || pending.size() >= record_batch_bytes) flush();
    else if (gathered_ends.empty() || gathered_ends.back().end != pending.size())
        gathered_ends.push_back(gathered_end{pending.size(), closing_here()});
}

// A fault in the program's own use of the writer: what was written so far
// stays, nothing more is written, and close() fails, so the run ends with
// status 1.
void xml::abandon() {
    flush();
    if (write_errno == 0) write_errno = EINVAL;
    abandoned = true;
}

void xml::spaces() {
    for (size_t i = 0; i < tag_stack.size(); i++) write_raw("  ", 2);
}

void xml::verify_tag(std::string tag) {
    if (abandoned) return;  // said once
    if (!tag.empty() && tag[0] == '/') tag.erase(0, 1);
    if (tag.find(' ') != std::string::npos) {
        report_failure("%s: tag '%s' contains space; nothing more is written", shown_name(), tag.c_str());
        abandon();
    }
    tags.insert(tag);
}

void xml::tagout(const std::string &tag, const std::string &attribute) {
    verify_tag(tag);
    write_raw("<", 1);
    write_text(tag);
    if (!attribute.empty()) {
        write_raw(" ", 1);
        write_text(attribute);
    }
    write_raw(">", 1);
}

xml_element &xml_element::attribute(const char *name, const std::string &value) {
    attributes.emplace_back(name, xml::xmlescape(value));
    return *this;
}

xml_element &xml_element::attribute(const char *name, unsigned long long value) {
    attributes.emplace_back(name, std::to_string(value));
    return *this;
}

xml_element &xml_element::text(const std::string &value) {
    escaped_text += xml::xmlescape(value);
    has_text = true;
    return *this;
}

xml_element &xml_element::child(const xml_element &element) {
    children.push_back(element);
    return *this;
}

void xml_element::append_markup(std::string &out) const {
    out += '<';
    out += tag;
    for (const auto &named : attributes) {
        out += ' ';
        out += named.first;
        out += "='";
        out += named.second;
        out += '\'';
    }
    if (!has_text && children.empty()) {
        out += "/>";
    } else {
        out += '>';
        out += escaped_text;
        for (const xml_element &element : children) element.append_markup(out);
        out += "</" + tag + ">";
    }
    if (line_end) out += '\n';
}

void xml::inline_elements(const std::vector<xml_element> &elements) {
    for (const xml_element &element : elements) inline_element(element);
    end_inline();
}

// A record reaches the kernel whole in one write, unless its text passes
// this: a flow of a million carved messages would otherwise hold its whole
// record in memory. Only such a record can be left cut short by a kill.
static const size_t max_pending_record_bytes = size_t(1) << 20;

void xml::inline_element(const xml_element &element) {
    if (!inline_open) spaces();
    inline_open = true;
    std::string text;
    element.append_markup(text);
    write_text(text);
    if (pending.size() >= max_pending_record_bytes) flush();
}

void xml::end_inline() {
    if (!inline_open) return;
    inline_open = false;
    write_raw("\n", 1);
    commit_at_top_level();
}

void xml::push(const std::string &tag, const std::string &attribute) {
    spaces();
    tag_stack.push(tag);
    tagout(tag, attribute);
    write_raw("\n", 1);
}

void xml::pop() {
    assert(tag_stack.size() > 0);
    if (tag_stack.empty()) return;  // without assertions: nothing to close
    std::string tag = tag_stack.top();
    tag_stack.pop();
    spaces();
    tagout("/" + tag, "");
    write_raw("\n", 1);
    commit_at_top_level();
}

void xml::xmlout(const std::string &tag, const std::string &value, const std::string &attribute, bool escape_value) {
    spaces();
    if (!value.empty()) {
        if (!tag.empty()) tagout(tag, attribute);
        write_text(escape_value ? xmlescape(value) : value);
        if (!tag.empty()) tagout("/" + tag, "");
    } else if (!tag.empty()) {
        // "<tag />", or "<tag A/>" with attribute text A.
        tagout(tag, attribute + "/");
    }
    write_raw("\n", 1);
    commit_at_top_level();
}

void xml::xmlout(const std::string &tag, int64_t value) { xmlprintf(tag, "", xml_PRId64, (long long)value); }

void xml::xmlout(const std::string &tag, uint64_t value) { xmlprintf(tag, "", xml_PRIu64, (unsigned long long)value); }

void xml::xmlprintf(const std::string &tag, const std::string &attribute, const char *fmt, ...) {
    spaces();
    tagout(tag, attribute);
    va_list ap;
    va_start(ap, fmt);
    write_formatted(true, fmt, ap);
    va_end(ap);
    tagout("/" + tag, "");
    write_raw("\n", 1);
    commit_at_top_level();
}

void xml::printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_formatted(false, fmt, ap);
    va_end(ap);
}

// A formatting failure ends the run; xmlprintf says so on standard error,
// printf in the report itself.
void xml::write_formatted(bool failure_to_stderr, const char *fmt, va_list ap) {
    char buf[format_buffer_bytes];
    size_t len = 0;
    if (!format_bounded(buf, &len, fmt, ap)) {
        const char *reason = strerror(errno);
        if (failure_to_stderr)
            report_failure("%s: an element's text cannot be formatted: %s; nothing more is written", shown_name(),
                           reason);
        else write_text(std::string("xml::xmlprintf: ") + reason);
        abandon();
    }
    write_raw(buf, len);
}

void xml::xmlcomment(const std::string &comment) {
    write_text("<!-- " + comment + " -->\n");
    commit_at_top_level();
}

// Raw text just inside the root is a whole element (a merged record): it
// goes to the file at once, like every other such element.
void xml::puts(const std::string &text) {
    write_text(text);
    commit_at_top_level();
}

// Bytes that XML 1.0 cannot hold (control characters, invalid UTF-8), and
// the carriage return that a parser would turn into a line feed, become the
// text \xNN; so does the backslash itself, so that the text reads back to
// exactly the bytes it came from.
std::string xml::xmlescape(const std::string &s) {
    static const char hex_digits[] = "0123456789abcdef";
    const unsigned char *text = reinterpret_cast<const unsigned char *>(s.data());
    std::string escaped;
    escaped.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char ch = s[i];
        size_t length = ch == '\\' ? 0 : readable_character_length(text + i, s.size() - i);
        if (length == 0) {
            escaped += "\\x";
            escaped += hex_digits[text[i] >> 4];
            escaped += hex_digits[text[i] & 0xF];
            i++;
            continue;
        }
        switch (ch) {
        case '<': escaped += xml_lt; break;
        case '>': escaped += xml_gt; break;
        case '&': escaped += xml_am; break;
        case '\'': escaped += xml_ap; break;
        case '"': escaped += xml_qu; break;
        default: escaped.append(s, i, length);
        }
        i += length;
    }
    return escaped;
}

std::string xml::xmlstrip(const std::string &s) {
    static const char excluded[] = "<>\r\n&'\"";
    std::string stripped;
    for (char ch : s) {
        unsigned char byte = (unsigned char)ch;
        if (byte < 0x20 || byte > 0x7e || strchr(excluded, ch)) continue;
        if (ch == ' ') stripped += '_';
        else stripped += char(tolower(byte));
    }
    return stripped;
}

std::string xml::to8601(const struct timeval &stored) {
    const struct timeval tv = carry_microseconds(stored);
    time_t seconds = tv.tv_sec;
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &utc);
    std::string text = buf;
    if (tv.tv_usec > 0) {
        snprintf(buf, sizeof(buf), ".%06d", int(tv.tv_usec));
        text += buf;
    }
    return text + "Z";
}

// Provenance.

std::string xml::make_command_line(int argc, char *const *argv) {
    std::string command_line;
    for (int i = 0; i < argc; i++) {
        if (i > 0) command_line += ' ';
        command_line += argv[i];
    }
    return command_line;
}

void xml::add_EVXML_creator(const std::string &program, const std::string &version, const std::string &svn_r,
                            const std::string &command_line) {
    push("creator", "version='1.0'");
    xmlout("program", program);
    xmlout("version", version);
    if (!svn_r.empty()) xmlout("svn_version", svn_r);
    add_EVXML_build_environment();
    add_EVXML_execution_environment(command_line);
    pop();
}

void xml::add_EVXML_build_environment() {
    push("build_environment");
    // clang also defines __GNUC__, so it is asked first.
#if defined(__clang__)
    xmlprintf("compiler", "", "clang %d.%d", __clang_major__, __clang_minor__);
#elif defined(__GNUC__)
    xmlprintf("compiler", "", "GCC %d.%d", __GNUC__, __GNUC_MINOR__);
#else
    xmlprintf("compiler", "", "%s", "unknown");
#endif
    pop();
}

void xml::add_EVXML_execution_environment(const std::string &command_line) {
    push("execution_environment");
    add_cpuid();
    xmlout("command_line", command_line);
    time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char buf[256];
    strftime(buf, sizeof(buf), "%FT%TZ", &utc);
    xmlout("start_time", buf);
    pop();
}

#if defined(__x86_64__) || defined(__i386__)
void xml::cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
    unsigned a, b, c, d;
    __cpuid(op, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

void xml::add_cpuid() {
    cpuid_registers registers;
    uint32_t unused;
    cpuid(0, &unused, &registers.leaf0_ebx, &registers.leaf0_ecx, &registers.leaf0_edx);
    cpuid(1, &registers.leaf1_eax, &registers.leaf1_ebx, &unused, &unused);
    cpuid(0x80000006, &unused, &unused, &registers.leaf80000006_ecx, &unused);
    add_cpuid(registers);
}
#else
void xml::add_cpuid() {}
#endif

void xml::add_cpuid(const cpuid_registers &registers) {
    // The vendor text is the registers' bytes in memory order (low byte
    // first), EBX, EDX, ECX: "GenuineIntel", "AuthenticAMD".
    char vendor_bytes[3][4];
    const uint32_t vendor_words[3] = {registers.leaf0_ebx, registers.leaf0_edx, registers.leaf0_ecx};
    for (int w = 0; w < 3; w++)
        for (int b = 0; b < 4; b++) vendor_bytes[w][b] = char(vendor_words[w] >> (8 * b));
    char vendor[256];
    snprintf(vendor, sizeof(vendor), "%.4s%.4s%.4s", vendor_bytes[0], vendor_bytes[1], vendor_bytes[2]);

    const uint32_t eax = registers.leaf1_eax, ebx = registers.leaf1_ebx;
    push("cpuid");
    xmlout("identification", vendor);
    xmlout("family", int64_t((eax >> 8) & 0xf));
    xmlout("model", int64_t((eax >> 4) & 0xf));
    xmlout("stepping", int64_t(eax & 0xf));
    xmlout("efamily", int64_t((eax >> 20) & 0xff));
    xmlout("emodel", int64_t((eax >> 16) & 0xf));
    xmlout("brand", int64_t(ebx & 0xff));
    xmlout("clflush_size", int64_t(((ebx >> 8) & 0xff) * 8));
    xmlout("nproc", int64_t((ebx >> 16) & 0xff));
    xmlout("apicid", int64_t((ebx >> 24) & 0xff));
    xmlout("L1_cache_size", int64_t((registers.leaf80000006_ecx >> 16) * 1024));
    pop();
}

void xml::add_rusage() {
    resource_use use;
    if (!read_resource_use(t0, &use)) return;
    rusage_figures figures;
    figures.utime = use.user_cpu;
    figures.stime = use.system_cpu;
    figures.maxrss_kib = use.max_resident_kib;
    figures.clocktime = use.wall_clock;
    figures.inblock = use.blocks_read;
    figures.oublock = use.blocks_written;
    add_rusage(figures);
}

void xml::add_rusage(const rusage_figures &figures) {
    push("rusage");
    xmlout("utime", seconds_text(figures.utime));
    xmlout("stime", seconds_text(figures.stime));
    xmlout("maxrss", figures.maxrss_kib);
    xmlout("clocktime", seconds_text(figures.clocktime));
    xmlout("inblock", figures.inblock);
    xmlout("oublock", figures.oublock);
    pop();
}
