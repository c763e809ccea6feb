#include "merge/File.hpp"

#include "io/path_parts.hpp"
#include "io/utf8.hpp"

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
// A large file is read and searched this much at a time, so that the search
// finds its bytes still in the cache the read put them in.
constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

Folder::Folder(std::string_view path) {
    // Walking "." again costs nothing worth an open of its own.
    if (path.empty() || path == ".") {
        return;
    }
    fd = ::open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    prefix.reserve(path.size() + 1);
    prefix.append(path).push_back('/');
}

Folder::~Folder() {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Past the folder's prefix, "D//x" names what "x" names inside D, and "D/"
// names D itself.
int Folder::open(const std::string& path) const {
    if (fd < 0 || path.compare(0, prefix.size(), prefix) != 0) {
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    size_t rest = path.find_first_not_of('/', prefix.size());
    const char* relative = rest == std::string::npos ? "." : path.c_str() + rest;
    return ::openat(fd, relative, O_RDONLY | O_CLOEXEC);
}

File::File(std::string path) : path(std::move(path)) { openAndRead(); }

File::File(std::string path, const Folder& folder) : path(std::move(path)), folder(&folder) {
    openAndRead();
}

void File::openAndRead() {
    int fd = folder != nullptr ? folder->open(path) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        throw DescriptorsExhausted("no descriptor left to open " + path);
    }
    if (fd < 0) {
        throw new std::runtime_error("Can't open file " + path);
    }
    FileDescriptor guard(fd);
    readAll(fd);
}

// Plain read(2) calls straight into `content`: one copy out of the page
// cache, sized by fstat. A regular file is read up to the size fstat gave, or
// to an earlier end if it shrinks meanwhile; one whose size is unknown is
// read until a read returns nothing.
void File::readAll(int fd) {
    struct stat info {};
    size_t expected = 0;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        expected = static_cast<size_t>(info.st_size);
    }
    // One byte more than the file holds: room for the line feed added after a
    // last line that has none.
    content = ByteBuffer(expected > 0 ? expected + 1 : kUnknownSizeBuffer);
    bool readError = false;
    for (;;) {
        if (size == content.capacity()) {
            content.grow(content.capacity() * 2, size);
        }
        const size_t room = std::min(content.capacity() - size, kReadChunk);
        ssize_t got = ::read(fd, content.data() + size, room);
        if (got > 0) {
            size += static_cast<size_t>(got);
            scanUpTo(size);
            // All that fstat promised has come: take that as the end rather
            // than paying one more read to see it.
            if (size == expected) {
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
        size_t lastFeed = text().rfind('\n');
        size = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
        while (!hashLines.empty() && hashLines.back() >= size) {
            hashLines.pop_back();
        }
        scanned = std::min(scanned, size);
        checkedUtf8 = std::min(checkedUtf8, size);
    }
    if (size > 0 && content.data()[size - 1] != '\n') {
        content.grow(size + 1, size);
        content.data()[size++] = '\n';
    }
    scanUpTo(size);
    validUtf8 = validUtf8 && ::isValidUtf8(text().substr(checkedUtf8));
    checkedUtf8 = size;
}

// Looks through the bytes read since the last call: notes each '#' that
// begins a line, and checks UTF-8 up to the last line feed, which no
// character can straddle.
void File::scanUpTo(size_t end) {
    const char* bytes = content.data();
    const size_t from = scanned;
    for (size_t at = scanned; at < end;) {
        const void* found = std::memchr(bytes + at, '#', end - at);
        if (found == nullptr) {
            break;
        }
        at = static_cast<size_t>(static_cast<const char*>(found) - bytes);
        if (at == 0 || bytes[at - 1] == '\n') {
            // A source file has a handful of them: room for those at once.
            if (hashLines.capacity() == 0) {
                hashLines.reserve(16);
            }
            hashLines.push_back(at);
        }
        ++at;
    }
    scanned = end;
    // Only the new bytes are searched for that line feed, so a file without
    // any is not searched again and again.
    const size_t lastFeed = std::string_view(bytes + from, end - from).rfind('\n');
    if (validUtf8 && lastFeed != std::string_view::npos) {
        const size_t upTo = from + lastFeed + 1;
        validUtf8 = ::isValidUtf8(std::string_view(bytes + checkedUtf8, upTo - checkedUtf8));
        checkedUtf8 = upTo;
    }
}

std::string File::getContent() { return std::string(text()); }

const std::string& File::getPath() const { return path; }

ByteBuffer File::takeContent() && {
    lines.reset();
    size = 0;
    return std::move(content);
}

std::string File::getName() const { return std::string(splitAtLastSlash(path).name); }

const std::vector<std::string_view>& File::getLines() const {
    if (!lines) {
        lines.emplace();
        const char* cursor = content.data();
        const char* const end = cursor + size;
        while (cursor != end) {
            auto* feed = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
            lines->emplace_back(cursor, static_cast<size_t>(feed - cursor));
            cursor = feed + 1;
        }
    }
    return *lines;
}

std::string File::getDirectoryPath() const { return std::string(splitAtLastSlash(path).directory); }
