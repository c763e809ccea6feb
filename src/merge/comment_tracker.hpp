#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A byte of an identifier or a number, as the lexer and the directives'
// readers tell them.
inline bool isIdentifierByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Follows a source from its start as a compiler's lexer would, as far as
// comments and literals go, so that a line inside a block comment (or a raw
// string) is told from one that a compiler would read as a directive. It only
// moves forward: each file's lines are asked about in order, and a file is
// read through once per merge at most, and only up to its last line asked
// about.
class CommentTracker {
public:
    explicit CommentTracker(std::string_view text) : text(text) {}

    struct Place {
        // Inside a block comment, a raw string, or a line comment that a
        // backslash continues.
        bool inComment;
        size_t line;     // from 1
    };
    // The line that begins at `lineStart`, at or after the last one asked.
    Place at(size_t lineStart);

private:
    enum class State { Code, LineComment, BlockComment, String, Char, RawString };
    std::string_view text;
    size_t position = 0;
    size_t line = 1;
    State state = State::Code;
    std::string rawEnd;  // ")delimiter\"" of the raw string being read
};
