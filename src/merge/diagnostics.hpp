#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "merge/File.hpp"

// What a merge can tell of why its text will not compile elsewhere, said on
// standard error at the line of the source it is about, as a compiler would.
// The text itself stays exactly as the grammar makes it.

// Whether a compiler would include a file for `line`, which the exact
// grammar leaves as text: a blank before the '#' or after it, a tab or no
// space or two after `include`, something after the closing quote (blanks,
// a comment). A line that is exact but for a carriage return at its end is
// not one: that has its own line.
bool isNearMissDirective(std::string_view line);

// Whether `line` is a `#pragma once`, as a compiler reads one.
bool isPragmaOnce(std::string_view line);

// The line number (from 1) of the byte at `offset` of `text`.
size_t lineNumberAt(std::string_view text, size_t offset);

// Said at start when the entry file cannot be read yet, or is a folder: the
// service still starts, and each request tries it again.
void sayWhatTheEntryIs(const std::string& entryPath);

// A directive's include could not be opened or read: said at every merge
// that meets it, beside the failure line of its request.
void sayIncludeFailed(const File& including, size_t lineStart, std::string_view pathText,
                      const SourceFailure& failure);

// Said once per file and line for the life of the process.
void sayNearMiss(const File& file, size_t lineStart, std::string_view line);
void sayCarriageReturnInclude(const File& file, size_t lineStart);

// The files a merge has expanded, by device and inode, so that one reached
// again by another path text is noticed. When that file has a #pragma once,
// which cannot hold inside one merged text, it is said once per file for the
// life of the process.
class ExpandedFiles {
public:
    // The entry file, expanded first.
    void noteEntry(const File& entry);
    // `included` is about to be expanded for the directive of `including` at
    // `lineStart`.
    void noteInclude(const File& including, size_t lineStart, std::string_view pathText,
                     const File& included);

private:
    struct First {
        std::string path;           // as it was opened
        std::string includingPath;  // empty for the entry file
        size_t directiveStart = 0;  // offset of the directive in that file
    };
    struct Key {
        uint64_t device, inode;
        bool operator==(const Key& other) const {
            return device == other.device && inode == other.inode;
        }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return std::hash<uint64_t>()(key.inode * 0x9e3779b97f4a7c15ULL ^ key.device);
        }
    };
    std::unordered_map<Key, First, KeyHash> first;
};
