/*
 * Keeps a position, a piece index and an offset within that piece, and moves it on by what each
 * writev reports until no piece is left. An interrupted call is repeated from the same position.
 */
#include "io/write_all.hpp"

#include <cerrno>

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

bool writeAll(int fd, const std::vector<std::string_view>& pieces) {
    size_t next = 0;
    size_t doneInNext = 0;  // bytes of pieces[next] already written
    iovec batch[IOV_MAX];
    for (;;) {
        // Whatever is written or empty is passed over first.
        while (next < pieces.size() && pieces[next].size() == doneInNext) {
            ++next;
            doneInNext = 0;
        }
        if (next == pieces.size()) {
            return true;
        }
        int count = 0;
        for (size_t i = next; i < pieces.size() && count < IOV_MAX; ++i) {
            // Only the first piece of a batch can be partly written already.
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
        // A return of zero sets no errno, so one is supplied for the caller; trying again could
        // loop without end.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        size_t left = static_cast<size_t>(written);
        // With pieces of 3, 5 and 4 bytes and 6 written, the first is passed and 3 are left, fewer
        // than 5: the next batch starts at offset 3 of the second.
        while (next < pieces.size() && left >= pieces[next].size() - doneInNext) {
            left -= pieces[next].size() - doneInNext;
            doneInNext = 0;
            ++next;
        }
        doneInNext += left;
    }
}

bool writeAll(int fd, std::string_view bytes) {
    return writeAll(fd, std::vector<std::string_view>{bytes});
}
