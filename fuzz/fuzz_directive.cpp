// Each line is read both ways. The hand-written exact matcher must answer
// exactly as std::regex does with the grammar's own pattern; the compiler
// reading must take every exact directive whose path holds no quote, as the
// same path, never take a line it also calls a form left as text, and give
// a path that the exact reading, written back as `#include "PATH"`, reads
// the same. Inputs are kept short (-max_len) because std::regex recurses
// per byte.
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
    const std::optional<std::string> exact = extractFilePathFromInclude(line);
    if (exact != expected) {
        __builtin_trap();
    }
    const std::optional<CompilerInclude> compiler = compilerIncludeOf(line);
    if (exact && exact->find('"') == std::string::npos &&
        (!compiler || compiler->angle || compiler->path != *exact)) {
        __builtin_trap();
    }
    if (compiler) {
        if (compiler->path.empty() || isUnexpandedIncludeForm(line) ||
            compiler->path.find_first_of(compiler->angle ? ">\r" : "\"\r") != std::string::npos) {
            __builtin_trap();
        }
        const std::string written = "#include \"" + std::string(compiler->path) + "\"";
        if (!compiler->angle && extractFilePathFromInclude(written) != std::string(compiler->path)) {
            __builtin_trap();
        }
    }
    return 0;
}
