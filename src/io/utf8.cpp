#include "io/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the sequence that starts at `at`, or 0 when it is not a
// well-formed one. The second byte's range rules out overlong forms,
// surrogates and code points above U+10FFFF (RFC 3629, section 4).
size_t sequenceAt(const unsigned char* at, size_t left) {
    const unsigned char lead = at[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (left < length || at[1] < low || at[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (!isContinuation(at[i])) {
            return 0;
        }
    }
    return length;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = at + text.size();
    while (at < end) {
        // ASCII runs, the bulk of source text, 32 bytes at a time.
        while (end - at >= 32) {
            uint64_t words[4];
            std::memcpy(words, at, sizeof(words));
            if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) {
                break;
            }
            at += 32;
        }
        if (at == end) {
            break;
        }
        if (end - at >= 8) {
            uint64_t word;
            std::memcpy(&word, at, sizeof(word));
            if ((word & kHighBits) == 0) {
                at += 8;
                continue;
            }
        }
        if (*at < 0x80) {
            ++at;
            continue;
        }
        size_t length = sequenceAt(at, static_cast<size_t>(end - at));
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}
