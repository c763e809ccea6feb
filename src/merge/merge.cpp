#include "merge/merge.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "io/console.hpp"
#include "merge/side_file.hpp"

namespace {

constexpr std::string_view kDirectivePrefix = "#include \"";
constexpr std::string_view kBannerOpen = "/** vantrel -> ";
constexpr std::string_view kBannerClose = " **/\n\n";

void openSection(MergedText* merged, const File& file) {
    std::string banner;
    std::string name = file.getName();
    banner.reserve(kBannerOpen.size() + name.size() + kBannerClose.size());
    banner.append(kBannerOpen).append(name).append(kBannerClose);
    merged->appendCopy(std::move(banner));
}

// Lines [first, last) of a File sit back to back in its content, each with its
// line feed, so the whole run is one piece of it.
void appendLines(MergedText* merged, const std::vector<std::string_view>& lines, size_t first,
                 size_t last) {
    if (first == last) {
        return;
    }
    const char* begin = lines[first].data();
    const char* end = lines[last - 1].data() + lines[last - 1].size() + 1;
    merged->appendInPlace(std::string_view(begin, static_cast<size_t>(end - begin)));
}

// A line that would be an include directive but for a carriage return at its
// end (a file saved with CRLF line ends) is copied as it is, which leaves the
// merged text depending on that file. Said once per file for the life of the
// process, so a tree fetched again and again does not repeat it.
bool isCarriageReturnInclude(std::string_view line) {
    return line.size() > kDirectivePrefix.size() + 2 && line.back() == '\r' &&
           extractFilePathFromInclude(line.substr(0, line.size() - 1)).has_value();
}

void sayCarriageReturnInclude(const File& file, size_t lineIndex) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!said.insert(file.getPath()).second) {
            return;
        }
    }
    printError(file.getPath() + ":" + std::to_string(lineIndex + 1) +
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
void copyFileTo(MergedText* merged, const File& file, std::map<std::string, bool>* includedPaths) {
    struct Level {
        std::unique_ptr<File> owned;  // empty for the caller's file
        const File* file;
        size_t nextLine;
        bool carriageReturnSaid;
    };
    std::vector<Level> chain;
    openSection(merged, file);
    chain.push_back({nullptr, &file, 0, false});

    while (!chain.empty()) {
        Level& level = chain.back();
        const auto& lines = level.file->getLines();
        size_t runStart = level.nextLine;
        size_t index = runStart;
        std::optional<std::string> pathText;
        for (; index < lines.size(); ++index) {
            pathText = extractFilePathFromInclude(lines[index]);
            if (pathText) {
                break;
            }
            if (!level.carriageReturnSaid && isCarriageReturnInclude(lines[index])) {
                level.carriageReturnSaid = true;
                sayCarriageReturnInclude(*level.file, index);
            }
        }
        appendLines(merged, lines, runStart, index);
        if (!pathText) {
            // Its text stays, as pieces of the merged text; its lines go.
            if (level.owned) {
                merged->keep(std::move(*level.owned).takeContent());
            }
            chain.pop_back();
            continue;
        }
        level.nextLine = index + 1;
        if (!includedPaths->emplace(*pathText, true).second) {
            continue;
        }
        auto included = std::make_unique<File>(level.file->getDirectoryPath() + "/" + *pathText);
        openSection(merged, *included);
        const File* includedFile = included.get();
        chain.push_back({std::move(included), includedFile, 0, false});
    }
}

MergedText merge(const std::string& entryPath) {
    MergedText merged;
    std::map<std::string, bool> includedPaths;
    File entry(entryPath);
    copyFileTo(&merged, entry, &includedPaths);
    merged.keep(std::move(entry).takeContent());
    replaceSideFile(merged);
    return merged;
}
