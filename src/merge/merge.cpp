#include "merge/merge.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
#include "merge/reached_files.hpp"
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
    const IncludeReading* reading;
    ReadingHint hint{entryFolder};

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
            recording->problem(nearMiss(file, lineStart, place.line, line, &recording->hint),
                               section);
        }
    }
}

// Said, when nobody records the merge, by whoever meets the failure; else by
// whoever answers with it.
[[noreturn]] void failInclude(LineOrigins::Problem problem, SourceFailure* failure,
                              int32_t section, Recording* recording) {
    if (recording->origins == nullptr) {
        sayProblem(problem);
    }
    recording->problem(std::move(problem), section);
    throw failure;
}

// The file at `includedPath`: from the readers when they read it, else read
// here. Throws the source failure as File does.
std::unique_ptr<File> readIncluded(const File& including, std::string includedPath,
                                   Recording* recording) {
    if (recording->ahead != nullptr) {
        if (std::unique_ptr<File> read = recording->ahead->take(includedPath, including)) {
            return read;
        }
    }
    const Folder* folder = including.getFolder();
    auto read = folder != nullptr ? std::make_unique<File>(std::move(includedPath), *folder)
                                  : std::make_unique<File>(std::move(includedPath));
    // Its first directive's file is the next one this walk needs: read
    // here, at once, rather than waited for; its later ones ahead.
    if (recording->ahead != nullptr) {
        recording->ahead->offer(*read, 1);
    }
    return read;
}

std::unique_ptr<File> openIncluded(const File& including, size_t lineStart,
                                   std::string_view pathText, std::string includedPath,
                                   int32_t section, Recording* recording) {
    try {
        return readIncluded(including, std::move(includedPath), recording);
    } catch (SourceFailure* failure) {
        failInclude(includeFailed(including, lineStart, pathText, *failure,
                                  recording->entryFolder, &recording->hint),
                    failure, section, recording);
    }
}

// One file of the chain of includes being expanded.
struct Level {
    std::unique_ptr<File> owned;  // empty for the caller's file
    const File* file = nullptr;
    size_t nextHashLine = 0;  // index into the file's '#' lines
    size_t runStart = 0;      // offset in its text
    int32_t section = 0;
    size_t directives = 0;    // directive lines passed
    std::optional<CommentTracker> comments;
};

// What the compiler reading keeps of each file of the chain besides: what
// makes a compiler read it once, the conditional blocks open at this point
// of it (their directives' offsets, the file-wide guard aside), and the
// innermost one on the chain that brought the file in, if any. Kept apart
// from Level, so that the exact reading's chain stays as small as it was.
struct Blocks {
    IncludeOnce once;
    std::vector<size_t> open;
    const File* outerFile = nullptr;
    size_t outerConditional = 0;

    bool inside() const { return !open.empty() || outerFile != nullptr; }
};

// A directive a walk is to act on: its line, and in the compiler reading the
// file it found there and how.
struct Directive {
    size_t lineStart = 0;
    size_t lineEnd = 0;
    std::string pathText;
    std::unique_ptr<File> found;  // the compiler reading's
    int32_t foundIn = -1;
    bool angle = false;
};

