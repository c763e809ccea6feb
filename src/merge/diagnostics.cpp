/*
 * Puts troubles met while expanding includes into LineOrigins::Problem values and prints them at
 * their source line. Functions that print as they build return the problem even when a static
 * SaidOnce keeps it from being printed again, so a later merge in the same process still gets it.
 * includeFailed and foundNowhere print nothing; sayProblem can do that for their result.
 * ExpandedFiles remembers by device and inode where a file was first expanded, which holds only if
 * noteEntry and noteInclude are called in the order of expansion.
 */
#include "merge/diagnostics.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "io/console.hpp"
#include "io/shown_bytes.hpp"
#include "io/path_parts.hpp"
#include "merge/merge.hpp"

namespace {

// What the once-only lines remember at most: a tree with more near misses
// than this has them named up to here.
constexpr size_t kRemembered = 65536;

constexpr std::string_view kExactForm = "only '#include \"PATH\"' at the start of a line is expanded";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// substr cuts the count down to what is there, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A line about a source: paths and path texts come from the sources, so no
// control byte of theirs reaches the terminal as it is.
void sayAtLine(const std::string& path, size_t line, const std::string& text) {
    printAtSourceLine(shownBytes(path), line, shownBytes(text));
}

// The zero byte keeps path and offset apart: without it, "a1" at 2 and "a" at 12 would both give
// "a12".
std::string placeKey(const File& file, size_t offset) {
    return file.getPath() + '\0' + std::to_string(offset);
}

// The line of a directive in a file the merge has let go: read again, since
// it is asked for only when there is something to say.
size_t lineNumberInFile(const std::string& path, size_t offset) {
    std::ifstream in(path, std::ios::binary);
    size_t line = 1;
    for (std::istreambuf_iterator<char> at(in), end; at != end && offset > 0; ++at, --offset) {
        line += *at == '\n' ? 1 : 0;
    }
    return line;
}

}  // namespace

// True for a quoted include that differs from the expanded form in its blanks or in what follows
// the path. The form that is expanded is ruled out first, since it would pass the tests below too.
// In '#include_next "a.h"' what follows "include" is "_next", not a quote, so it is no near miss.
bool isNearMissDirective(std::string_view line) {
    if (extractFilePathFromInclude(withoutCarriageReturn(line))) {
        return false;
    }
    std::string_view rest = skipBlanks(line);
    if (!startsWith(rest, "#")) {
        return false;
    }
    rest = skipBlanks(rest.substr(1));
    if (!startsWith(rest, "include")) {
        return false;
    }
    rest = skipBlanks(rest.substr(7));
    if (!startsWith(rest, "\"")) {
        return false;
    }
    // The search starts at 1 to pass the opening quote; a close at 1 means an empty path, which is
    // not reported.
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos || close == 1) {
        return false;
    }
    std::string_view after = rest.substr(close + 1);
    return isOnlyBlanksOrComment(withoutCarriageReturn(after));
}

bool isPragmaOnce(std::string_view line) {
    std::string_view rest = skipBlanks(line);
    if (!startsWith(rest, "#")) {
        return false;
    }
    rest = skipBlanks(rest.substr(1));
    if (!startsWith(rest, "pragma") || rest.size() == 6 || !isBlank(rest[6])) {
        return false;
    }
    rest = skipBlanks(rest.substr(6));
    if (!startsWith(rest, "once")) {
        return false;
    }
    return isOnlyBlanksOrComment(withoutCarriageReturn(rest.substr(4)));
}

size_t lineNumberAt(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    return static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n')) + 1;
}

void sayWhatTheEntryIs(const std::string& entryPath) {
    struct stat info {};
    if (::stat(entryPath.c_str(), &info) != 0) {
        // Kept at once, since building the message may allocate and change errno.
        const int error = errno;
        printError(entryPath +
                   (error == ENOENT ? std::string(" does not exist yet")
                                    : std::string(" cannot be opened: ") + std::strerror(error)) +
                   "; each request tries again");
    } else if (S_ISDIR(info.st_mode)) {
        printError(entryPath +
                   " is a folder, which reads as an empty file; each request tries again");
    } else if (::access(entryPath.c_str(), R_OK) != 0) {
        printError(entryPath + " cannot be opened: " + std::strerror(errno) +
                   "; each request tries again");
    }
}

