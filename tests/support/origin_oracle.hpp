#pragma once

#include <string>
#include <vector>

// The tests' own reading of the include grammar, written from its rules
// (std::getline, std::regex_match, a recursion and a set of path texts) and
// not from the service's code: the merged text's lines, each with the place
// it came from.
struct OracleLine {
    std::string text;  // without its line feed
    bool banner = false;
    // A line of a file: that file's load path and the line's number there.
    // A banner line (and the empty line after it): the file and line of the
    // directive that opened the section, or the entry path and 0 for the
    // entry's own.
    std::string path;
    size_t line = 0;
};

// Throws std::runtime_error naming the load path that cannot be opened.
std::vector<OracleLine> oracleMerge(const std::string& entryPath);

// The text those lines make, each with its line feed.
std::string textOf(const std::vector<OracleLine>& lines);

// Where /where puts a line: FILE:LINE, or the entry path alone.
std::string whereOf(const OracleLine& line);

// Trees whose every line the record must trace: nested sections, dropped
// directives, a cycle, the entry expanded twice, CRLF files, a last line
// without a line feed, an empty file, two files named util.h.
struct OriginTree {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path, bytes
    std::string entry;
};
std::vector<OriginTree> originTrees();
