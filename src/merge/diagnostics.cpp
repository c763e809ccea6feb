#include "merge/diagnostics.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "io/console.hpp"
#include "io/shown_bytes.hpp"
#include "merge/merge.hpp"

namespace {

// What the once-only lines remember at most: a tree with more near misses
// than this has them named up to here.
constexpr size_t kRemembered = 65536;

constexpr std::string_view kExactForm = "only '#include \"PATH\"' at the start of a line is expanded";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    return text.substr(at);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Blanks, then a comment or nothing: what a compiler passes over after a
// directive.
bool isOnlyBlanksOrComment(std::string_view rest) {
    rest = skipBlanks(rest);
    if (rest.empty() || startsWith(rest, "//")) {
        return true;
    }
    if (startsWith(rest, "/*")) {
        const size_t close = rest.find("*/", 2);
        return close != std::string_view::npos && isOnlyBlanksOrComment(rest.substr(close + 2));
    }
    return false;
}

// The line as the exact grammar sees it, a carriage return at its end aside.
std::string_view withoutCarriageReturn(std::string_view line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// A line about a source: paths and path texts come from the sources, so no
// control byte of theirs reaches the terminal as it is.
void sayAtLine(const std::string& path, size_t line, const std::string& text) {
    printAtSourceLine(shownBytes(path), line, shownBytes(text));
}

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

void sayIncludeFailed(const File& including, size_t lineStart, std::string_view pathText,
                      const SourceFailure& failure) {
    const char* verb = failure.step == SourceFailure::Step::Open ? "cannot open" : "cannot read";
    sayAtLine(including.getPath(), lineNumberAt(including.text(), lineStart),
                      std::string(verb) + " \"" + std::string(pathText) + "\": " + failure.why);
}

void sayNearMiss(const File& file, size_t lineStart, std::string_view line) {
    static SaidOnce said(kRemembered);
    if (!said.first(placeKey(file, lineStart))) {
        return;
    }
    sayAtLine(file.getPath(), lineNumberAt(file.text(), lineStart),
                      "warning: \"" + shownBytes(line) + "\" is copied as text; " +
                          std::string(kExactForm));
}

void sayCarriageReturnInclude(const File& file, size_t lineStart) {
    static SaidOnce said(kRemembered);
    if (!said.first(file.getPath())) {
        return;
    }
    sayAtLine(file.getPath(), lineNumberAt(file.text(), lineStart),
                      "warning: include line ends in a carriage return and is copied as text "
                      "(save the file with LF line ends)");
}

void ExpandedFiles::noteEntry(const File& entry) {
    first.emplace(Key{entry.getDevice(), entry.getInode()}, First{entry.getPath(), "", 0});
}

void ExpandedFiles::noteInclude(const File& including, size_t lineStart,
                                std::string_view pathText, const File& included) {
    // Read through something with no inode of its own (a FIFO's is one):
    // nothing to tell apart.
    if (included.getInode() == 0) {
        return;
    }
    auto [found, isNew] = first.try_emplace(Key{included.getDevice(), included.getInode()},
                                            First{included.getPath(), including.getPath(),
                                                  lineStart});
    if (isNew) {
        return;
    }
    const std::string_view text = included.text();
    auto hasPragmaOnce = [&](const std::vector<size_t>& starts) {
        return std::any_of(starts.begin(), starts.end(), [&](size_t start) {
            return isPragmaOnce(text.substr(start, text.find('\n', start) - start));
        });
    };
    const bool pragmaOnce =
        hasPragmaOnce(included.hashLineStarts()) || hasPragmaOnce(included.indentedHashLineStarts());
    static SaidOnce said(kRemembered);
    if (!pragmaOnce || !said.first(found->second.path)) {
        return;
    }
    const First& earlier = found->second;
    const std::string where =
        earlier.includingPath.empty()
            ? std::string("the entry file")
            : "first expanded from " + earlier.includingPath + ":" +
                  std::to_string(lineNumberInFile(earlier.includingPath, earlier.directiveStart));
    sayAtLine(including.getPath(), lineNumberAt(including.text(), lineStart),
                      "warning: \"" + std::string(pathText) + "\" is " + earlier.path + " again (" +
                          where +
                          "); its #pragma once does not hold in one merged text: use one path "
                          "text or an include guard");
}
