/*
 * Runs a small lexer over the source byte by byte, to tell whether a line starts inside a comment
 * or a raw string and what its number is. The position, line count, state and raw string ending
 * carry over between calls, so a call scans only the bytes after the place where the last one
 * stopped. Offsets must therefore be asked for in rising order: a smaller one does not move the
 * scan back, but gets the answer for the place already reached.
 */
#include "merge/comment_tracker.hpp"

#include <algorithm>

CommentTracker::Place CommentTracker::at(size_t lineStart) {
    const size_t end = std::min(lineStart, text.size());
    while (position < end) {
        const char c = text[position];
        // A zero byte stands for "no next byte", so a backslash that ends the text skips nothing.
        const char next = position + 1 < text.size() ? text[position + 1] : '\0';
        if (c == '\n') {
            ++line;
        }
        switch (state) {
            case State::Code:
                if (c == '/' && next == '*') {
                    state = State::BlockComment;
                    ++position;
                } else if (c == '/' && next == '/') {
                    state = State::LineComment;
                    ++position;
                } else if (c == '"' && position > 0 && text[position - 1] == 'R' &&
                           (position < 2 || !isIdentifierByte(text[position - 2]) ||
                            text[position - 2] == '8' || text[position - 2] == 'u' ||
                            text[position - 2] == 'U' || text[position - 2] == 'L')) {
                    // For R"ab(x)ab" the quote is at 1 and the parenthesis at 4, so length is 2
                    // and rawEnd becomes )ab". With a longer delimiter than 16 bytes, or a
                    // forbidden byte in it, the quote opens an ordinary string.
                    const size_t open = text.find('(', position + 1);
                    const size_t length = open == std::string_view::npos ? 0 : open - position - 1;
                    if (open != std::string_view::npos && length <= 16 &&
                        text.substr(position + 1, length).find_first_of(" \\)\n\t") ==
                            std::string_view::npos) {
                        rawEnd = ")" + std::string(text.substr(position + 1, length)) + "\"";
                        state = State::RawString;
                        position = open;
                    } else {
                        state = State::String;
                    }
                } else if (c == '"') {
                    state = State::String;
                } else if (c == '\'' && !(position > 0 && isIdentifierByte(text[position - 1]))) {
                    // After a digit or a letter, a digit separator (1'000) or
                    // the prefix of a character literal (L'a'): passed over.
                    state = State::Char;
                }
                break;
            case State::LineComment:
                if (c == '\n' && !(position > 0 && text[position - 1] == '\\') &&
                    !(position > 1 && text[position - 1] == '\r' && text[position - 2] == '\\')) {
                    state = State::Code;
                }
                break;
            case State::BlockComment:
                if (c == '*' && next == '/') {
                    state = State::Code;
                    ++position;
                }
                break;
            case State::String:
            case State::Char:
                if (c == '\\' && next != '\0') {
                    // The skipped line feed never reaches the count at the top of the loop, so it
                    // is counted here.
                    line += next == '\n' ? 1 : 0;
                    ++position;
                } else if (c == (state == State::String ? '"' : '\'') || c == '\n') {
                    // An unclosed literal ends with its line, so a stray quote cannot swallow the
                    // directives below it.
                    state = State::Code;
                }
                break;
            case State::RawString:
                if (c == ')' && text.compare(position, rawEnd.size(), rawEnd) == 0) {
                    line += static_cast<size_t>(
                        std::count(rawEnd.begin(), rawEnd.end(), '\n'));
                    position += rawEnd.size() - 1;
                    state = State::Code;
                }
                break;
        }
        ++position;
    }
    // At a line's start a line comment goes on only past a backslash.
    return {state == State::BlockComment || state == State::RawString ||
                state == State::LineComment,
            line};
}
