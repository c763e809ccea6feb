#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/byte_buffer.hpp"
#include "merge/following_hash.hpp"

// A merged text as the pieces it is made of: runs of lines inside the
// source files' own buffers, which it keeps, and chunks of its own into which
// the banners and the small runs are copied while they are fresh in the
// cache. A tree of many small files then makes a few large pieces, which the
// side file is written from and the answer sent from as they are, while a
// large run is never copied. Every piece ends with a line feed.
class MergedText {
public:
    // From this size on a text is a large one: hashed as it is built, and
    // merged on a thread of its own.
    static constexpr size_t kLargeSize = size_t(4) << 20;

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
    // Bytes the text copies into its own chunks; those not known to be valid
    // UTF-8 are checked as they are copied.
    void appendCopy(std::string_view bytes, Utf8 utf8 = Utf8::Unchecked);
    // Fragments copied as one piece, such as a banner made of its parts.
    void appendCopy(std::initializer_list<std::string_view> fragments);
    // A run of a source file's buffer of `bufferSize` bytes: copied when
    // both are small, left in place otherwise. The buffer then goes to keep().
    void appendRun(std::string_view bytes, Utf8 utf8, size_t bufferSize);
    // A buffer that pieces appended in place may point into. It is kept as
    // long as the text when one does, and freed at once when none does.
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
        // 32 hexadecimal digits.
        std::string hex() const;
        // The same hash of bytes that are not a merged text.
        static Hash of(std::string_view bytes);
    };
    // The same hash of `size` bytes that come in order, such as a file read
    // back.
    class HashStream {
    public:
        explicit HashStream(size_t size);
        ~HashStream();
        HashStream(const HashStream&) = delete;
        HashStream& operator=(const HashStream&) = delete;
        void update(std::string_view bytes);
        Hash digest();

    private:
        std::unique_ptr<BlockHasher> blocks;  // for a large text
        XXH3_state_s* whole = nullptr;        // otherwise
    };
    // A 128-bit hash of the bytes: their XXH3, or for a large text the XXH3
    // of its megabyte blocks' (see BlockHasher), which helper threads work
    // out as the text is built, several blocks at once, so that it is ready
    // soon after its last piece. A small text is hashed when asked.
    Hash hash() const;
    // Computes the hash once, so that hash() then costs nothing: called
    // before the text is shared between threads.
    void settleHash();
    bool hasSettledHash() const { return settledHash.has_value(); }
    // Whether the text is compared by its hash before its bytes.
    bool comparesByHash() const { return hashing != nullptr; }

    // The same bytes, however they are cut into pieces; a large text's hash
    // first.
    bool sameBytesAs(const MergedText& other) const;
    bool sameBytesAs(std::string_view bytes) const;

    // Whether the whole text is valid UTF-8. Only pieces not known to be are
    // looked at. The first call fills a cache, so it is made before the text
    // is shared between threads.
    bool isValidUtf8() const;

private:
    void appendCopy(std::initializer_list<std::string_view> fragments, Utf8 utf8);
    // Whether bytes [first, first + length) are the same in both, which are
    // of one size.
    bool sameBytesIn(const MergedText& other, size_t first, size_t length) const;
    bool addPiece(std::string_view bytes, Utf8 utf8);
    void startHashing();

    std::vector<std::string_view> parts;
    std::vector<size_t> ends;  // ends[i]: offset just past parts[i]
    size_t total = 0;
    std::vector<ByteBuffer> buffers;
    std::vector<ByteBuffer> chunks;  // the last one is being filled
    size_t chunkUsed = 0;
    // The first bytes of pieces appended in place whose buffers are not yet
    // handed to keep().
    std::vector<const char*> inPlaceNotKept;
    std::vector<size_t> unchecked;   // indices of parts not known to be UTF-8
    // Declared after the buffers its helpers read, so that it ends first.
    std::unique_ptr<FollowingHash> hashing;
    mutable std::optional<bool> validUtf8;
    std::optional<Hash> settledHash;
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
