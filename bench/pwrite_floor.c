/* The floor of the flows job: the system calls brisand cannot avoid and
 * nothing else. From a manifest of flow directions ("src sport dst dport
 * length md5" per line) it creates one file per direction, named as the
 * default template names it, and fills them with pwrites of one segment's
 * payload each, CONCURRENT directions open at a time and their segments
 * interleaved round robin, as the benchmark's capture interleaves its
 * connections. No capture is read and nothing is decoded, so the figure is
 * what the kernel costs; brisand's own cost is its time above this.
 *
 *   pwrite_floor MANIFEST [CONCURRENT [SEGMENT_BYTES [THREADS [SUBDIRS]]]]
 *
 * THREADS share the directions (each its own round robin); SUBDIRS > 0
 * spreads the files over that many subdirectories (created here), to show
 * what one directory's lock costs. Run in an empty directory. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct direction {
    char name[160];
    long long length_bytes;
};

static struct direction *directions;
static size_t direction_count;
static size_t concurrent = 500;
static size_t segment_bytes = 1448;
static unsigned thread_count = 1;
static unsigned subdir_count = 0;

static void address_text(const char *address, char *out, size_t size) {
    unsigned a, b, c, d;
    if (sscanf(address, "%u.%u.%u.%u", &a, &b, &c, &d) == 4)
        snprintf(out, size, "%03u.%03u.%03u.%03u", a, b, c, d);
    else
        snprintf(out, size, "%s", address);
}

static int read_manifest(const char *path) {
    FILE *in = fopen(path, "r");
    if (!in) {
        perror(path);
        return 0;
    }
    size_t capacity = 1024;
    directions = malloc(capacity * sizeof *directions);
    char src[64], dst[64], digest[64], src_text[64], dst_text[64];
    unsigned sport, dport;
    long long length;
    while (fscanf(in, "%63s %u %63s %u %lld %63s", src, &sport, dst, &dport, &length, digest) == 6) {
        if (direction_count == capacity) {
            capacity *= 2;
            directions = realloc(directions, capacity * sizeof *directions);
        }
        struct direction *next = &directions[direction_count++];
        address_text(src, src_text, sizeof src_text);
        address_text(dst, dst_text, sizeof dst_text);
        size_t subdir = direction_count % (subdir_count ? subdir_count : 1);
        if (subdir_count)
            snprintf(next->name, sizeof next->name, "d%02zu/%s.%05u-%s.%05u", subdir, src_text,
                     sport, dst_text, dport);
        else
            snprintf(next->name, sizeof next->name, "%s.%05u-%s.%05u", src_text, sport, dst_text,
                     dport);
        next->length_bytes = length;
    }
    fclose(in);
    return 1;
}

struct open_direction {
    int fd;
    size_t index;
    long long written_bytes;
};

/* Thread T takes the directions T, T + THREADS, ...: CONCURRENT / THREADS
 * of them open at once, one segment each in turn, the next opened as one
 * finishes. */
static void *write_directions(void *arg) {
    unsigned thread = (unsigned)(size_t)arg;
    size_t slots = concurrent / thread_count ? concurrent / thread_count : 1;
    struct open_direction *open_now = calloc(slots, sizeof *open_now);
    char *payload = malloc(segment_bytes);
    memset(payload, 'x', segment_bytes);
    size_t next = thread, live = 0;
    for (size_t s = 0; s < slots; s++) open_now[s].fd = -1;
    for (;;) {
        for (size_t s = 0; s < slots; s++) {
            struct open_direction *slot = &open_now[s];
            if (slot->fd < 0 && next < direction_count) {
                slot->index = next;
                slot->written_bytes = 0;
                slot->fd = open(directions[next].name, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
                if (slot->fd < 0) {
                    perror(directions[next].name);
                    exit(1);
                }
                next += thread_count;
                live++;
            }
            if (slot->fd < 0) continue;
            long long left = directions[slot->index].length_bytes - slot->written_bytes;
            size_t chunk = left < (long long)segment_bytes ? (size_t)left : segment_bytes;
            if (chunk && pwrite(slot->fd, payload, chunk, slot->written_bytes) != (ssize_t)chunk) {
                perror("pwrite");
                exit(1);
            }
            slot->written_bytes += (long long)chunk;
            if (slot->written_bytes >= directions[slot->index].length_bytes) {
                close(slot->fd);
                slot->fd = -1;
                live--;
            }
        }
        if (live == 0 && next >= direction_count) break;
    }
    free(payload);
    free(open_now);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MANIFEST [CONCURRENT [SEGMENT_BYTES [THREADS [SUBDIRS]]]]\n",
                argv[0]);
        return 2;
    }
    if (argc > 2) concurrent = strtoul(argv[2], NULL, 10);
    if (argc > 3) segment_bytes = strtoul(argv[3], NULL, 10);
    if (argc > 4) thread_count = (unsigned)strtoul(argv[4], NULL, 10);
    if (argc > 5) subdir_count = (unsigned)strtoul(argv[5], NULL, 10);
    if (!concurrent || !segment_bytes || !thread_count) return 2;
    for (unsigned d = 0; d < subdir_count; d++) {
        char name[16];
        snprintf(name, sizeof name, "d%02u", d);
        mkdir(name, 0755);
    }
    if (!read_manifest(argv[1])) return 1;
    pthread_t threads[256];
    if (thread_count > 256) thread_count = 256;
    for (unsigned t = 0; t < thread_count; t++)
        pthread_create(&threads[t], NULL, write_directions, (void *)(size_t)t);
    for (unsigned t = 0; t < thread_count; t++) pthread_join(threads[t], NULL);
    return 0;
}
