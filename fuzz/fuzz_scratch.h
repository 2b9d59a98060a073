// What the fuzz targets that write files need around a run: a scratch
// directory (in memory where /dev/shm is writable), a file-size limit, and
// emptying it between runs so no run sees another's files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The limit below holds for every regular file the process writes, the
// fuzzer's own log among them when standard error is one (libFuzzer's
// -jobs writes fuzz-N.log): past that size its lines, a crash report among
// them, would be lost. Standard error then becomes a pipe to a process
// forked before the limit, which copies it to the log. Only read, write
// and _exit run in that process, as after a fork with threads they must.
inline void keep_log_beyond_file_size_limit() {
    struct stat status;
    int ends[2];
    if (fstat(STDERR_FILENO, &status) != 0 || !S_ISREG(status.st_mode) || pipe(ends) != 0) return;
    pid_t copier = fork();
    if (copier < 0) {
        close(ends[0]);
        close(ends[1]);
        return;
    }
    if (copier == 0) {
        close(ends[1]);
        char buffer[1 << 16];
        for (;;) {
            ssize_t got = read(ends[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) _exit(0);
            for (ssize_t done = 0; done < got;) {
                ssize_t put = write(STDERR_FILENO, buffer + done, size_t(got - done));
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) _exit(1);
                done += put;
            }
        }
    }
    close(ends[0]);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
}

// A few bytes of capture can put a segment 4 GiB into a flow: sparse on
// disk, but HTTP extraction then reads and writes gigabytes, in memory when
// the scratch directory is a tmpfs. A file-size limit keeps every run small
// and sends the fuzzer down the failed-write paths as well.
inline void limit_file_size() {
    keep_log_beyond_file_size_limit();
    const rlim_t largest_file_bytes = 16 << 20;
    struct rlimit limit = {largest_file_bytes, largest_file_bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
}

// BRISAND_FUZZ_DIR, else /dev/shm, else /tmp.
inline std::string fuzz_scratch_directory(const char *name) {
    limit_file_size();
    const char *base = getenv("BRISAND_FUZZ_DIR");
    if (!base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/" + name + "_XXXXXX";
    if (!mkdtemp(&pattern[0])) abort();
    return pattern;
}

inline void empty_directory(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) unlink((dir + "/" + entry->d_name).c_str());
    }
    closedir(d);
}

// The descriptors open in the process, by number, as /proc/self/fd lists
// them (the listing's own descriptor left out); empty when it cannot be read.
inline std::vector<int> open_descriptors() {
    std::vector<int> numbers;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return numbers;
    while (dirent *entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd != dirfd(d)) numbers.push_back(fd);
    }
    closedir(d);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The descriptors of the process at the start of one run, to be compared
// with those at its end. Taken per run, not once: between runs libFuzzer
// opens descriptors of its own (the pipes to llvm-symbolizer, when it first
// prints a new function), and those are no fault of the code under test.
// Anything the run opened and left open, or closed though it did not open
// it, is one.
class descriptor_watch {
public:
    descriptor_watch() : before(open_descriptors()) {}
    void check_unchanged() const {
        std::vector<int> after = open_descriptors();
        if (after == before) return;
        for (int fd : after)
            if (!std::binary_search(before.begin(), before.end(), fd))
                fprintf(stderr, "descriptor %d (%s) was left open by the run\n", fd, target_of(fd).c_str());
        for (int fd : before)
            if (!std::binary_search(after.begin(), after.end(), fd))
                fprintf(stderr, "descriptor %d was closed by the run, which did not open it\n", fd);
        abort();
    }

private:
    static std::string target_of(int fd) {
        char target[4096];
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t len = readlink(link.c_str(), target, sizeof target);
        return len > 0 ? std::string(target, size_t(len)) : std::string("?");
    }
    std::vector<int> before;
};
