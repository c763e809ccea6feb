#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge/File.hpp"
#include "merge/line_origins.hpp"

// What a merge can tell of why its text will not compile elsewhere, said on
// standard error at the line of the source it is about, as a compiler would.
// The text itself stays exactly as the grammar makes it.

// Where a problem of the exact reading would not arise in the compiler
// reading, its note says how to start the service in that one: once per
// merge, on the first such problem.
class ReadingHint {
public:
    explicit ReadingHint(std::string_view entryFolder) : entryFolder(entryFolder) {}
    // "start with -I FOLDER to read includes as a compiler does" the first
    // time, with the entry's folder when `folder` is empty; empty after.
    std::string take(std::string_view folder = {});

private:
    std::string_view entryFolder;
    bool given = false;
};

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

// A directive's include could not be opened or read. In the exact reading
// (with `hint`), when its path text names a file from a folder above the
// including file's (up to the entry's folder, `entryFolder`), the problem's
// note says so, and how to start with that folder. Said by whoever answers
// with the failure, beside its console line.
LineOrigins::Problem includeFailed(const File& including, size_t lineStart,
                                   std::string_view pathText, const SourceFailure& failure,
                                   std::string_view entryFolder, ReadingHint* hint);

// In the compiler reading: an include found in none of `places`, and not
// inside a conditional block, ends the merge; its problem names them all.
LineOrigins::Problem foundNowhere(const File& including, size_t lineStart,
                                  std::string_view pathText,
                                  const std::vector<std::string>& places);
// One inside a conditional block (opened at `conditional`, "FILE:LINE", by
// #`name`) stays text: the sources compile exactly when that branch is not
// taken. Said once per file and line for the life of the process.
LineOrigins::Problem leftAsText(const File& including, size_t lineStart,
                                std::string_view pathText, std::string_view name,
                                const std::string& conditional);
// A file reached again while it is being expanded: the directive is dropped.
LineOrigins::Problem includeCycle(const File& including, size_t lineStart,
                                  std::string_view pathText, const std::string& path);

// "FILE:LINE: message" on standard error, and its note as a line of its own.
void sayProblem(const LineOrigins::Problem& problem);

// A line a compiler would read as a directive but the exact grammar copies
// as text, at `line` of `file`; and an include line that ends in a carriage
// return. Each is this merge's problem, said once per file and line (the
// second once per file) for the life of the process.
LineOrigins::Problem nearMiss(const File& file, size_t lineStart, size_t line,
                              std::string_view text, ReadingHint* hint);
// In the compiler reading, the forms it leaves as text: `#include MACRO`,
// `#include_next`, `#import`. Said as near misses are.
LineOrigins::Problem unexpandedForm(const File& file, size_t lineStart, std::string_view text);
LineOrigins::Problem carriageReturnInclude(const File& file, size_t line);

// The files a merge has expanded, by device and inode, so that one reached
// again by another path text is noticed. When that file has a #pragma once,
// which cannot hold inside one merged text, it is said once per file for the
// life of the process, and given back as this merge's problem each time.
class ExpandedFiles {
public:
    // The entry file, expanded first.
    void noteEntry(const File& entry);
    // `included` is about to be expanded for the directive of `including` at
    // `lineStart`.
    std::optional<LineOrigins::Problem> noteInclude(const File& including, size_t lineStart,
                                                    std::string_view pathText,
                                                    const File& included, ReadingHint* hint);

private:
    // Where a file was expanded first: the paths lie in `names`.
    struct First {
        size_t pathAt, pathSize;            // as it was opened
        size_t includingAt, includingSize;  // empty for the entry file
        size_t directiveStart;              // offset of the directive in that file
    };
    struct Slot {
        uint64_t device = 0, inode = 0;
        size_t first = kFree;  // index into `firsts`
    };
    static constexpr size_t kFree = ~size_t(0);

    // The slot for the file (`device`, `inode`): its own, or the free one
    // it is to take.
    Slot& slotOf(uint64_t device, uint64_t inode);
    // Records the first expansion of a file that has none yet; false when
    // it had one.
    bool noteFirst(const File& file, std::string_view includingPath, size_t directiveStart);
    std::string_view name(size_t at, size_t size) const {
        return std::string_view(names).substr(at, size);
    }

    // A table of open addressing and one buffer of paths: a tree of
    // thousands of files costs no allocation per file.
    std::vector<Slot> slots;
    std::vector<First> firsts;
    std::string names;
    size_t described = 0;  // problems made, each of which reads a file again
};
