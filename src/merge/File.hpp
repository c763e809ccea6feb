#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Thrown by File's constructor, as a value, when an open fails because the
// process or the system has no descriptor left: the file is not to blame.
struct DescriptorsExhausted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One source file read into memory. Built once, read-only afterwards.
//
// Invariant: `content` is every line followed by one line feed, and each
// element of `lines` views its own bytes inside `content`. So the line feed
// after lines[i] is at lines[i].data() + lines[i].size(), and consecutive lines
// are contiguous: a run of lines can be copied out of `content` in one piece.
class File {
public:
    // Reads the whole file. Throws a pointer to a new std::runtime_error,
    // "Can't open file " + path, when the path cannot be opened for reading.
    // A read error after opening (such as a directory) ends the reading
    // silently, keeping only the lines completed before it.
    explicit File(std::string path);

    // The views in `lines` point into `content`; a copy or a move could leave
    // them pointing into another object's buffer.
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::string getContent();
    // The path exactly as it was passed in.
    const std::string& getPath() const;
    // Hands over the whole text, for its lines to be used after the File
    // ends: the views of getLines point into the returned string, whose bytes
    // are always on the heap and so do not move with it.
    std::string takeContent() &&;
    std::string getName() const;
    const std::vector<std::string_view>& getLines() const;
    std::string getDirectoryPath() const;

private:
    void readAll(int fd);
    void splitLines();

    std::string path;
    std::string content;
    std::vector<std::string_view> lines;
};
