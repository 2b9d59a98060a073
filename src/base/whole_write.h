// A text handed to the kernel whole: a short write goes on from where it
// stopped, an interrupted one is repeated.
#pragma once

#include <cstddef>

// False at the first failure, with errno telling why (EIO for a write
// that wrote nothing).
bool write_whole(int fd, const char *data, size_t len);
