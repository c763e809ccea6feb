// The Range parser is the one parser of network input written here. For any
// header and any text size it must agree with a plain reading of the rule
// (RFC 9110, section 14.1.2), and never select a byte outside the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "http/byte_range.hpp"

namespace {

// Digits as a number, nothing for no digits or anything else, and too large
// past what a signed 64-bit value holds.
struct Number {
    bool valid = false;
    bool present = false;
    unsigned __int128 value = 0;
};

Number numberOf(std::string_view digits) {
    Number number;
    number.valid = true;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            number.valid = false;
            return number;
        }
        number.present = true;
        number.value = number.value * 10 + static_cast<unsigned>(c - '0');
        if (number.value > static_cast<unsigned __int128>(INT64_MAX)) {
            number.valid = false;
            return number;
        }
    }
    return number;
}

// What the rule says the header selects: nothing servable, or the bytes.
std::optional<ByteRange> expected(std::string_view header, uint64_t size) {
    if (header.substr(0, 6) != "bytes=") {
        return std::nullopt;
    }
    std::string_view range = header.substr(6);
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const Number first = numberOf(range.substr(0, dash));
    const Number last = numberOf(range.substr(dash + 1));
    if (!first.valid || !last.valid || (!first.present && !last.present) ||
        (first.present && last.present && first.value > last.value)) {
        return std::nullopt;
    }
    ByteRange none{ByteRange::Kind::Unsatisfiable, 0, 0};
    if (!first.present) {
        const unsigned __int128 suffix = last.value < size ? last.value : size;
        if (suffix == 0) {
            return none;
        }
        return ByteRange{ByteRange::Kind::Part, static_cast<size_t>(size - suffix),
                         static_cast<size_t>(suffix)};
    }
    if (first.value >= size) {
        return none;
    }
    const unsigned __int128 end = last.present && last.value < size ? last.value + 1 : size;
    return ByteRange{ByteRange::Kind::Part, static_cast<size_t>(first.value),
                     static_cast<size_t>(end - first.value)};
}

}  // namespace

// The first 8 bytes are the text's size, the rest the header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t textSize = 0;
    if (size >= sizeof(textSize)) {
        std::memcpy(&textSize, data, sizeof(textSize));
        data += sizeof(textSize);
        size -= sizeof(textSize);
    }
    // Sizes near the top of size_t are no text that can exist.
    textSize %= uint64_t(1) << 48;
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    const std::optional<ByteRange> want = expected(header, textSize);
    if (isServableRange(header) != want.has_value()) {
        __builtin_trap();
    }
    if (!want) {
        return 0;
    }
    const ByteRange got = selectRange(header, textSize);
    if (got.kind != want->kind || got.first != want->first || got.length != want->length) {
        __builtin_trap();
    }
    if (got.kind == ByteRange::Kind::Part &&
        (got.length == 0 || got.first >= textSize || got.length > textSize - got.first)) {
        __builtin_trap();
    }
    const std::string value = contentRange(got, textSize);
    const std::string total = "/" + std::to_string(textSize);
    if (value.size() < total.size() || value.compare(value.size() - total.size(), total.size(), total) != 0) {
        __builtin_trap();
    }
    return 0;
}
