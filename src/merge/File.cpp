#include "merge/File.hpp"

#include "io/descriptor.hpp"
#include "io/helper_pool.hpp"
#include "io/path_parts.hpp"
#include "io/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "merge/comment_tracker.hpp"
#include "merge/directive.hpp"

namespace {

// For files whose size fstat cannot tell (pipes, /proc and the like).
constexpr size_t kUnknownSizeBuffer = 4096;
// A source that is not a regular file (a FIFO, a device) may never end, or
// never send anything: it gets this long and this much, then fails its merge.
constexpr std::chrono::seconds kNonRegularTime{5};
constexpr size_t kNonRegularBytes = size_t(16) << 20;

// A large file is read and searched this much at a time, so that the search
// finds its bytes still in the cache the read put them in.
constexpr size_t kReadChunk = 256 * 1024;

// A regular file this large is read, and searched, in parts side by side,
// each of at least kPart bytes: on one thread a 100 MB file took 11 ms.
constexpr size_t kReadInPartsFrom = size_t(16) << 20;
constexpr size_t kPart = size_t(8) << 20;

// Non-blocking, so that a FIFO without a writer does not hold the open; it
// changes nothing for a regular file.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

thread_local const std::function<void()>* slowSourceHandler = nullptr;

std::string messageOf(SourceFailure::Step step, const std::string& path, const std::string& why) {
    return step == SourceFailure::Step::Open ? "Can't open file " + path
                                             : "Can't read file " + path + ": " + why;
}

[[noreturn]] void throwReadFailure(const std::string& path, const std::string& why) {
    throw new SourceFailure(SourceFailure::Step::Read, path, why);
}

// Where the line of the '#' at `at` begins, when only blanks come before it
// on its line; npos otherwise.
size_t indentedLineStart(const char* bytes, size_t at) {
    size_t start = at;
    while (start > 0 && (bytes[start - 1] == ' ' || bytes[start - 1] == '\t')) {
        --start;
    }
    return start == at || (start > 0 && bytes[start - 1] != '\n') ? std::string::npos : start;
}

// Notes, in [from, to) of `bytes`, each '#' that begins a line and the
// start of each line whose first byte but blanks is '#'. The bytes before
// `from` are looked at too, to tell where a line begins.
void findHashLines(const char* bytes, size_t from, size_t to, std::vector<size_t>* hashLines,
                   std::vector<size_t>* indentedHashLines) {
    for (size_t at = from; at < to;) {
        const void* found = std::memchr(bytes + at, '#', to - at);
        if (found == nullptr) {
            break;
        }
        at = static_cast<size_t>(static_cast<const char*>(found) - bytes);
        if (at == 0 || bytes[at - 1] == '\n') {
            // A source file has a handful of them: room for those at once.
            if (hashLines->capacity() == 0) {
                hashLines->reserve(16);
            }
            hashLines->push_back(at);
        } else if (size_t start = indentedLineStart(bytes, at); start != std::string::npos) {
            indentedHashLines->push_back(start);
        }
        ++at;
    }
}

// The first byte of `text` that a comment or a string begins with ('/',
// '"'), or its size when there is none. Most lines of code hold none, and a
// file whose '#' lines all come before the first one needs no lexer; many
// bytes at a time, since it runs over whole files.
size_t firstLexicalByteFrom(std::string_view text, size_t at) {
    for (; at < text.size(); ++at) {
        if (text[at] == '/' || text[at] == '"') {
            return at;
        }
    }
    return text.size();
}

#ifdef __x86_64__
__attribute__((target("avx2"))) size_t firstLexicalByteWide(std::string_view text) {
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i quote = _mm256_set1_epi8('"');
    size_t at = 0;
    for (; at + 32 <= text.size(); at += 32) {
        const __m256i bytes =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
        const __m256i found =
            _mm256_or_si256(_mm256_cmpeq_epi8(bytes, slash), _mm256_cmpeq_epi8(bytes, quote));
        if (const int mask = _mm256_movemask_epi8(found); mask != 0) {
            return at + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
    return firstLexicalByteFrom(text, at);
}
#endif

size_t firstLexicalByte(std::string_view text) {
#ifdef __x86_64__
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
        return firstLexicalByteWide(text);
    }
#endif
    size_t at = 0;
#ifdef __SSE2__
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i quote = _mm_set1_epi8('"');
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const __m128i found =
            _mm_or_si128(_mm_cmpeq_epi8(bytes, slash), _mm_cmpeq_epi8(bytes, quote));
        if (const int mask = _mm_movemask_epi8(found); mask != 0) {
            return at + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    return firstLexicalByteFrom(text, at);
}

// Whether a '#' line leaves no comment or literal open past its end: no
// block comment left open, no raw string, no backslash at its end. Its own
// quotes (an include's path) end with it.
bool closesItself(std::string_view line) {
    line = withoutCarriageReturn(line);
    const size_t open = line.rfind("/*");
    return (line.empty() || line.back() != '\\') && line.find("R\"") == std::string_view::npos &&
           (open == std::string_view::npos || line.find("*/", open + 2) != std::string_view::npos);
}

// Whether no line of `text` that begins at one of `starts` can be hidden in
// a comment or a literal: none of their bytes between those lines, none left
// open by the lines themselves.
bool needsNoLexer(std::string_view text, const std::vector<size_t>& starts) {
    size_t from = 0;
    for (size_t start : starts) {
        if (firstLexicalByte(text.substr(from, start - from)) < start - from) {
            return false;
        }
        const size_t end = text.find('\n', start);
        if (!closesItself(text.substr(start, end - start))) {
            return false;
        }
        from = end + 1;
    }
    return true;
}

// Whether the line at `lineStart` continues the one before it.
bool continuesLine(std::string_view text, size_t lineStart) {
    if (lineStart < 2) {
        return false;
    }
    size_t before = lineStart - 2;  // the byte before the line feed
    if (text[before] == '\r' && before > 0) {
        --before;
    }
    return text[before] == '\\';
}

}  // namespace

Folder::Folder(std::string_view path) {
    // Walking "." again costs nothing worth an open of its own.
    if (path.empty() || path == ".") {
        return;
    }
    fd.reset(::open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    prefix.reserve(path.size() + 1);
    prefix.append(path).push_back('/');
}

// Past the folder's prefix, "D//x" names what "x" names inside D, and "D/"
// names D itself.
int Folder::open(const std::string& path) const {
    if (fd.get() < 0 || path.compare(0, prefix.size(), prefix) != 0) {
        return ::open(path.c_str(), kOpenFlags);
    }
    size_t rest = path.find_first_not_of('/', prefix.size());
    const char* relative = rest == std::string::npos ? "." : path.c_str() + rest;
    return ::openat(fd.get(), relative, kOpenFlags);
}

File::File(std::string path) : path(std::move(path)) { openAndRead(); }

File::File(std::string path, const Folder& folder) : path(std::move(path)), folder(&folder) {
    openAndRead();
}

File::File(std::string path, const Folder* folder, bool regularOnly)
    : path(std::move(path)), folder(folder), regularOnly(regularOnly) {
    openAndRead();
}

std::unique_ptr<File> File::readIfRegular(std::string path, const Folder* folder) {
    try {
        return std::unique_ptr<File>(new File(std::move(path), folder, true));
    } catch (SourceFailure* failure) {
        delete failure;
    } catch (const NotRegular&) {
    } catch (const std::exception&) {
        // No descriptor or no memory left: the merge meets it in its turn.
    }
    return nullptr;
}

void File::openAndRead() {
    int fd = folder != nullptr ? folder->open(path) : ::open(path.c_str(), kOpenFlags);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        throw DescriptorsExhausted("no descriptor left to open " + path);
    }
    if (fd < 0) {
        const int error = errno;
        auto* failure = new SourceFailure(SourceFailure::Step::Open, path, std::strerror(error));
        failure->error = error;
        throw failure;
    }
    Descriptor guard(fd);
    readAll(fd);
}

// Plain read(2) calls straight into `content`: one copy out of the page
// cache, sized by fstat. A regular file is read up to the size fstat gave, or
// to an earlier end if it shrinks meanwhile; one whose size is unknown is
// read until a read returns nothing. A folder reads as an empty file; any
// other read error fails the merge, which must not hand in a short text.
void File::readAll(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throwReadFailure(path, std::strerror(errno));
    }
    device = static_cast<uint64_t>(info.st_dev);
    inode = static_cast<uint64_t>(info.st_ino);
    if (regularOnly && !S_ISREG(info.st_mode)) {
        throw NotRegular{};
    }
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        readNonRegular(fd);
        return;
    }
    const size_t expected = S_ISREG(info.st_mode) && info.st_size > 0
                                ? static_cast<size_t>(info.st_size)
                                : 0;
    // One byte more than the file holds: room for the line feed added after a
    // last line that has none.
    content = ByteBuffer(expected > 0 ? expected + 1 : kUnknownSizeBuffer);
    if (expected >= kReadInPartsFrom && readInParts(fd, expected)) {
        finishReading();
        return;
    }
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
        } else if (got == 0 || (errno == EISDIR && size == 0)) {
            break;
        } else if (errno != EINTR) {
            throwReadFailure(path, std::strerror(errno));
        }
    }
    finishReading();
}

