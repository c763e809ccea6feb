#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/byte_buffer.hpp"

// A merged text as the pieces it is made of: the banners, and runs of lines
// inside the source files' own buffers, which it keeps. Nothing is copied to
// build it; the side file is written and the answer sent from the pieces.
// Every piece ends with a line feed.
class MergedText {
public:
    MergedText() = default;
    MergedText(MergedText&&) = default;
    MergedText& operator=(MergedText&&) = default;
    // Pieces point into buffers the text owns; a copy would point into the
    // original's.
    MergedText(const MergedText&) = delete;
    MergedText& operator=(const MergedText&) = delete;

    // Whether the appended bytes are known to be valid UTF-8; the text checks
    // those that are not when asked.
    enum class Utf8 { Unchecked, Valid };

    // Bytes that stay where they are until the text ends: inside a buffer
    // handed to keep(), or one its caller keeps alive as long.
    void appendInPlace(std::string_view bytes, Utf8 utf8 = Utf8::Unchecked);
    // Bytes the text copies and owns (banners).
    void appendCopy(std::string bytes);
    // A buffer that appended pieces point into.
    void keep(ByteBuffer buffer);

    const std::vector<std::string_view>& pieces() const { return parts; }
    size_t size() const { return total; }

    // The bytes [first, first + length) as pieces, each cut to that range.
    template <typename Visit>
    void forEachPieceIn(size_t first, size_t length, Visit visit) const;

    // The whole text in one string, for those that need it contiguous.
    std::string str() const;

    struct Hash {
        uint64_t low = 0, high = 0;
        bool operator==(const Hash& other) const { return low == other.low && high == other.high; }
        bool operator!=(const Hash& other) const { return !(*this == other); }
    };
    // A 128-bit hash of the bytes (XXH3), computed once. The first call
    // fills a cache: it is made before the text is shared between threads
    // (the side file's check, or under the lock of the merges that share it).
    Hash hash() const;

    // The same bytes, however they are cut into pieces: the hash first.
    bool sameBytesAs(const MergedText& other) const;

    // Whether the whole text is valid UTF-8. Only pieces not known to be are
    // looked at; like hash(), the first call fills a cache.
    bool isValidUtf8() const;

private:
    std::vector<std::string_view> parts;
    std::vector<size_t> ends;  // ends[i]: offset just past parts[i]
    size_t total = 0;
    std::vector<ByteBuffer> buffers;
    std::deque<std::string> copies;  // a deque never moves its elements
    std::vector<size_t> unchecked;   // indices of parts not known to be UTF-8
    mutable bool hashed = false;
    mutable Hash digest;
    mutable std::optional<bool> validUtf8;
};

template <typename Visit>
void MergedText::forEachPieceIn(size_t first, size_t length, Visit visit) const {
    if (length == 0 || first >= total) {
        return;
    }
    const size_t last = std::min(total, first + length);
    // The first piece that ends after `first`.
    size_t index =
        static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), first) - ends.begin());
    for (; index < parts.size(); ++index) {
        const size_t start = ends[index] - parts[index].size();
        if (start >= last) {
            break;
        }
        const size_t from = first > start ? first - start : 0;
        const size_t to = std::min(parts[index].size(), last - start);
        if (!visit(parts[index].substr(from, to - from))) {
            return;
        }
    }
}
