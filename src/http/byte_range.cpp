/*
 * Parses a single byte range from a header and applies it to a text of known size. One strict
 * parser serves both the check made without a size and the selection, so they agree on which
 * headers count. A header it refuses selects the whole text, while a well-formed one that reaches
 * no byte is unsatisfiable.
 */
#include "http/byte_range.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace {

constexpr std::string_view kUnit = "bytes=";

struct Bounds {
    std::optional<uint64_t> first;
    std::optional<uint64_t> last;
};

// Digits as a number no larger than the HTTP library accepts (a signed 64-bit
// value); nothing when `digits` is empty.
bool parsePosition(std::string_view digits, std::optional<uint64_t>* position) {
    // A missing number is no error here: the position stays unset, and parseRange refuses the case
    // where both are missing.
    if (digits.empty()) {
        return true;
    }
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        // Checked before the step, which could otherwise wrap around.
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // With value 922337203685477580 a next digit 7 gives exactly INT64_MAX and passes; 8 is
        // refused.
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *position = value;
    return true;
}

std::optional<Bounds> parseRange(std::string_view header) {
    if (header.substr(0, kUnit.size()) != kUnit) {
        return std::nullopt;
    }
    std::string_view rangeText = header.substr(kUnit.size());
    // Splits at the first dash, so a list such as "0-1,5-9" leaves "1,5-9" as the last position
    // and fails on the comma.
    size_t dash = rangeText.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    Bounds bounds;
    if (!parsePosition(rangeText.substr(0, dash), &bounds.first) ||
        !parsePosition(rangeText.substr(dash + 1), &bounds.last)) {
        return std::nullopt;
    }
    if (!bounds.first && !bounds.last) {
        return std::nullopt;
    }
    if (bounds.first && bounds.last && *bounds.first > *bounds.last) {
        return std::nullopt;
    }
    return bounds;
}

}  // namespace

// True also for ranges that selectRange later finds unsatisfiable, as that depends on the size.
bool isServableRange(std::string_view header) { return parseRange(header).has_value(); }

ByteRange selectRange(std::string_view header, size_t size) {
    std::optional<Bounds> bounds = parseRange(header);
    if (!bounds) {
        return ByteRange{ByteRange::Kind::Whole, 0, size};
    }
    ByteRange range{ByteRange::Kind::Unsatisfiable, 0, 0};
    // Without a first position parseRange guarantees a last one. For 10 bytes "bytes=-3" gives
    // first 7, length 3; a zero suffix or an empty text stays unsatisfiable.
    if (!bounds->first) {
        // A suffix: the last bytes of the text, as many as it has.
        uint64_t suffix = std::min<uint64_t>(*bounds->last, size);
        if (suffix > 0) {
            range = {ByteRange::Kind::Part, size - suffix, static_cast<size_t>(suffix)};
        }
        return range;
    }
    if (*bounds->first >= size) {
        return range;
    }
    // The size is above zero here, so size - 1 cannot wrap. For 10 bytes "bytes=4-99" is cut to
    // last 9, length 6.
    uint64_t last = std::min<uint64_t>(bounds->last.value_or(size - 1), size - 1);
    range = {ByteRange::Kind::Part, static_cast<size_t>(*bounds->first),
             static_cast<size_t>(last - *bounds->first + 1)};
    return range;
}

std::string contentRange(const ByteRange& range, size_t size) {
    if (range.kind != ByteRange::Kind::Part) {
        return "bytes */" + std::to_string(size);
    }
    // The end is inclusive, so a part needs a length of at least 1: first 4, length 6 of 10 gives
    // "bytes 4-9/10".
    return "bytes " + std::to_string(range.first) + "-" +
           std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}