// The next exact directive of `level`'s file, into `directive` (one for the
// whole walk, so that its path's storage serves again); false past the last.
// The lines that a compiler would read as directives but the exact grammar
// does not are said on the way.
bool nextExactDirective(Level& level, Directive* directive, Recording* recording) {
    const std::string_view text = level.file->text();
    const std::vector<size_t>& hashLines = level.file->hashLineStarts();
    for (; level.nextHashLine < hashLines.size(); ++level.nextHashLine) {
        const size_t lineStart = hashLines[level.nextHashLine];
        // The text ends with a line feed, so every line has one.
        const size_t lineEnd = text.find('\n', lineStart);
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        if (std::optional<std::string> pathText = extractFilePathFromInclude(line)) {
            directive->lineStart = lineStart;
            directive->lineEnd = lineEnd;
            directive->pathText = std::move(*pathText);
            return true;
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
        recording->problem(carriageReturn ? carriageReturnInclude(*level.file, place.line)
                                          : nearMiss(*level.file, lineStart, place.line, line,
                                                     &recording->hint),
                           level.section);
    }
    return false;
}

// "FILE:LINE" of the innermost conditional block around `level`'s line, and
// the name of its directive.
std::pair<std::string, std::string_view> conditionalAround(const Level& level,
                                                           const Blocks& blocks) {
    const File& file = blocks.open.empty() ? *blocks.outerFile : *level.file;
    const size_t start = blocks.open.empty() ? blocks.outerConditional : blocks.open.back();
    return {file.getPath() + ":" + std::to_string(lineNumberAt(file.text(), start)),
            directiveNameOf(lineAt(file.text(), start))};
}

// Looks the include up as a compiler does, in order; the first place that
// has a file is taken. Nothing when it is found nowhere and stays text: an
// angle include (a system header), or a quoted one inside a conditional
// block. A quoted one found nowhere else fails the merge.
bool findInclude(const Level& level, const Blocks& blocks, CompilerInclude include,
                 Directive* directive, Recording* recording) {
    const std::vector<std::string> places =
        lookupPathsOf(*recording->reading, level.file->getPath(), include);
    const bool beside = !include.angle && include.path[0] != '/';
    for (size_t index = 0; index < places.size(); ++index) {
        try {
            directive->found = readIncluded(*level.file, places[index], recording);
            // -1 beside the including file (an absolute path counts so),
            // else the index of the folder.
            const auto at = static_cast<int32_t>(index);
            directive->foundIn = include.path[0] == '/' ? -1 : beside ? at - 1 : at;
            return true;
        } catch (SourceFailure* failure) {
            if (failure->step == SourceFailure::Step::Open &&
                (failure->error == ENOENT || failure->error == ENOTDIR)) {
                delete failure;
                continue;
            }
            failInclude(includeFailed(*level.file, directive->lineStart, include.path, *failure,
                                      recording->entryFolder, nullptr),
                        failure, level.section, recording);
        }
    }
    if (include.angle) {
        return false;
    }
    if (blocks.inside()) {
        const auto [place, name] = conditionalAround(level, blocks);
        recording->problem(
            leftAsText(*level.file, directive->lineStart, include.path, name, place),
            level.section);
        return false;
    }
    auto* failure = new SourceFailure(SourceFailure::Step::Open, places.front(),
                                      std::strerror(ENOENT));
    failure->error = ENOENT;
    failInclude(foundNowhere(*level.file, directive->lineStart, include.path, places), failure,
                level.section, recording);
}

// The next include of `level`'s file that a compiler would read, with the
// file it finds; conditional blocks are followed on the way.
bool nextCompilerDirective(Level& level, Blocks& blocks, Directive* directive,
                           Recording* recording) {
    const std::string_view text = level.file->text();
    const std::vector<size_t>& lines = level.file->directiveLineStarts();
    for (; level.nextHashLine < lines.size(); ++level.nextHashLine) {
        const size_t lineStart = lines[level.nextHashLine];
        const size_t lineEnd = text.find('\n', lineStart);
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        switch (conditionalStepOf(line)) {
            case ConditionalStep::Opens:
                if (lineStart != blocks.once.guardOpen) {
                    blocks.open.push_back(lineStart);
                }
                continue;
            case ConditionalStep::Closes:
                if (lineStart != blocks.once.guardClose && !blocks.open.empty()) {
                    blocks.open.pop_back();
                }
                continue;
            case ConditionalStep::Alternates:
                continue;
            case ConditionalStep::None:
                break;
        }
        const std::optional<CompilerInclude> include = compilerIncludeOf(line);
        if (!include) {
            if (isUnexpandedIncludeForm(line)) {
                recording->problem(unexpandedForm(*level.file, lineStart, line), level.section);
            }
            continue;
        }
        directive->lineStart = lineStart;
        directive->lineEnd = lineEnd;
        directive->pathText.assign(include->path);
        directive->angle = include->angle;
        if (findInclude(level, blocks, *include, directive, recording)) {
            return true;
        }
    }
    return false;
}

// The include chain is walked with an explicit stack instead of recursion, so
// the depth of nesting is bounded by memory, not by a thread's stack. Files
// are read and written in the same order as a depth-first recursion would.
// Only lines that begin with '#' can be directives; the runs of lines
// between directives go into the text as they lie in the file. The reading
// decides which lines are directives, where each is looked up, and which
// files are expanded again: in the exact reading the first directive for
// each path text, in the compiler reading as a compiler would.
void expandTree(MergedText* merged, const File& file, std::map<std::string, bool>* includedPaths,
                Recording* recording) {
    LineOrigins* const origins = recording->origins;
    const bool asCompiler = recording->reading->asCompiler();
    std::vector<Level> chain;
    std::vector<Blocks> blocks;  // the compiler reading's, beside `chain`
    // A file read ahead was made on a reader's thread, in its malloc arena:
    // freed here, each would wait on that arena's lock while the reader
    // allocates there. A helper frees them, a few hundred at a time.
    auto spent = std::make_shared<std::vector<std::unique_ptr<File>>>();
    auto release = [&](std::unique_ptr<File> done) {
        if (done->wasReadAhead()) {
            spent->push_back(std::move(done));
            if (spent->size() == kSpentFilesFreedTogether) {
                dropBeside(
                    std::exchange(spent, std::make_shared<std::vector<std::unique_ptr<File>>>()));
            }
        }
    };
    ExpandedFiles expanded;
    ReachedFiles reached;
    openSection(merged, file);
    const int32_t entrySection = origins ? origins->openSection(file.getPath(), -1, 0) : 0;
    chain.emplace_back();
    chain.back().file = &file;
    chain.back().section = entrySection;
    if (asCompiler) {
        blocks.emplace_back();
        reached.enterEntry(file, &blocks.back().once);
    } else {
        expanded.noteEntry(file);
        noteIndentedNearMisses(file, entrySection, recording);
    }

    Directive met;  // the directive each step acts on
    while (!chain.empty()) {
        Level& level = chain.back();
        const std::string_view text = level.file->text();
        const bool found = asCompiler
                               ? nextCompilerDirective(level, blocks.back(), &met, recording)
                               : nextExactDirective(level, &met, recording);
        if (!found) {
            appendRun(merged, *level.file, level.runStart, text.size());
            if (origins) {
                origins->addRun(level.section, text.size() - level.runStart, level.directives);
            }
            if (asCompiler) {
                reached.leave(*level.file);
                blocks.pop_back();
            }
            // What the merged text did not copy of it stays where it is.
            if (level.owned) {
                merged->keep(std::move(*level.owned).takeContent());
                release(std::move(level.owned));
            }
            chain.pop_back();
            continue;
        }
        const size_t lineStart = met.lineStart;
        appendRun(merged, *level.file, level.runStart, lineStart);
        if (origins) {
            origins->addRun(level.section, lineStart - level.runStart, level.directives);
        }
        ++level.directives;
        ++level.nextHashLine;
        level.runStart = met.lineEnd + 1;
        std::unique_ptr<File> included;
        IncludeOnce once;
        if (asCompiler) {
            included = std::move(met.found);
            const ReachedFiles::Verdict verdict =
                reached.reach(*included, blocks.back().inside(), &once);
            if (verdict != ReachedFiles::Verdict::Expand) {
                if (verdict == ReachedFiles::Verdict::Cycle) {
                    recording->problem(includeCycle(*level.file, lineStart, met.pathText,
                                                    included->getPath()),
                                       level.section);
                }
                release(std::move(included));
                continue;
            }
        } else {
            if (!includedPaths->emplace(met.pathText, true).second) {
                continue;
            }
            included = openIncluded(*level.file, lineStart, met.pathText,
                                    includedPathOf(level.file->getPath(), met.pathText),
                                    level.section, recording);
            if (auto twice =
                    expanded.noteInclude(*level.file, lineStart, met.pathText, *included,
                                         &recording->hint)) {
                recording->problem(std::move(*twice), level.section);
            }
        }
        openSection(merged, *included);
        const int32_t section =
            origins ? origins->openSection(included->getPath(), level.section, level.directives,
                                           met.foundIn, met.angle)
                    : 0;
        if (!asCompiler) {
            noteIndentedNearMisses(*included, section, recording);
        } else {
            const Blocks& around = blocks.back();
            Blocks inner;
            inner.once = once;
            if (around.inside()) {
                inner.outerFile = around.open.empty() ? around.outerFile : level.file;
                inner.outerConditional =
                    around.open.empty() ? around.outerConditional : around.open.back();
            }
            blocks.push_back(std::move(inner));
        }
        Level inner;
        inner.file = included.get();
        inner.section = section;
        inner.owned = std::move(included);
        chain.push_back(std::move(inner));
    }
    if (!spent->empty()) {
        dropBeside(std::move(spent));
    }
}

}  // namespace

