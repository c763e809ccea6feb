#include "merge/merge.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "io/console.hpp"
#include "io/path_parts.hpp"
#include "merge/side_file.hpp"

namespace {

constexpr std::string_view kDirectivePrefix = "#include \"";
constexpr std::string_view kBannerOpen = "/** vantrel -> ";
constexpr std::string_view kBannerClose = " **/\n\n";

void openSection(MergedText* merged, const File& file) {
    merged->appendCopy({kBannerOpen, splitAtLastSlash(file.getPath()).name, kBannerClose});
}

// Bytes [first, last) of a File's text are whole lines, so one piece.
void appendRun(MergedText* merged, const File& file, size_t first, size_t last) {
    merged->appendRun(file.text().substr(first, last - first),
                      file.isValidUtf8() ? MergedText::Utf8::Valid : MergedText::Utf8::Unchecked,
                      file.text().size());
}

// A line that would be an include directive but for a carriage return at its
// end (a file saved with CRLF line ends) is copied as it is, which leaves the
// merged text depending on that file. Said once per file for the life of the
// process, so a tree fetched again and again does not repeat it.
bool isCarriageReturnInclude(std::string_view line) {
    return line.size() > kDirectivePrefix.size() + 2 && line.back() == '\r' &&
           extractFilePathFromInclude(line.substr(0, line.size() - 1)).has_value();
}

void sayCarriageReturnInclude(const File& file, size_t lineStart) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!said.insert(file.getPath()).second) {
            return;
        }
    }
    std::string_view before = file.text().substr(0, lineStart);
    const size_t lineNumber = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    printError(file.getPath() + ":" + std::to_string(lineNumber) +
               ": include line ends in a carriage return and is copied as it is (save the file "
               "with LF line ends)");
}

}  // namespace

// Hand-written rather than std::regex: libstdc++'s matcher recurses once per
// byte and overflows the stack on long lines. This answers exactly as
// std::regex_match with "#include \"(.+)\"" does, for lines of any length.
std::optional<std::string> extractFilePathFromInclude(std::string_view line) {
    if (line.size() < kDirectivePrefix.size() + 2 || line.back() != '"' ||
        line.compare(0, kDirectivePrefix.size(), kDirectivePrefix) != 0) {
        return std::nullopt;
    }
    std::string_view pathText =
        line.substr(kDirectivePrefix.size(), line.size() - kDirectivePrefix.size() - 1);
    if (pathText.find_first_of("\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(pathText);
}

// The include chain is walked with an explicit stack instead of recursion, so
// the depth of nesting is bounded by memory, not by a thread's stack. Files
// are read and written in the same order as a depth-first recursion would.
// Only lines that begin with '#' can be directives; the runs of lines
// between directives go into the text as they lie in the file.
void copyFileTo(MergedText* merged, const File& file, std::map<std::string, bool>* includedPaths) {
    struct Level {
        std::unique_ptr<File> owned;  // empty for the caller's file
        const File* file;
        size_t nextHashLine;  // index into the file's '#' lines
        size_t runStart;      // offset in its text
        bool carriageReturnSaid;
    };
    std::vector<Level> chain;
    openSection(merged, file);
    chain.push_back({nullptr, &file, 0, 0, false});

    while (!chain.empty()) {
        Level& level = chain.back();
        const std::string_view text = level.file->text();
        const std::vector<size_t>& hashLines = level.file->hashLineStarts();
        std::optional<std::string> pathText;
        size_t lineStart = text.size();
        size_t lineEnd = text.size();
        for (; level.nextHashLine < hashLines.size(); ++level.nextHashLine) {
            lineStart = hashLines[level.nextHashLine];
            // The text ends with a line feed, so every line has one.
            lineEnd = text.find('\n', lineStart);
            std::string_view line = text.substr(lineStart, lineEnd - lineStart);
            pathText = extractFilePathFromInclude(line);
            if (pathText) {
                break;
            }
            if (!level.carriageReturnSaid && isCarriageReturnInclude(line)) {
                level.carriageReturnSaid = true;
                sayCarriageReturnInclude(*level.file, lineStart);
            }
        }
        if (!pathText) {
            appendRun(merged, *level.file, level.runStart, text.size());
            // What the merged text did not copy of it stays where it is.
            if (level.owned) {
                merged->keep(std::move(*level.owned).takeContent());
            }
            chain.pop_back();
            continue;
        }
        appendRun(merged, *level.file, level.runStart, lineStart);
        ++level.nextHashLine;
        level.runStart = lineEnd + 1;
        if (!includedPaths->emplace(*pathText, true).second) {
            continue;
        }
        const std::string_view directory = splitAtLastSlash(level.file->getPath()).directory;
        std::string includedPath;
        includedPath.reserve(directory.size() + 1 + pathText->size());
        includedPath.append(directory).append("/").append(*pathText);
        const Folder* folder = level.file->getFolder();
        auto included = folder != nullptr ? std::make_unique<File>(std::move(includedPath), *folder)
                                          : std::make_unique<File>(std::move(includedPath));
        openSection(merged, *included);
        const File* includedFile = included.get();
        chain.push_back({std::move(included), includedFile, 0, 0, false});
    }
}

MergedText mergedTextOf(const std::string& entryPath) {
    MergedText merged;
    std::map<std::string, bool> includedPaths;
    const Folder folder(splitAtLastSlash(entryPath).directory);
    File entry(entryPath, folder);
    copyFileTo(&merged, entry, &includedPaths);
    merged.keep(std::move(entry).takeContent());
    return merged;
}

MergedText merge(const std::string& entryPath) {
    const uint64_t turn = sideFileTurn();
    MergedText merged = mergedTextOf(entryPath);
    replaceSideFile(merged, turn);
    return merged;
}
