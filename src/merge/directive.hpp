#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge/include_reading.hpp"

class File;

// The path text of a quoted include directive, or nothing when the line is not
// one. A directive is exactly a whole-line match of  #include "(.+)"  in the
// ECMAScript grammar, where the dot excludes line feed and carriage return.
std::optional<std::string> extractFilePathFromInclude(std::string_view line);

// The path a directive of the file at `includingPath` opens: the path text
// beside that file.
std::string includedPathOf(std::string_view includingPath, std::string_view pathText);

// The paths that `file`'s directives open, in their order, from its
// `firstDirective`-th directive (counting from 0) on: in the compiler
// reading, the first place each is looked up.
std::vector<std::string> pathsIncludedBy(const File& file, size_t firstDirective,
                                         const IncludeReading& reading = {});

// Blanks are spaces and tabs, as a compiler passes over them inside a line.
std::string_view skipBlanks(std::string_view text);
// The line without the carriage return at its end, if it has one.
std::string_view withoutCarriageReturn(std::string_view line);
// Blanks, then comments or nothing: what a compiler passes over after a
// directive (a carriage return at the line's end aside).
bool isOnlyBlanksOrComment(std::string_view rest);

// An include as a compiler reads it: blanks before the '#', after it and
// before the path; the path in double quotes or angle brackets; then blanks,
// comments and a carriage return at the end only. Not whether the line is inside a
// comment: the caller knows that.
struct CompilerInclude {
    std::string_view path;
    bool angle;
};
std::optional<CompilerInclude> compilerIncludeOf(std::string_view line);

// `#include MACRO`, `#include_next` and `#import`: includes that a compiler
// may read, which the merge leaves as text.
bool isUnexpandedIncludeForm(std::string_view line);

// What a directive line does to the conditional blocks around it.
enum class ConditionalStep { None, Opens, Alternates, Closes };
ConditionalStep conditionalStepOf(std::string_view line);
// The directive's name: "ifdef" for "  #  ifdef X".
std::string_view directiveNameOf(std::string_view line);

// Where a compiler looks for `include` of the file at `includingPath`, in
// order: beside it (quoted only), then in each folder of `reading`. A path
// that begins with '/' is looked up as it is.
std::vector<std::string> lookupPathsOf(const IncludeReading& reading,
                                       std::string_view includingPath, CompilerInclude include);