void copyFileTo(MergedText* merged, const File& file, std::map<std::string, bool>* includedPaths) {
    static const IncludeReading exact;
    Recording recording{nullptr, splitAtLastSlash(file.getPath()).directory, nullptr, &exact};
    expandTree(merged, file, includedPaths, &recording);
}

MergedText mergedTextOf(const std::string& entryPath, LineOrigins* origins, bool readAhead,
                        const IncludeReading& reading) {
    MergedText merged;
    std::map<std::string, bool> includedPaths;
    const std::string_view entryFolder = splitAtLastSlash(entryPath).directory;
    const Folder folder(entryFolder);
    File entry(entryPath, folder);
    // Declared after the folder, which its readers open through, so that it
    // ends first.
    std::optional<ReadAhead> ahead;
    if (readAhead) {
        ahead.emplace(&folder, &reading);
        ahead->offer(entry, 1);
    }
    Recording recording{origins, entryFolder, ahead ? &*ahead : nullptr, &reading};
    expandTree(&merged, entry, &includedPaths, &recording);
    merged.keep(std::move(entry).takeContent());
    return merged;
}

MergedText merge(const std::string& entryPath, const IncludeReading& reading) {
    const uint64_t turn = sideFileTurn();
    MergedText merged = mergedTextOf(entryPath, nullptr, true, reading);
    // The text outlives the write, since this waits for it.
    std::shared_ptr<const MergedText> borrowed(&merged, [](const MergedText*) {});
    replaceSideFileSoon(std::move(borrowed), turn).wait();
    return merged;
}
