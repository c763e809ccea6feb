#include "merge/merge.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "io/console.hpp"
#include "io/helper_pool.hpp"
#include "io/path_parts.hpp"
#include "merge/comment_tracker.hpp"
#include "merge/diagnostics.hpp"
#include "merge/line_origins.hpp"
#include "merge/read_ahead.hpp"
#include "merge/side_file.hpp"

namespace {

constexpr std::string_view kBannerOpen = "/** vantrel -> ";
constexpr std::string_view kBannerClose = " **/\n\n";
// How many of the files read ahead that the walk is through with go to a
// helper at a time, to be freed there.
constexpr size_t kSpentFilesFreedTogether = 256;

void openSection(MergedText* merged, const File& file) {
    merged->appendCopy({kBannerOpen, splitAtLastSlash(file.getPath()).name, kBannerClose});
}

// Bytes [first, last) of a File's text are whole lines, so one piece. A
// file read ahead stays where it was read: its buffer is already made, on
// another thread, and copying its runs would cost this one the time the
// read saved it.
void appendRun(MergedText* merged, const File& file, size_t first, size_t last) {
    const std::string_view run = file.text().substr(first, last - first);
    const MergedText::Utf8 utf8 =
        file.isValidUtf8() ? MergedText::Utf8::Valid : MergedText::Utf8::Unchecked;
    if (file.wasReadAhead()) {
        merged->appendInPlace(run, utf8);
    } else {
        merged->appendRun(run, utf8, file.text().size());
    }
}

// A line that would be an include directive but for a carriage return at its
// end (a file saved with CRLF line ends) is copied as it is, which leaves the
// merged text depending on that file.
bool isCarriageReturnInclude(std::string_view line) {
    return !line.empty() && line.back() == '\r' &&
           extractFilePathFromInclude(line.substr(0, line.size() - 1)).has_value();
}

std::string_view lineAt(std::string_view text, size_t lineStart) {
    return text.substr(lineStart, text.find('\n', lineStart) - lineStart);
}

// What one walk of the tree records beside its text: the sections and
// runs of the text, and the problems; nothing when nobody asked.
struct Recording {
    LineOrigins* origins;  // may be null
    std::string_view entryFolder;
    ReadAhead* ahead;      // may be null

