// libFuzzer target: arbitrary bytes as the reports of the shards of one
// run, through --merge: the reader of a shard's report (expat, the
// elements brisand writes, the order of the ends) and the interleaving of
// the records. Status 0 promises a merged report that is well-formed XML:
// when the merge says so, the output is parsed again, and anything but a
// well-formed document is a fault; a refusal must leave no file behind.
//
// The input is the shards' reports, "report 0 SEP report 1 SEP ..." (SEP
// is fuzz_part_separator), up to fuzz_most_shards of them.
#include <dirent.h>
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "fuzz_parts.h"
#include "fuzz_scratch.h"
#include "merge/report_merge.h"

namespace {

const size_t fuzz_most_shards = 8;

std::string read_file(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) abort();
    char buffer[1 << 16];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, got);
    fclose(f);
    return bytes;
}

void check_well_formed(const std::string &path) {
    std::string merged = read_file(path);
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) abort();
    if (XML_Parse(parser, merged.data(), int(merged.size()), XML_TRUE) != XML_STATUS_OK) {
        fprintf(stderr, "merge status 0, but %s is not well-formed: line %lu: %s\n", path.c_str(),
                (unsigned long)XML_GetCurrentLineNumber(parser), XML_ErrorString(XML_GetErrorCode(parser)));
        abort();
    }
    XML_ParserFree(parser);
}

// The files in dir other than those named.
std::vector<std::string> other_files(const std::string &dir, const std::vector<std::string> &named) {
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (!d) abort();
    while (dirent *entry = readdir(d)) {
        std::string path = dir + "/" + entry->d_name;
        if (entry->d_name[0] == '.' && (!entry->d_name[1] || !strcmp(entry->d_name, ".."))) continue;
        bool is_named = false;
        for (const std::string &name : named) is_named = is_named || name == path;
        if (!is_named) found.push_back(path);
    }
    closedir(d);
    return found;
}

// The merge names every refusal on standard error; millions of them would
// bury the fuzzer's own lines (BRISAND_FUZZ_VERBOSE shows them). The two
// descriptors are opened once, before any run's are watched.
class quiet_stderr {
public:
    quiet_stderr()
        : null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC)),
          saved_fd(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)),
          verbose(getenv("BRISAND_FUZZ_VERBOSE") != nullptr) {}
    int merge(const std::string &output, const std::vector<std::string> &inputs) const {
        if (verbose || null_fd < 0 || saved_fd < 0) return merge_reports(output, inputs);
        dup2(null_fd, STDERR_FILENO);
        int status = merge_reports(output, inputs);
        dup2(saved_fd, STDERR_FILENO);
        return status;
    }

private:
    int null_fd, saved_fd;
    bool verbose;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = fuzz_scratch_directory("brisand_merge_fuzz");
    static const quiet_stderr quiet;
    debug_level = 0;
    std::vector<std::string_view> parts = split_fuzz_parts(data, size, fuzz_most_shards);
    while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    std::vector<std::string> inputs;
    for (size_t k = 0; k < parts.size(); k++) {
        inputs.push_back(dir + "/report." + std::to_string(k) + ".xml");
        FILE *f = fopen(inputs.back().c_str(), "wb");
        if (!f) abort();
        fwrite(parts[k].data(), 1, parts[k].size(), f);
        fclose(f);
    }
    descriptor_watch descriptors;
    const std::string output = dir + "/merged.xml";
    int status = quiet.merge(output, inputs);
    descriptors.check_unchanged();
    std::vector<std::string> left = other_files(dir, inputs);
    if (status == 0) {
        check_well_formed(output);
    } else if (!left.empty()) {
        fprintf(stderr, "merge status %d, but it left %s\n", status, left[0].c_str());
        abort();
    }
    empty_directory(dir);
    return 0;
}