namespace {

bool isRegularFile(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link to a regular file counts as one.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Where a missing include's path text does name a file: from a folder above
// the including file's, up to the entry's, as a compiler's -I root would
// find it. Empty when none does.
std::string foundAbove(const std::string& includingPath, std::string_view pathText,
                       std::string_view entryFolder) {
    std::string folder(splitAtLastSlash(includingPath).directory);
    const std::string entry(entryFolder);
    // The slash in the comparison keeps "/p/srcx" from passing as a folder inside "/p/src".
    const bool inside =
        folder == entry || folder.compare(0, entry.size() + 1, entry + "/") == 0;
    // For /p/a/b/c.h, entry folder /p and path text x.h, this tries /p/a/x.h and then /p/x.h. The
    // including file's own folder, /p/a/b, is not tried.
    while (inside && folder.size() > entry.size()) {
        folder = std::string(splitAtLastSlash(folder).directory);
        if (folder.size() < entry.size()) {
            break;
        }
        const std::string candidate = folder + "/" + std::string(pathText);
        if (isRegularFile(candidate)) {
            return candidate;
        }
    }
    // Used only for an including file outside the entry's folder; for one inside, the loop has
    // already tried the entry's folder where it lies above.
    const std::string candidate = entry + "/" + std::string(pathText);
    return !inside && isRegularFile(candidate) ? candidate : std::string();
}

}  // namespace

// Gives its text on the first call and an empty string from then on, so the advice appears in one
// note per ReadingHint. An empty `folder` means the entry's.
std::string ReadingHint::take(std::string_view folder) {
    if (given) {
        return {};
    }
    given = true;
    return "start with -I " + shownBytes(folder.empty() ? entryFolder : folder) +
           " to read includes as a compiler does";
}

// Counts the line from the including file's text, so it must run before that file's takeContent;
// the same holds for the other functions here that are given a line start and no line number. A
// null `hint` turns off the search for the file in other folders.
LineOrigins::Problem includeFailed(const File& including, size_t lineStart,
                                   std::string_view pathText, const SourceFailure& failure,
                                   std::string_view entryFolder, ReadingHint* hint) {
    const bool open = failure.step == SourceFailure::Step::Open;
    LineOrigins::Problem problem{open ? LineOrigins::ProblemKind::CannotOpen
                                      : LineOrigins::ProblemKind::CannotRead,
                                 -1,
                                 including.getPath(),
                                 lineNumberAt(including.text(), lineStart),
                                 std::string(open ? "cannot open" : "cannot read") + " \"" +
                                     std::string(pathText) + "\": " + failure.why,
                                 ""};
    if (open && hint != nullptr) {
        // The result is a folder, a slash and the path text, so cutting the last two off leaves
        // the folder to advise: /p/inc/a/b.h with a/b.h keeps 12 - 5 - 1 = 6 bytes, "/p/inc".
        const std::string found = foundAbove(including.getPath(), pathText, entryFolder);
        if (!found.empty()) {
            problem.note = found + " exists, but an include is looked up beside the file that "
                                   "includes it only";
            // The folder the path text is written from.
            const std::string start =
                hint->take(std::string_view(found).substr(0, found.size() - pathText.size() - 1));
            if (!start.empty()) {
                problem.note += "; " + start;
            }
        }
    }
    return problem;
}

void sayProblem(const LineOrigins::Problem& problem) {
    sayAtLine(problem.path, problem.line, problem.message);
    if (!problem.note.empty()) {
        sayAtLine(problem.path, problem.line, "note: " + problem.note);
    }
}

namespace {

// Said once per file and line for the life of the process, by the kind of
// problem (`said`, of its own for each).
LineOrigins::Problem saidOncePerLine(LineOrigins::Problem problem, SaidOnce* said,
                                     const File& file, size_t lineStart) {
    // The key holds the directive's offset, so two bad lines of one file are each said, while the
    // same line met in a later merge is not said again.
    if (said->first(placeKey(file, lineStart))) {
        sayProblem(problem);
    }
    return problem;
}

}  // namespace

// `hint` must not be null here, unlike in includeFailed. It is taken while the problem is built,
// so the advice is used up even if the line was said before and is not printed.
LineOrigins::Problem nearMiss(const File& file, size_t lineStart, size_t line,
                              std::string_view text, ReadingHint* hint) {
    LineOrigins::Problem problem{LineOrigins::ProblemKind::NearMiss, -1, file.getPath(), line,
                                 "warning: \"" + shownBytes(text) + "\" is copied as text; " +
                                     std::string(kExactForm),
                                 hint->take()};
    static SaidOnce said(kRemembered);
    return saidOncePerLine(std::move(problem), &said, file, lineStart);
}

LineOrigins::Problem unexpandedForm(const File& file, size_t lineStart, std::string_view text) {
    LineOrigins::Problem problem{LineOrigins::ProblemKind::NearMiss, -1, file.getPath(),
                                 lineNumberAt(file.text(), lineStart),
                                 "warning: \"" + shownBytes(withoutCarriageReturn(text)) +
                                     "\" is copied as text; only #include \"PATH\" and "
                                     "#include <PATH> are expanded",
                                 ""};
    static SaidOnce said(kRemembered);
    return saidOncePerLine(std::move(problem), &said, file, lineStart);
}

// Several places were tried, so there is no single failed open to take a reason from; ENOENT
// supplies the system's usual words for a missing file.
LineOrigins::Problem foundNowhere(const File& including, size_t lineStart,
                                  std::string_view pathText,
                                  const std::vector<std::string>& places) {
    std::string looked;
    for (const std::string& place : places) {
        looked += (looked.empty() ? "" : ", ") + place;
    }
    return {LineOrigins::ProblemKind::CannotOpen,
            -1,
            including.getPath(),
            lineNumberAt(including.text(), lineStart),
            "cannot open \"" + std::string(pathText) + "\": " + std::strerror(ENOENT),
            "looked for " + looked};
}

// `name` comes without its '#', which the message adds: "ifdef" reads as "#ifdef".
LineOrigins::Problem leftAsText(const File& including, size_t lineStart,
                                std::string_view pathText, std::string_view name,
                                const std::string& conditional) {
    LineOrigins::Problem problem{LineOrigins::ProblemKind::FoundNowhere, -1, including.getPath(),
                                 lineNumberAt(including.text(), lineStart),
                                 "warning: \"" + std::string(pathText) +
                                     "\" is found nowhere; left as text, since it is inside #" +
                                     std::string(name) + " at " + conditional,
                                 ""};
    static SaidOnce said(kRemembered);
    return saidOncePerLine(std::move(problem), &said, including, lineStart);
}

// Keyed by the include line and not by the cycle, so two lines that lead back to the same file are
// each reported.
LineOrigins::Problem includeCycle(const File& including, size_t lineStart,
                                  std::string_view pathText, const std::string& path) {
    LineOrigins::Problem problem{LineOrigins::ProblemKind::Cycle, -1, including.getPath(),
                                 lineNumberAt(including.text(), lineStart),
                                 "warning: \"" + std::string(pathText) + "\" is " + path +
                                     ", which is being expanded (an include cycle); dropped",
                                 ""};
    static SaidOnce said(kRemembered);
    return saidOncePerLine(std::move(problem), &said, including, lineStart);
}

LineOrigins::Problem carriageReturnInclude(const File& file, size_t line) {
    LineOrigins::Problem problem{LineOrigins::ProblemKind::CarriageReturn, -1, file.getPath(),
                                 line,
                                 "warning: include line ends in a carriage return and is copied "
                                 "as text (save the file with LF line ends)",
                                 ""};
    static SaidOnce said(kRemembered);
    // Keyed by the path alone: a file saved with CRLF ends can have this trouble at each of its
    // includes, and one printed warning covers them. The returned problem still carries its own
    // line.
    if (said.first(file.getPath())) {
        sayProblem(problem);
    }
    return problem;
}

// Finds the slot of a file in an open-addressed table, or the free slot where it belongs, which
// the caller then fills. Even a lookup may grow the table, so the reference is good only until the
// next call.
ExpandedFiles::Slot& ExpandedFiles::slotOf(uint64_t device, uint64_t inode) {
    // At most half full, so a search ends at a free slot soon.
    if (2 * (firsts.size() + 1) > slots.size()) {
        // Sizes go 64, 128, 256 and so on, staying powers of two as the mask below requires. With
        // 32 files noted, 2 * 33 exceeds 64 and the table doubles.
        std::vector<Slot> old(std::max<size_t>(64, 2 * slots.size()));
        old.swap(slots);
        for (const Slot& slot : old) {
            if (slot.first != kFree) {
                // Places depend on the mask, so each used slot is searched for anew. This inner
                // call cannot grow the table again, because `firsts` has not changed while the
                // slots have doubled.
                slotOf(slot.device, slot.inode) = slot;
            }
        }
    }
    const size_t mask = slots.size() - 1;
    for (size_t at = (inode * 0x9e3779b97f4a7c15ULL ^ device) & mask;; at = (at + 1) & mask) {
        Slot& slot = slots[at];
        // Both numbers are compared, since files on different devices can share an inode number.
        if (slot.first == kFree || (slot.device == device && slot.inode == inode)) {
            return slot;
        }
    }
}

// Returns true if the file was not known and is now recorded, false if an earlier expansion
// stands, which is left unchanged.
bool ExpandedFiles::noteFirst(const File& file, std::string_view includingPath,
                              size_t directiveStart) {
    Slot& slot = slotOf(file.getDevice(), file.getInode());
    if (slot.first != kFree) {
        return false;
    }
    // Paths are kept as offsets into `names`, since pointers would break when it grows. With
    // `names` empty, "a/x.h" included from "m.c" is stored as 0 and 5, then 5 and 3; the second
    // offset is known only after the first append.
    First first{names.size(), file.getPath().size(), 0, includingPath.size(), directiveStart};
    names.append(file.getPath());
    first.includingAt = names.size();
    names.append(includingPath);
    // The index is that of the record about to be pushed, so this must come before push_back. No
    // call to slotOf lies between, so `slot` still points into the table.
    slot = Slot{file.getDevice(), file.getInode(), firsts.size()};
    firsts.push_back(first);
    return true;
}

// The empty including path marks the entry file; noteInclude later words it as "the entry file"
// instead of a place.
void ExpandedFiles::noteEntry(const File& entry) { noteFirst(entry, {}, 0); }

std::optional<LineOrigins::Problem> ExpandedFiles::noteInclude(const File& including,
                                                               size_t lineStart,
                                                               std::string_view pathText,
                                                               const File& included,
                                                               ReadingHint* hint) {
    // Read through something with no inode of its own (a FIFO's is one):
    // nothing to tell apart.
    if (included.getInode() == 0) {
        return std::nullopt;
    }
    if (noteFirst(included, including.getPath(), lineStart)) {
        return std::nullopt;
    }
    const std::string_view text = included.text();
    auto hasPragmaOnce = [&](const std::vector<size_t>& starts) {
        return std::any_of(starts.begin(), starts.end(), [&](size_t start) {
            return isPragmaOnce(text.substr(start, text.find('\n', start) - start));
        });
    };
    const bool pragmaOnce =
        hasPragmaOnce(included.hashLineStarts()) || hasPragmaOnce(included.indentedHashLineStarts());
    if (!pragmaOnce) {
        return std::nullopt;
    }
    // The file is known by now, so this finds its used slot, and `first` is a valid index.
    const First& earlier = firsts[slotOf(included.getDevice(), included.getInode()).first];
    const std::string earlierPath(name(earlier.pathAt, earlier.pathSize));
    const std::string earlierIncluding(name(earlier.includingAt, earlier.includingSize));
    // The earlier directive's line is read again from its file, when it is
    // said or listed; past what a merge lists, the problem is only counted.
    static SaidOnce said(kRemembered);
    // Keyed by the file expanded twice, not by the include line, so further repeats of it are
    // returned but not printed.
    const bool sayIt = said.first(earlierPath);
    // The increment comes first in the condition, so each repeat is counted, printed or not. The
    // result decides whether the earlier file is worth reading again for a line number; otherwise
    // the place is named by path alone.
    const bool listed = ++described <= LineOrigins::kProblemsListed || sayIt;
    const std::string where =
        earlierIncluding.empty()
            ? std::string("the entry file")
            : "first expanded from " + earlierIncluding +
                  (listed ? ":" + std::to_string(lineNumberInFile(earlierIncluding,
                                                                  earlier.directiveStart))
                          : std::string());
    LineOrigins::Problem problem{
        LineOrigins::ProblemKind::ExpandedTwice, -1, including.getPath(),
        lineNumberAt(including.text(), lineStart),
        "warning: \"" + std::string(pathText) + "\" is " + earlierPath + " again (" + where +
            "); its #pragma once does not hold in one merged text: use one path text or an "
            "include guard",
        hint->take()};
    if (sayIt) {
        sayProblem(problem);
    }
    return problem;
}
