#include "io/write_all.hpp"

#include <cerrno>

#include <unistd.h>

bool writeAll(int fd, std::string_view bytes) {
    const char* cursor = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, cursor, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        cursor += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}
