// A text handed to the kernel whole: a short write goes on from where it
// stopped, an interrupted one is repeated.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// False at the first failure, with errno telling why (EIO for a write
// that wrote nothing).
bool write_whole(int fd, const char *data, size_t len);

// pwrite of the whole block at position: a short write (a disk filling up)
// is continued, so that the error, if any, is the one that stopped it;
// false with it in *error_number (EIO for a write that wrote nothing).
// Inline: every stored segment of a flow file passes here.
inline bool pwrite_whole(int fd, const uint8_t *data, size_t length, uint64_t position, int *error_number) {
    while (length > 0) {
        ssize_t done = pwrite(fd, data, length, off_t(position));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            *error_number = done < 0 ? errno : EIO;
            return false;
        }
        data += done;
        length -= size_t(done);
        position += uint64_t(done);
    }
    return true;
}