// One part of a file read in parts: what its thread read of it, and what it
// found there. Its thread searches whole lines only, those that begin and end
// inside the part, each run of them as soon as it is read and still in the
// cache; a line that crosses into the next part is searched once both are in.
struct File::Part {
    size_t first = 0;   // offset of the part in the file
    size_t got = 0;     // bytes read
    int failed = 0;     // errno of a failed read
    size_t linesFrom = std::string::npos;  // where its first whole line begins, if any
    size_t linesTo = 0;                    // just past its last line feed
    std::vector<size_t> hashLines;
    std::vector<size_t> indentedHashLines;
    bool validUtf8 = true;

    void readAndSearch(int fd, char* bytes, size_t wanted);
};

void File::Part::readAndSearch(int fd, char* bytes, size_t wanted) {
    while (got < wanted) {
        const ssize_t read = ::pread(fd, bytes + first + got, std::min(wanted - got, kReadChunk),
                                     static_cast<off_t>(first + got));
        if (read == 0) {
            break;
        }
        if (read < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed = errno;
            break;
        }
        const size_t from = first + got;
        got += static_cast<size_t>(read);
        const std::string_view fresh(bytes + from, static_cast<size_t>(read));
        // The first part begins a line; any other, after its first line feed.
        if (linesFrom == std::string::npos) {
            const size_t feed = first == 0 ? 0 : fresh.find('\n');
            if (feed == std::string_view::npos) {
                continue;
            }
            linesFrom = linesTo = first == 0 ? 0 : from + feed + 1;
        }
        const size_t lastFeed = fresh.rfind('\n');
        if (lastFeed == std::string_view::npos || from + lastFeed + 1 <= linesTo) {
            continue;
        }
        const size_t upTo = from + lastFeed + 1;
        findHashLines(bytes, linesTo, upTo, &hashLines, &indentedHashLines);
        validUtf8 = validUtf8 && ::isValidUtf8(std::string_view(bytes + linesTo, upTo - linesTo));
        linesTo = upTo;
    }
}

