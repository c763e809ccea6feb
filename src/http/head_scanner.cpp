#include "http/head_scanner.hpp"

#include <cctype>
#include <cstring>

namespace {

constexpr char kLengthName[] = "content-length:";
constexpr size_t kLengthNameSize = sizeof(kLengthName) - 1;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

HeadScanner::Result HeadScanner::scan(const char* bytes, size_t size) {
    Result result;
    // Where the current line began within these bytes; 0 when it began
    // before them, since those bytes have been passed on already.
    size_t lineStart = 0;
    for (size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (!started) {
            started = true;
            headBytes = 0;
            line = 0;
        }
        if (++headBytes > limits.headBytes) {
            result.verdict = Verdict::Cut;
            return result;
        }
        if (c == '\n') {
            if (!endOfLine(lineStart, &result)) {
                return result;
            }
            lineStart = i + 1;
            continue;
        }
        // A fold, or a header line past the last one taken (anything but
        // the empty line that ends the head), is refused at its first byte.
        const bool folded = lineLength == 0 && line > 0 && isBlank(c);
        const bool oneTooMany = line > limits.headerLines && (lineLength > 0 || c != '\r');
        if (folded || oneTooMany) {
            result.verdict = Verdict::EndBefore;
            result.passed = lineStart;
            return result;
        }
        if (lineLength < kLengthNameSize) {
            namesLength = namesLength &&
                          std::tolower(static_cast<unsigned char>(c)) == kLengthName[lineLength];
        } else if (!isBlank(c) && c != '\r') {
            hasValue = true;
        }
        ++lineLength;
        last = c;
    }
    result.passed = size;
    return result;
}

// False when the line ends the stream.
bool HeadScanner::endOfLine(size_t lineStart, Result* result) {
    const bool empty = line > 0 && lineLength == 1 && last == '\r';
    const bool valueless =
        line > 0 && namesLength && lineLength >= kLengthNameSize && !hasValue;
    lineLength = 0;
    last = 0;
    namesLength = true;
    hasValue = false;
    if (empty) {
        started = false;
        ++ended;
        return true;
    }
    if (valueless) {
        result->verdict = Verdict::EndBefore;
        result->passed = lineStart;
        return false;
    }
    ++line;
    return true;
}
