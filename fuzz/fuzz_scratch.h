// What both fuzz targets need around a run: a scratch directory (in memory
// where /dev/shm is writable), a file-size limit, and emptying it between
// runs so no run sees another's files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A few bytes of capture can put a segment 4 GiB into a flow: sparse on
// disk, but HTTP extraction then reads and writes gigabytes, in memory when
// the scratch directory is a tmpfs. A file-size limit keeps every run small
// and sends the fuzzer down the failed-write paths as well.
inline void limit_file_size() {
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
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
            unlink((dir + "/" + entry->d_name).c_str());
    }
    closedir(d);
}

// The lowest free descriptor number: when a run ends with a higher one than
// the first run began with, the run left a descriptor open.
inline int lowest_free_descriptor() {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) abort();
    close(fd);
    return fd;
}

inline void check_no_descriptor_left(int lowest_free_before) {
    if (lowest_free_descriptor() != lowest_free_before) {
        fprintf(stderr, "a descriptor was left open by the run\n");
        abort();
    }
}
