#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class File;

// The path text of a quoted include directive, or nothing when the line is not
// one. A directive is exactly a whole-line match of  #include "(.+)"  in the
// ECMAScript grammar, where the dot excludes line feed and carriage return.
std::optional<std::string> extractFilePathFromInclude(std::string_view line);

// The path a directive of the file at `includingPath` opens: the path text
// beside that file.
std::string includedPathOf(std::string_view includingPath, std::string_view pathText);

// The paths that `file`'s directives open, in their order, from its
// `firstDirective`-th directive (counting from 0) on.
std::vector<std::string> pathsIncludedBy(const File& file, size_t firstDirective);
