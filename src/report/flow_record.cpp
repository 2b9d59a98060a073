#include "report/flow_record.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/md5.h"
#include "flow/tcpip.h"
#include "output/output_directory.h"

namespace {

file_failure failure_of(int error, bool refused_entry = false) {
    file_failure failure;
    if (refused_entry) {
        failure.refused = true;
    } else {
        failure.error_number = error;
    }
    return failure;
}

}  // namespace

const char *file_failure_reason(const file_failure &failure) {
    return failure.refused ? "not a regular file of its own" : strerror(failure.error_number);
}

namespace {

// The size the file has: after a failed write or open that is what the
// file system says, not what the flow tried to write. file_extent rather
// than the 32-bit pos_max: a flow past 4 GiB still reports the size its
// file has.
uint64_t recorded_size(const flow_output &out, const output_directory &directory) {
    if (out.file.failed_writes == 0 && !out.file.open_error.failed()) return out.file_extent;
    struct stat st;
    return directory.status(out.flow_pathname, &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

std::string address_text(const ipaddr &address, uint16_t family) {
    char text[64];
    if (family == family_ipv6 && brisand::inet_ntop(family_ipv6, address.addr, text, sizeof text)) return text;
    // By hand: every record of every report makes two of these.
    std::string dotted;
    dotted.reserve(15);
    for (int i = 0; i < 4; i++) {
        char digits[4];
        if (i) dotted += '.';
        dotted.append(digits, std::to_chars(digits, digits + sizeof digits, unsigned(address.addr[i])).ptr);
    }
    return dotted;
}

// A file that was never created has no size to claim: its record carries
// the reason instead.
flow_record record_of(const ended_flow &flow, const output_directory &directory) {
    const flow_output &out = flow.output;
    const flow_file &file = out.file;
    flow_record record;
    record.facts = flow.facts;
    record.filename = out.flow_pathname;
    record.has_size = file.created || !file.open_error.failed();
    if (record.has_size) record.filesize = recorded_size(out, directory);
    record.open_failed = file.open_error.failed();
    if (record.open_failed) record.open_failure = failure_of(file.open_error.error_number, file.open_error.refused());
    record.failed_writes = file.failed_writes;
    if (file.failed_writes != 0) record.write_failure = failure_of(file.write_errno);
    record.out_of_order_count = out.out_of_order_count;
    digest_texts digests = out.digests_of_file();
    record.md5 = digests.md5;
    record.sha1 = digests.sha1;
    record.sha256 = digests.sha256;
    record.coverage = out.coverage.facts();
    if (out.overlap) record.overlaps = out.overlap->facts;
    return record;
}
