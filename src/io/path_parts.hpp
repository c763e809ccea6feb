#pragma once

#include <string_view>

// A path cut at its last slash, and at nothing else: repeated slashes and the
// components . and .. stay as they are, and the file system is not asked.
struct PathParts {
    // Before the last slash: "." when there is no slash, empty when the only
    // one is the first byte ("/a.h").
    std::string_view directory;
    // After the last slash, the whole path when there is none.
    std::string_view name;
};

inline PathParts splitAtLastSlash(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {".", path};
    }
    return {path.substr(0, slash), path.substr(slash + 1)};
}
