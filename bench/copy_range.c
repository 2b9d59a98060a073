/* Whether an object that holds the same bytes as a range of a file already
 * written (a body inside a -TLS file, -TLS-HTTPBODY beside the message's
 * -BODY) is cheaper made by copy_file_range (a reflink where the file
 * system shares extents) than by writing the bytes again from the mapped
 * source, as the carvers write them today. The source is made once in the
 * working directory and kept mapped, as the carvers map it; each round
 * makes one copy each way, interleaved, and removes it. The digest a copy
 * needs is the same either way (its bytes are read from the mapping), so it
 * is left out.
 *
 *   copy_range [SOURCE_MIB [COPY_MIB [ROUNDS [OFFSET_BYTES]]]]   (64, 24, 9, 524805)
 *
 * OFFSET_BYTES: where the range starts in the source; a body starts where
 * its headers end, so rarely at a block boundary, and a reflink can share
 * only whole blocks. Run in an empty directory on the file system in
 * question. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static const size_t mib_bytes = 1 << 20;
static const size_t write_chunk_bytes = 1 << 20; /* as object_file writes a large body */

static double seconds_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static int make_source(const char *name, size_t length_bytes) {
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    uint64_t state = 88172645463325252ull;
    char *chunk = malloc(mib_bytes);
    for (size_t done = 0; done < length_bytes; done += mib_bytes) {
        for (size_t i = 0; i < mib_bytes; i += 8) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            memcpy(chunk + i, &state, 8);
        }
        if (write(fd, chunk, mib_bytes) != (ssize_t)mib_bytes) return -1;
    }
    free(chunk);
    return fd;
}

/* Seconds to make the copy by writing the mapped bytes again. */
static double copy_by_writing(const char *mapped, size_t offset, size_t length_bytes) {
    double start = seconds_now();
    int fd = open("copy-written", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t done = 0; done < length_bytes; done += write_chunk_bytes) {
        size_t n = length_bytes - done < write_chunk_bytes ? length_bytes - done : write_chunk_bytes;
        if (write(fd, mapped + offset + done, n) != (ssize_t)n) perror("write"), exit(1);
    }
    close(fd);
    double took = seconds_now() - start;
    unlink("copy-written");
    return took;
}

/* Seconds to make the copy by copy_file_range from the source's descriptor. */
static double copy_in_kernel(int source, size_t offset, size_t length_bytes) {
    double start = seconds_now();
    int fd = open("copy-ranged", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    loff_t from = (loff_t)offset, to = 0;
    size_t left = length_bytes;
    while (left > 0) {
        ssize_t n = copy_file_range(source, &from, fd, &to, left, 0);
        if (n <= 0) perror("copy_file_range"), exit(1);
        left -= (size_t)n;
    }
    close(fd);
    double took = seconds_now() - start;
    unlink("copy-ranged");
    return took;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    size_t source_mib = argc > 1 ? strtoul(argv[1], NULL, 10) : 64;
    size_t copy_mib = argc > 2 ? strtoul(argv[2], NULL, 10) : 24;
    int rounds = argc > 3 ? atoi(argv[3]) : 9;
    if (copy_mib + 1 > source_mib || rounds < 1 || rounds > 99) return fprintf(stderr, "bad arguments\n"), 2;
    size_t source_bytes = source_mib * mib_bytes, copy_bytes = copy_mib * mib_bytes;
    int source = make_source("source", source_bytes);
    if (source < 0) return perror("source"), 1;
    const char *mapped = mmap(NULL, source_bytes, PROT_READ, MAP_SHARED, source, 0);
    if (mapped == MAP_FAILED) return perror("mmap"), 1;
    const size_t offset = argc > 4 ? strtoul(argv[4], NULL, 10) : mib_bytes / 2 + 517;
    if (offset + copy_bytes > source_bytes) return fprintf(stderr, "bad offset\n"), 2;
    double written[99], ranged[99];
    for (int r = 0; r < rounds; r++) {
        written[r] = copy_by_writing(mapped, offset, copy_bytes);
        ranged[r] = copy_in_kernel(source, offset, copy_bytes);
    }
    qsort(written, (size_t)rounds, sizeof written[0], by_value);
    qsort(ranged, (size_t)rounds, sizeof ranged[0], by_value);
    printf("%zu MiB at offset %zu, %d rounds, medians: written again %.1f ms (%.0f MiB/s), copy_file_range %.1f ms (%.0f MiB/s)\n",
           copy_mib, offset, rounds, written[rounds / 2] * 1e3, copy_mib / written[rounds / 2], ranged[rounds / 2] * 1e3,
           copy_mib / ranged[rounds / 2]);
    unlink("source");
    return 0;
}