// Reads the `expected` bytes of a regular file in parts side by side, each
// with pread(2) at its own offset, and searches each part's lines as they
// come; false, with nothing read, when there are no helpers to share the
// work. As when read in one go, the text ends where the file did if it
// shrank meanwhile: at the end of the first part that came short. A read
// error there or before fails the merge.
bool File::readInParts(int fd, size_t expected) {
    const size_t count =
        std::min(HelperPool::shared().counts().maxHelpers + 1, expected / kPart);
    if (count < 2) {
        return false;
    }
    const size_t partSize = (expected + count - 1) / count;
    std::vector<Part> parts(count);
    for (size_t index = 0; index < count; ++index) {
        parts[index].first = index * partSize;
    }
    char* const bytes = content.data();
    runSideBySide(count, [&](size_t index) {
        Part& part = parts[index];
        part.readAndSearch(fd, bytes, std::min(partSize, expected - part.first));
    });
    // The parts' finds in order, each after the lines that cross into it
    // from the parts before, searched here; the text's last line, if it has
    // no line feed, is left to finishReading.
    size_t searched = 0;
    for (size_t index = 0; index < count; ++index) {
        const Part& part = parts[index];
        if (part.failed != 0) {
            throwReadFailure(path, std::strerror(part.failed));
        }
        size += part.got;
        const bool cameShort = part.got < std::min(partSize, expected - part.first);
        if (part.linesFrom != std::string::npos && part.linesTo > part.linesFrom) {
            findHashLines(bytes, searched, part.linesFrom, &hashLines, &indentedHashLines);
            validUtf8 = validUtf8 &&
                        ::isValidUtf8(std::string_view(bytes + searched, part.linesFrom - searched));
            hashLines.insert(hashLines.end(), part.hashLines.begin(), part.hashLines.end());
            indentedHashLines.insert(indentedHashLines.end(), part.indentedHashLines.begin(),
                                     part.indentedHashLines.end());
            validUtf8 = validUtf8 && part.validUtf8;
            searched = part.linesTo;
        }
        if (cameShort) {
            break;
        }
    }
    scanned = searched;
    checkedUtf8 = searched;
    return true;
}

