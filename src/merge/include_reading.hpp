#pragma once

#include <string>
#include <vector>

// How a merge reads its tree's includes, chosen once at start. With no
// folders, the exact reading: only `#include "PATH"` from a line's first
// byte, looked up beside the including file, the first directive for each
// path text expanded. With folders (-I), the reading of a compiler: the
// directive's forms a compiler takes, quoted paths beside the including file
// and then in each folder, angle paths in the folders only, and a file told
// by its identity when it is reached again.
struct IncludeReading {
    // As given on the command line, in their order.
    std::vector<std::string> includeDirs;

    bool asCompiler() const { return !includeDirs.empty(); }
};
