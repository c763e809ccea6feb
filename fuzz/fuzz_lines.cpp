// File's line splitting against the plain model it replaces: std::getline
// with the line feed as delimiter, each line followed by one line feed in the
// content. Also the lines it notes as beginning with '#', and its UTF-8
// verdict against the checker run over the whole content.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "io/utf8.hpp"
#include "merge/File.hpp"

// In the working directory, and removed when the fuzzer ends.
const std::string& inputPath() {
    static const std::string path = [] {
        std::string name = "merger-fuzz-lines-" + std::to_string(::getpid());
        std::atexit([] { std::remove(inputPath().c_str()); });
        return name;
    }();
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = inputPath();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) {
            return 0;
        }
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }

    std::vector<std::string> lines;
    std::vector<size_t> hashLines;
    std::string content;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '#') {
            hashLines.push_back(content.size());
        }
        content += line + "\n";
        lines.push_back(line);
    }

    File file(path);
    if (file.hashLineStarts() != hashLines || file.isValidUtf8() != isValidUtf8(content)) {
        __builtin_trap();
    }
    const auto& got = file.getLines();
    if (got.size() != lines.size() || file.getContent() != content) {
        __builtin_trap();
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (got[i] != lines[i]) {
            __builtin_trap();
        }
    }
    return 0;
}