// A FIFO or a device: read as it comes, within kNonRegularTime and
// kNonRegularBytes. The merge says first that it may wait, so that other
// merges do not wait behind it.
void File::readNonRegular(int fd) {
    if (slowSourceHandler != nullptr && *slowSourceHandler) {
        (*slowSourceHandler)();
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + kNonRegularTime;
    content = ByteBuffer(kUnknownSizeBuffer);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled < 0) {
            throwReadFailure(path, std::strerror(errno));
        }
        if (polled == 0) {
            throwReadFailure(path, "not a regular file, and it did not end within " +
                                       std::to_string(kNonRegularTime.count()) + " s");
        }
        if (size == content.capacity()) {
            content.grow(std::min(content.capacity() * 2, kNonRegularBytes + 1), size);
        }
        ssize_t got = ::read(fd, content.data() + size, content.capacity() - size);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            throwReadFailure(path, std::strerror(errno));
        }
        size += static_cast<size_t>(got);
        if (size > kNonRegularBytes) {
            throwReadFailure(path, "not a regular file, and it gave more than " +
                                       std::to_string(kNonRegularBytes >> 20) + " MB");
        }
        scanUpTo(size);
    }
    finishReading();
}

void File::finishReading() {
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
    findHashLines(bytes, scanned, end, &hashLines, &indentedHashLines);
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

SourceFailure::SourceFailure(Step step, std::string path, std::string why)
    : std::runtime_error(messageOf(step, path, why)),
      step(step),
      path(std::move(path)),
      why(std::move(why)) {}

SlowSourceHandler::SlowSourceHandler(std::function<void()> handler)
    : handler(std::move(handler)), previous(slowSourceHandler) {
    slowSourceHandler = &this->handler;
}

SlowSourceHandler::~SlowSourceHandler() { slowSourceHandler = previous; }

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

const std::vector<size_t>& File::directiveLineStarts() const {
    if (directiveLines) {
        return *directiveLines;
    }
    std::vector<size_t> starts;
    starts.reserve(hashLines.size() + indentedHashLines.size());
    std::merge(hashLines.begin(), hashLines.end(), indentedHashLines.begin(),
               indentedHashLines.end(), std::back_inserter(starts));
    const std::string_view all = text();
    // A continued line is told by the bytes before it; a comment or a raw
    // string, only by a lexer from the start of the file.
    std::optional<CommentTracker> comments;
    if (!needsNoLexer(all, starts)) {
        comments.emplace(all);
    }
    starts.erase(std::remove_if(starts.begin(), starts.end(),
                                [&](size_t start) {
                                    return continuesLine(all, start) ||
                                           (comments && comments->at(start).inComment);
                                }),
                 starts.end());
    directiveLines = std::move(starts);
    return *directiveLines;
}
