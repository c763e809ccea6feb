#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/byte_buffer.hpp"
#include "io/descriptor.hpp"

// Thrown by File's constructor, as a value, when an open fails because the
// process or the system has no descriptor left: the file is not to blame.
struct DescriptorsExhausted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The failure of a source file, thrown as a pointer to a new one: "Can't open
// file PATH" when it cannot be opened, "Can't read file PATH: WHY" when
// reading it fails. Whoever catches it owns it.
struct SourceFailure : std::runtime_error {
    enum class Step { Open, Read };
    SourceFailure(Step step, std::string path, std::string why);

    Step step;
    std::string path;  // as it was opened
    std::string why;   // the system's reason, or the bound it broke
    int error = 0;     // errno of a failed open
};

// While one lives on a thread, a File built there that meets a source which is
// not a regular file (a FIFO, a device), and may wait on it for seconds,
// calls `handler` before it waits: whoever schedules merges then stops
// counting that one among those running.
class SlowSourceHandler {
public:
    explicit SlowSourceHandler(std::function<void()> handler);
    ~SlowSourceHandler();
    SlowSourceHandler(const SlowSourceHandler&) = delete;
    SlowSourceHandler& operator=(const SlowSourceHandler&) = delete;

private:
    std::function<void()> handler;
    const std::function<void()>* previous;
};

// A folder opened once for a whole merge. Every path of the merge begins
// with the entry file's folder, so each file is opened relative to it and
// the kernel walks only the rest of its path, not the folder's own
// components and links again and again. A folder that cannot be opened, and
// the working folder itself, open nothing relative to them.
class Folder {
public:
    explicit Folder(std::string_view path);
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Opens `path` for reading as open(2) would: relative to the folder when
    // the path lies inside it, by its own name otherwise.
    int open(const std::string& path) const;

private:
    Descriptor fd;
    std::string prefix;  // the folder's path and a slash
};

// One source file read into memory. Built once, read-only afterwards, and
// used by one thread.
//
// Invariant: `content` is every line followed by one line feed. A merge
// needs only the lines that begin with '#', so those are found while the
// bytes are fresh in the cache, together with whether the file is valid
// UTF-8; the list of all lines is made only when asked for.
class File {
public:
    // Reads the whole file. Throws a pointer to a new std::runtime_error,
    // "Can't open file " + path, when the path cannot be opened for reading,
    // and "Can't read file " + path + ": " + why when reading it fails: a
    // read error, or a source that is not a regular file and does not end
    // within a few seconds and megabytes. A folder reads as an empty file.
    explicit File(std::string path);
    // The same, opened through `folder`, which the files it includes are
    // then opened through too. The folder outlives the File.
    File(std::string path, const Folder& folder);
    // For reading ahead of a merge: the file when it opens at once and is a
    // regular file that reads whole; nothing otherwise, and nothing said, so
    // that the merge opens it itself in its turn and fails or waits there as
    // it always does.
    static std::unique_ptr<File> readIfRegular(std::string path, const Folder* folder);

    // The views in `lines` point into `content`.
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::string getContent();
    // The path exactly as it was passed in.
    const std::string& getPath() const;
    std::string getName() const;
    // Built on the first call, then the same list.
    const std::vector<std::string_view>& getLines() const;
    std::string getDirectoryPath() const;
    // The folder this file was opened through, if any.
    const Folder* getFolder() const { return folder; }

    // The content where it lies, until takeContent.
    std::string_view text() const { return {content.data(), size}; }
    // Offsets in text() of the lines that begin with '#', in order.
    const std::vector<size_t>& hashLineStarts() const { return hashLines; }
    // Offsets of the lines whose first byte other than blanks is '#'.
    const std::vector<size_t>& indentedHashLineStarts() const { return indentedHashLines; }
    // The lines a compiler reads as directives, in order: those whose first
    // byte but blanks is '#', but for those inside a block comment, a raw
    // string or a line comment that a backslash continues, and those that
    // continue a line ended by a backslash. Made on the first call, by the
    // thread that holds the File then.
    const std::vector<size_t>& directiveLineStarts() const;
    // The file read, as the file system tells it from others.
    uint64_t getDevice() const { return device; }
    uint64_t getInode() const { return inode; }
    bool isValidUtf8() const { return validUtf8; }
    // Read ahead of its merge, on another thread, while that merge's copies
    // would have cost the merge's own.
    bool wasReadAhead() const { return regularOnly; }
    // Hands over the buffer of text(), for its bytes to be used after the
    // File ends; they stay where they are.
    ByteBuffer takeContent() &&;

private:
    struct NotRegular {};
    File(std::string path, const Folder* folder, bool regularOnly);

    void openAndRead();
    void readAll(int fd);
    struct Part;
    bool readInParts(int fd, size_t expected);
    void readNonRegular(int fd);
    void finishReading();
    void scanUpTo(size_t end);

    std::string path;
    const Folder* folder = nullptr;
    ByteBuffer content;
    size_t size = 0;
    mutable std::optional<std::vector<std::string_view>> lines;
    mutable std::optional<std::vector<size_t>> directiveLines;
    std::vector<size_t> hashLines;
    std::vector<size_t> indentedHashLines;
    uint64_t device = 0;
    uint64_t inode = 0;
    size_t scanned = 0;       // bytes searched for '#' lines
    size_t checkedUtf8 = 0;   // bytes checked for UTF-8, up to a line feed
    bool validUtf8 = true;
    bool regularOnly = false;  // throws NotRegular, before reading, for anything else
};
