// The hand-written directive matcher must answer exactly as std::regex does
// with the grammar's own pattern. Inputs are kept short (-max_len) because
// std::regex recurses per byte.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "merge/merge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::regex directive("#include \"(.+)\"");
    std::string line(reinterpret_cast<const char*>(data), size);
    std::smatch match;
    std::optional<std::string> expected;
    if (std::regex_match(line, match, directive)) {
        expected = match[1].str();
    }
    if (extractFilePathFromInclude(line) != expected) {
        __builtin_trap();
    }
    return 0;
}
