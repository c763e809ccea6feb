#include "merge/File.hpp"

#include "io/hugepages.hpp"
#include "io/path_parts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() { ::close(fd); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

private:
    int fd;
};

// For files whose size fstat cannot tell (pipes, /proc and the like).
constexpr size_t kUnknownSizeBuffer = 4096;
constexpr size_t kLargeFile = 1 << 20;
constexpr size_t kLeastOnHeap = 32;

}  // namespace

File::File(std::string path) : path(std::move(path)) {
    int fd = ::open(this->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        throw DescriptorsExhausted("no descriptor left to open " + this->path);
    }
    if (fd < 0) {
        throw new std::runtime_error("Can't open file " + this->path);
    }
    FileDescriptor guard(fd);
    readAll(fd);
    splitLines();
}

// Reads straight into `content` with plain read(2) calls: one copy out of the
// page cache, sized by fstat so a typical file needs a single read. A regular
// file is read up to the size fstat gave, or to an earlier end if it shrinks
// meanwhile; one whose size is unknown is read until a read returns nothing.
void File::readAll(int fd) {
    struct stat info {};
    size_t expected = 0;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        expected = static_cast<size_t>(info.st_size);
    }
    // One byte more than the file holds: room for the line feed added after a
    // last line that has none, without growing the buffer again.
    // Never less than a string keeps in place (15 bytes here): the text
    // must be on the heap, so that moving it leaves the views of its lines
    // valid (see takeContent).
    content.reserve(std::max(expected > 0 ? expected + 1 : kUnknownSizeBuffer, kLeastOnHeap));
    preferHugePages(content.data(), content.capacity());
    content.resize(content.capacity());
    size_t filled = 0;
    bool readError = false;
    for (;;) {
        if (filled == content.size()) {
            content.reserve(content.size() * 2);
            preferHugePages(content.data(), content.capacity());
            content.resize(content.capacity());
        }
        ssize_t got = ::read(fd, &content[filled], content.size() - filled);
        if (got > 0) {
            filled += static_cast<size_t>(got);
            // All that fstat promised has come: take that as the end rather
            // than paying one more read to see it.
            if (filled == expected) {
                break;
            }
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            readError = got < 0;
            break;
        }
    }
    if (readError) {
        // A line cut short by the error is dropped, like a failed getline.
        size_t lastFeed = std::string_view(content.data(), filled).rfind('\n');
        filled = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
    }
    content.resize(filled);
    if (!content.empty() && content.back() != '\n') {
        content.push_back('\n');
    }
    if (content.capacity() > 2 * content.size() + kUnknownSizeBuffer &&
        content.size() >= kLeastOnHeap) {
        content.shrink_to_fit();
    }
}

void File::splitLines() {
    const char* cursor = content.data();
    const char* end = cursor + content.size();
    // A large file's lines are counted first, so that their list is allocated
    // once, at its final size, in huge pages; growing it would fault in and
    // copy several times its size. A small list grows cheaply in place.
    if (content.size() >= kLargeFile) {
        size_t count = 0;
        for (const char* at = cursor; at != end; ++count) {
            at = static_cast<const char*>(std::memchr(at, '\n', end - at)) + 1;
        }
        lines.reserve(count);
        preferHugePages(lines.data(), count * sizeof(lines[0]));
    }
    while (cursor != end) {
        auto* feed = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
        lines.emplace_back(cursor, static_cast<size_t>(feed - cursor));
        cursor = feed + 1;
    }
}

std::string File::getContent() { return content; }

const std::string& File::getPath() const { return path; }

std::string File::takeContent() && {
    lines.clear();
    return std::move(content);
}

std::string File::getName() const { return std::string(splitAtLastSlash(path).name); }

const std::vector<std::string_view>& File::getLines() const { return lines; }

std::string File::getDirectoryPath() const { return std::string(splitAtLastSlash(path).directory); }
