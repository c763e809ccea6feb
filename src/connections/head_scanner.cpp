#include "connections/head_scanner.hpp"

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A control byte other than the tab, which no field value may hold (RFC 9110
// section 5.5). A carriage return is one too, unless a line feed follows it.
bool isControl(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t' && c != '\r') || byte == 0x7f;
}

// Header names whose empty value the library versions read differently: one
// keeps the header, the other drops it.
bool mustHaveValue(std::string_view lowerName) {
    return lowerName == "content-length" || lowerName == "host";
}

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
        // A fold, a header line past the last one taken (anything but the
        // empty line that ends the head) and a control byte in a header
        // line, which one library version refuses and the other keeps, are
        // refused at their first byte.
        const bool folded = lineLength == 0 && line > 0 && isBlank(c);
        const bool oneTooMany = line > limits.headerLines && (lineLength > 0 || c != '\r');
        const bool control = line > 0 && (isControl(c) || last == '\r');
        if (folded || oneTooMany || control) {
            result.verdict = Verdict::EndBefore;
            result.passed = lineStart;
            return result;
        }
        if (!colonSeen) {
            colonSeen = c == ':';
            if (!colonSeen && nameLength < sizeof(name)) {
                name[nameLength] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            nameLength += colonSeen ? 0 : 1;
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
    const bool valueless = line > 0 && colonSeen && !hasValue && nameLength <= sizeof(name) &&
                           mustHaveValue(std::string_view(name, nameLength));
    lineLength = 0;
    last = 0;
    nameLength = 0;
    colonSeen = false;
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
