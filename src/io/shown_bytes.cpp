/*
 * Escapes in one pass; a backslash already in the input stays single, so the result cannot be
 * decoded back for certain.
 */
#include "io/shown_bytes.hpp"

std::string shownBytes(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c == '\t') {
            text += "\\t";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            // Two hex digits, high half first: 0x1b becomes \x1b.
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 15];
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}
