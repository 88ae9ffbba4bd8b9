// Writing a whole buffer to a descriptor, for the helper programs.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes all `len` bytes, going on after short writes and interrupted calls; false when a
// write fails (errno tells why) or writes nothing.
inline bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
