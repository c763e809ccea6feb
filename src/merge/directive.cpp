#include "merge/directive.hpp"

#include "io/path_parts.hpp"
#include "merge/File.hpp"

namespace {

constexpr std::string_view kDirectivePrefix = "#include \"";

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

std::string includedPathOf(std::string_view includingPath, std::string_view pathText) {
    const std::string_view directory = splitAtLastSlash(includingPath).directory;
    std::string path;
    path.reserve(directory.size() + 1 + pathText.size());
    path.append(directory).append("/").append(pathText);
    return path;
}

std::vector<std::string> pathsIncludedBy(const File& file, size_t firstDirective) {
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
