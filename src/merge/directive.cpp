/*
 * Recognises include and conditional directives one line at a time and builds the paths that
 * includes may open. Two readings run side by side: the exact one accepts a single spelling and
 * gives one path beside the including file, while the compiler one accepts blanks, angle brackets
 * and trailing comments and gives an ordered list of candidates. The reading passed in decides
 * which parser and which path builder walk a file's directives. Paths are put together from text
 * alone, so whether a candidate exists is left to the caller. No state is kept between calls.
 */
#include "merge/directive.hpp"

#include "io/path_parts.hpp"
#include "merge/File.hpp"
#include "merge/comment_tracker.hpp"

namespace {

constexpr std::string_view kDirectivePrefix = "#include \"";

}  // namespace

// Hand-written rather than std::regex: libstdc++'s matcher recurses once per
// byte and overflows the stack on long lines. This answers exactly as
// std::regex_match with "#include \"(.+)\"" does, for lines of any length.
std::optional<std::string> extractFilePathFromInclude(std::string_view line) {
    // The prefix is 10 bytes, so a match needs at least 12: one byte of path and the closing
    // quote. Without the length test, a line of just the prefix would pass the last-byte test on
    // its own opening quote, and the length computed below would wrap around.
    if (line.size() < kDirectivePrefix.size() + 2 || line.back() != '"' ||
        line.compare(0, kDirectivePrefix.size(), kDirectivePrefix) != 0) {
        return std::nullopt;
    }
    // Runs to the last quote of the line, as the greedy group does: `#include "a" "b"` yields `a"
    // "b`. compilerIncludeOf stops at the first closing quote instead and refuses that line.
    std::string_view pathText =
        line.substr(kDirectivePrefix.size(), line.size() - kDirectivePrefix.size() - 1);
    if (pathText.find_first_of("\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(pathText);
}

// A path text that begins with '/' is still joined to the directory here, unlike in lookupPathsOf.
std::string includedPathOf(std::string_view includingPath, std::string_view pathText) {
    const std::string_view directory = splitAtLastSlash(includingPath).directory;
    std::string path;
    path.reserve(directory.size() + 1 + pathText.size());
    path.append(directory).append("/").append(pathText);
    return path;
}

namespace {

// The first place each include of `file` is looked up in the compiler
// reading, from its `firstDirective`-th on.
std::vector<std::string> firstPlacesOf(const File& file, size_t firstDirective,
                                       const IncludeReading& reading) {
    std::vector<std::string> paths;
    const std::string_view text = file.text();
    size_t directive = 0;
    for (size_t lineStart : file.directiveLineStarts()) {
        const std::string_view line = text.substr(lineStart, text.find('\n', lineStart) - lineStart);
        if (std::optional<CompilerInclude> include = compilerIncludeOf(line)) {
            // Counts each line that parses as an include, skipped or not: with `firstDirective` 2,
            // includes 0 and 1 are passed over and the third is the first one looked up.
            if (directive++ < firstDirective) {
                continue;
            }
            std::vector<std::string> places = lookupPathsOf(reading, file.getPath(), *include);
            // An angle include has no place at all when the reading has no folders. It adds
            // nothing then, so positions in the result need not match directive numbers.
            if (!places.empty()) {
                paths.push_back(std::move(places.front()));
            }
        }
    }
    return paths;
}

}  // namespace

std::vector<std::string> pathsIncludedBy(const File& file, size_t firstDirective,
                                         const IncludeReading& reading) {
    // The readings differ in the lines they walk as well as in the parser, so a directive number
    // counted in one does not carry over to the other.
    if (reading.asCompiler()) {
        return firstPlacesOf(file, firstDirective, reading);
    }
    std::vector<std::string> paths;
    const std::string_view text = file.text();
    size_t directive = 0;
    for (size_t lineStart : file.hashLineStarts()) {
        // The text ends with a line feed, so every line has one.
        const std::string_view line = text.substr(lineStart, text.find('\n', lineStart) - lineStart);
        if (std::optional<std::string> pathText = extractFilePathFromInclude(line)) {
            if (directive++ >= firstDirective) {
                paths.push_back(includedPathOf(file.getPath(), *pathText));
            }
        }
    }
    return paths;
}

std::string_view withoutCarriageReturn(std::string_view line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

std::string_view skipBlanks(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    return text.substr(at);
}

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The rest of a line after its '#' and the blanks around it.
std::optional<std::string_view> afterHash(std::string_view line) {
    // A lone '#' gives an empty rest, which is distinct from nothing, the answer for a line that
    // is no directive.
    line = skipBlanks(line);
    if (!startsWith(line, "#")) {
        return std::nullopt;
    }
    return skipBlanks(line.substr(1));
}

}  // namespace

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

std::optional<CompilerInclude> compilerIncludeOf(std::string_view line) {
    std::optional<std::string_view> rest = afterHash(withoutCarriageReturn(line));
    // "include" is 7 bytes long, and the byte after it must not continue the name, or a longer
    // word would be taken for it. No blank is needed before the path.
    if (!rest || !startsWith(*rest, "include") ||
        (rest->size() > 7 && isIdentifierByte((*rest)[7]))) {
        return std::nullopt;
    }
    std::string_view path = skipBlanks(rest->substr(7));
    if (path.empty() || (path[0] != '"' && path[0] != '<')) {
        return std::nullopt;
    }
    const bool angle = path[0] == '<';
    const size_t close = path.find(angle ? '>' : '"', 1);
    // A `close` of 1 means an empty path. For `<a.h> // x`, `close` is 4, the path is the 3 bytes
    // from 1, and the rest is only a comment.
    if (close == std::string_view::npos || close == 1 ||
        !isOnlyBlanksOrComment(path.substr(close + 1))) {
        return std::nullopt;
    }
    const std::string_view inside = path.substr(1, close - 1);
    // As in the exact grammar: a path never holds a line end.
    if (inside.find_first_of("\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    // The path is a view into the caller's line, so it must not outlive that text.
    return CompilerInclude{inside, angle};
}

bool isUnexpandedIncludeForm(std::string_view line) {
    std::optional<std::string_view> rest = afterHash(line);
    if (!rest) {
        return false;
    }
    // Tested before the plain `include` below, whose check of the next byte would turn
    // `include_next` away.
    if (startsWith(*rest, "include_next") || startsWith(*rest, "import")) {
        return true;
    }
    if (!startsWith(*rest, "include") || (rest->size() > 7 && isIdentifierByte((*rest)[7]))) {
        return false;
    }
    // A macro's name where the path would be.
    const std::string_view after = skipBlanks(rest->substr(7));
    return !after.empty() && isIdentifierByte(after[0]);
}

std::string_view directiveNameOf(std::string_view line) {
    std::optional<std::string_view> rest = afterHash(line);
    if (!rest) {
        return {};
    }
    size_t end = 0;
    while (end < rest->size() && isIdentifierByte((*rest)[end])) {
        ++end;
    }
    // Empty both for a line without a leading '#' and for a '#' with no name after it;
    // conditionalStepOf answers None for either.
    return rest->substr(0, end);
}

ConditionalStep conditionalStepOf(std::string_view line) {
    const std::string_view name = directiveNameOf(line);
    if (name == "if" || name == "ifdef" || name == "ifndef") {
        return ConditionalStep::Opens;
    }
    // These stay within the block already open, so a caller tracking depth changes it only on
    // Opens and Closes.
    if (name == "else" || name == "elif" || name == "elifdef" || name == "elifndef") {
        return ConditionalStep::Alternates;
    }
    if (name == "endif") {
        return ConditionalStep::Closes;
    }
    return ConditionalStep::None;
}

std::vector<std::string> lookupPathsOf(const IncludeReading& reading,
                                       std::string_view includingPath, CompilerInclude include) {
    std::vector<std::string> places;
    // An absolute path has just this one candidate, whether quoted or in angle brackets.
    if (!include.path.empty() && include.path[0] == '/') {
        places.emplace_back(include.path);
        return places;
    }
    places.reserve(reading.includeDirs.size() + 1);
    if (!include.angle) {
        places.push_back(includedPathOf(includingPath, include.path));
    }
    // Folder order is lookup order, and firstPlacesOf takes the front entry, so the place beside
    // the including file has to be added before these.
    for (const std::string& folder : reading.includeDirs) {
        std::string place;
        place.reserve(folder.size() + 1 + include.path.size());
        place.append(folder).append("/").append(include.path);
        places.push_back(std::move(place));
    }
    return places;
}
