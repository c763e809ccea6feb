#include "io/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether the 128 bytes at `at` are all ASCII: one test of all their high
// bits.
bool isAscii128(const unsigned char* at) {
#if defined(__SSE2__)
    __m128i any = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    for (int i = 1; i < 8; ++i) {
        any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at) + i));
    }
    return _mm_movemask_epi8(any) == 0;
#else
    uint64_t words[16];
    std::memcpy(words, at, sizeof(words));
    uint64_t any = 0;
    for (uint64_t word : words) {
        any |= word;
    }
    return (any & kHighBits) == 0;
#endif
}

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
        // ASCII runs, the bulk of source text, 128 bytes at a time, then 32
        // at a time up to the first other byte.
        while (end - at >= 128 && isAscii128(at)) {
            at += 128;
        }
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