    void problem(LineOrigins::Problem problem, int32_t section) {
        if (origins != nullptr) {
            problem.section = section;
            origins->addProblem(std::move(problem));
        }
    }
};

// Indented lines are never directives, but may be near misses.
void noteIndentedNearMisses(const File& file, int32_t section, Recording* recording) {
    std::optional<CommentTracker> comments;
    for (size_t lineStart : file.indentedHashLineStarts()) {
        std::string_view line = lineAt(file.text(), lineStart);
        if (!isNearMissDirective(line)) {
            continue;
        }
        if (!comments) {
            comments.emplace(file.text());
        }
        const CommentTracker::Place place = comments->at(lineStart);
        if (!place.inComment) {
            recording->problem(nearMiss(file, lineStart, place.line, line), section);
        }
    }
}

std::unique_ptr<File> openIncluded(const File& including, size_t lineStart,
                                   std::string_view pathText, std::string includedPath,
                                   int32_t section, Recording* recording) {
    if (recording->ahead != nullptr) {
        if (std::unique_ptr<File> read = recording->ahead->take(includedPath, including)) {
            return read;
        }
    }
    try {
        const Folder* folder = including.getFolder();
        auto read = folder != nullptr ? std::make_unique<File>(std::move(includedPath), *folder)
                                      : std::make_unique<File>(std::move(includedPath));
        // Its first directive's file is the next one this walk needs: read
        // here, at once, rather than waited for; its later ones ahead.
        if (recording->ahead != nullptr) {
            recording->ahead->offer(*read, 1);
        }
        return read;
    } catch (SourceFailure* failure) {
        LineOrigins::Problem problem =
            includeFailed(including, lineStart, pathText, *failure, recording->entryFolder);
        // Said by whoever answers with the failure, when there is a record
        // to hand it over in.
        if (recording->origins == nullptr) {
            sayProblem(problem);
        }
        recording->problem(std::move(problem), section);
        throw;
    }
}

// The include chain is walked with an explicit stack instead of recursion, so
// the depth of nesting is bounded by memory, not by a thread's stack. Files
// are read and written in the same order as a depth-first recursion would.
// Only lines that begin with '#' can be directives; the runs of lines
// between directives go into the text as they lie in the file.
void expandTree(MergedText* merged, const File& file, std::map<std::string, bool>* includedPaths,
                Recording* recording) {
    LineOrigins* const origins = recording->origins;
    struct Level {
        std::unique_ptr<File> owned;  // empty for the caller's file
        const File* file;
        size_t nextHashLine;  // index into the file's '#' lines
        size_t runStart;      // offset in its text
        int32_t section;
        size_t directives;    // directive lines passed
        std::optional<CommentTracker> comments;
    };
    std::vector<Level> chain;
    // A file read ahead was made on a reader's thread, in its malloc arena:
    // freed here, each would wait on that arena's lock while the reader
    // allocates there. A helper frees them, a few hundred at a time.
    auto spent = std::make_shared<std::vector<std::unique_ptr<File>>>();
    ExpandedFiles expanded;
    expanded.noteEntry(file);
    openSection(merged, file);
    const int32_t entrySection = origins ? origins->openSection(file.getPath(), -1, 0) : 0;
    noteIndentedNearMisses(file, entrySection, recording);
    chain.push_back({nullptr, &file, 0, 0, entrySection, 0, std::nullopt});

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
            const bool carriageReturn = isCarriageReturnInclude(line);
            if (!carriageReturn && !isNearMissDirective(line)) {
                continue;
            }
            // A line inside a block comment is no directive to a compiler
            // either: nothing to say.
            if (!level.comments) {
                level.comments.emplace(text);
            }
            const CommentTracker::Place place = level.comments->at(lineStart);
            if (place.inComment) {
                continue;
            }
            recording->problem(carriageReturn
                                   ? carriageReturnInclude(*level.file, place.line)
                                   : nearMiss(*level.file, lineStart, place.line, line),
                               level.section);
        }
        if (!pathText) {
            appendRun(merged, *level.file, level.runStart, text.size());
            if (origins) {
                origins->addRun(level.section, text.size() - level.runStart, level.directives);
            }
            // What the merged text did not copy of it stays where it is.
            if (level.owned) {
                merged->keep(std::move(*level.owned).takeContent());
                if (level.owned->wasReadAhead()) {
                    spent->push_back(std::move(level.owned));
                    if (spent->size() == kSpentFilesFreedTogether) {
                        dropBeside(std::exchange(
                            spent, std::make_shared<std::vector<std::unique_ptr<File>>>()));
                    }
                }
            }
            chain.pop_back();
            continue;
        }
        appendRun(merged, *level.file, level.runStart, lineStart);
        if (origins) {
            origins->addRun(level.section, lineStart - level.runStart, level.directives);
        }
        ++level.directives;
        ++level.nextHashLine;
        level.runStart = lineEnd + 1;
        if (!includedPaths->emplace(*pathText, true).second) {
            continue;
        }
        auto included = openIncluded(*level.file, lineStart, *pathText,
                                     includedPathOf(level.file->getPath(), *pathText),
                                     level.section, recording);
        if (auto twice = expanded.noteInclude(*level.file, lineStart, *pathText, *included)) {
            recording->problem(std::move(*twice), level.section);
        }
        openSection(merged, *included);
        const int32_t section =
            origins ? origins->openSection(included->getPath(), level.section, level.directives)
                    : 0;
        noteIndentedNearMisses(*included, section, recording);
        const File* includedFile = included.get();
        chain.push_back({std::move(included), includedFile, 0, 0, section, 0, std::nullopt});
    }
    if (!spent->empty()) {
        dropBeside(std::move(spent));
    }
}

}  // namespace

void copyFileTo(MergedText* merged, const File& file, std::map<std::string, bool>* includedPaths) {
    Recording recording{nullptr, splitAtLastSlash(file.getPath()).directory, nullptr};
    expandTree(merged, file, includedPaths, &recording);
}

MergedText mergedTextOf(const std::string& entryPath, LineOrigins* origins, bool readAhead) {
    MergedText merged;
    std::map<std::string, bool> includedPaths;
    const std::string_view entryFolder = splitAtLastSlash(entryPath).directory;
    const Folder folder(entryFolder);
    File entry(entryPath, folder);
    // Declared after the folder, which its readers open through, so that it
    // ends first.
    std::optional<ReadAhead> ahead;
    if (readAhead) {
        ahead.emplace(&folder);
        ahead->offer(entry, 1);
    }
    Recording recording{origins, entryFolder, ahead ? &*ahead : nullptr};
    expandTree(&merged, entry, &includedPaths, &recording);
    merged.keep(std::move(entry).takeContent());
    return merged;
}

MergedText merge(const std::string& entryPath) {
    const uint64_t turn = sideFileTurn();
    MergedText merged = mergedTextOf(entryPath);
    // The text outlives the write, since this waits for it.
    std::shared_ptr<const MergedText> borrowed(&merged, [](const MergedText*) {});
    replaceSideFileSoon(std::move(borrowed), turn).wait();
    return merged;
}
