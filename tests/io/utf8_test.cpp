#include "io/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
    const char* what;
    std::string bytes;
    bool valid;
};

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
    const Utf8Case cases[] = {
        {"empty", "", true},
        {"ASCII", "int main() { return 0; }\n", true},
        {"ASCII with NUL and DEL", std::string("a\0b\x7f", 4), true},
        {"two bytes", "caf\xc3\xa9", true},
        {"three bytes", "\xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"lowest and highest of each length",
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"
         "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         true},
        {"last before the surrogates, first after", "\xed\x9f\xbf\xee\x80\x80", true},
        {"a long ASCII run, then a character", std::string(1000, 'a') + "\xc3\xa9", true},
        {"Latin-1", "caf\xe9", false},
        {"a lone continuation byte", "\x80", false},
        {"overlong slash, two bytes", "\xc0\xaf", false},
        {"overlong, C1 lead", "\xc1\xbf", false},
        {"overlong, three bytes", "\xe0\x80\xaf", false},
        {"overlong, four bytes", "\xf0\x80\x80\xaf", false},
        {"surrogate U+D800", "\xed\xa0\x80", false},
        {"surrogate U+DFFF", "\xed\xbf\xbf", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"lead F5", "\xf5\x80\x80\x80", false},
        {"lead FF", "\xff", false},
        {"cut short at the end", "abc\xe2\x80", false},
        {"cut short by ASCII",
         "\xe2\x80"
         "abcdefgh",
         false},
        {"four-byte cut short", "\xf0\x9f\x98", false},
        {"invalid after a long ASCII run", std::string(1001, 'a') + "\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.what;
    }
}

// A view is checked up to its end and not a byte beyond, whatever follows it
// in memory and however many whole 32- and 8-byte steps it takes.
TEST(IsValidUtf8, StopsAtTheEndOfTheView) {
    for (size_t length : {1, 7, 8, 9, 31, 32, 33, 40, 64, 96, 127, 128, 129, 256, 300}) {
        const std::string buffer = std::string(length, 'a') + "\xff\xff";
        EXPECT_TRUE(isValidUtf8(std::string_view(buffer.data(), length))) << length;
    }
}

// Whatever the step that reaches it (128, 32 or 8 bytes, or one), a byte
// past ASCII is seen: a character is let through and a stray byte is not.
TEST(IsValidUtf8, SeesEveryByteOfALongRun) {
    for (size_t at = 0; at < 300; ++at) {
        std::string text(300, 'a');
        text[at] = '\xff';
        EXPECT_FALSE(isValidUtf8(text)) << at;
        text.replace(at, 1, "\xc3\xa9");
        EXPECT_TRUE(isValidUtf8(text)) << at;
    }
}

}  // namespace
