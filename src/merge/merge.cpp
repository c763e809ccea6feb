#include "merge.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::string_view kDirectivePrefix = "#include \"";
constexpr std::string_view kBannerOpen = "/** vantrel -> ";
constexpr std::string_view kBannerClose = " **/\n\n";
constexpr const char* kSideFile = "merge.cpp";

void appendBanner(std::string* merged, const File& file) {
    merged->append(kBannerOpen);
    merged->append(file.getName());
    merged->append(kBannerClose);
}

// Lines [first, last) of a File sit back to back in its content, each with its
// line feed, so the whole run is one contiguous copy.
void appendLines(std::string* merged, const std::vector<std::string_view>& lines,
                 size_t first, size_t last) {
    if (first == last) {
        return;
    }
    const char* begin = lines[first].data();
    const char* end = lines[last - 1].data() + lines[last - 1].size() + 1;
    merged->append(begin, static_cast<size_t>(end - begin));
}

// Every merge rewrites the same side file; one writer at a time keeps each
// write whole, so the file always ends up holding one complete merged text.
std::mutex sideFileMutex;

void writeSideFile(const std::string& merged) {
    std::lock_guard<std::mutex> lock(sideFileMutex);
    int fd = ::open(kSideFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    const char* cursor = merged.data();
    size_t left = merged.size();
    while (left > 0) {
        ssize_t written = ::write(fd, cursor, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        cursor += written;
        left -= static_cast<size_t>(written);
    }
    ::close(fd);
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
    std::string_view pathText = line.substr(kDirectivePrefix.size(),
                                            line.size() - kDirectivePrefix.size() - 1);
    if (pathText.find_first_of("\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(pathText);
}

// The include chain is walked with an explicit stack instead of recursion, so
// the depth of nesting is bounded by memory, not by a thread's stack. Files
// are read and written in the same order as a depth-first recursion would.
void copyFileTo(std::string* merged, const File& file,
                std::map<std::string, bool>* includedPaths) {
    struct Level {
        std::unique_ptr<File> owned;  // empty for the caller's file
        const File* file;
        size_t nextLine;
    };
    std::vector<Level> chain;
    appendBanner(merged, file);
    chain.push_back({nullptr, &file, 0});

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
        }
        appendLines(merged, lines, runStart, index);
        if (!pathText) {
            chain.pop_back();
            continue;
        }
        level.nextLine = index + 1;
        if (!includedPaths->emplace(*pathText, true).second) {
            continue;
        }
        auto included = std::make_unique<File>(level.file->getDirectoryPath() + "/" + *pathText);
        appendBanner(merged, *included);
        const File* includedFile = included.get();
        chain.push_back({std::move(included), includedFile, 0});
    }
}

std::string merge(const std::string& entryPath) {
    std::string merged;
    std::map<std::string, bool> includedPaths;
    File entry(entryPath);
    copyFileTo(&merged, entry, &includedPaths);
    writeSideFile(merged);
    return merged;
}
