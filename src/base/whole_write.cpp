#include "base/whole_write.h"

#include <unistd.h>

#include <cerrno>

bool write_whole(int fd, const char *data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool pwrite_whole(int fd, const uint8_t *data, size_t length, uint64_t position, int *error_number) {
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
