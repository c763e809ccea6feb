#include "io/write_all.hpp"

#include <cerrno>

#include <limits.h>
#include <sys/uio.h>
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

bool writeAll(int fd, const std::vector<std::string_view>& pieces) {
    size_t next = 0;
    size_t doneInNext = 0;  // bytes of pieces[next] already written
    iovec batch[IOV_MAX];
    while (next < pieces.size()) {
        int count = 0;
        for (size_t i = next; i < pieces.size() && count < IOV_MAX; ++i) {
            const size_t skip = i == next ? doneInNext : 0;
            batch[count].iov_base = const_cast<char*>(pieces[i].data() + skip);
            batch[count].iov_len = pieces[i].size() - skip;
            ++count;
        }
        ssize_t written = ::writev(fd, batch, count);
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
        size_t left = static_cast<size_t>(written);
        while (next < pieces.size() && left >= pieces[next].size() - doneInNext) {
            left -= pieces[next].size() - doneInNext;
            doneInNext = 0;
            ++next;
        }
        doneInNext += left;
    }
    return true;
}
