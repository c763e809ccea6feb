#include "merge/merged_text.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include <xxhash.h>

#include "io/helper_pool.hpp"
#include "io/memory_policy.hpp"
#include "io/utf8.hpp"

namespace {

// Runs shorter than this are copied; a longer one costs more to copy than to
// send or write as a piece of its own.
constexpr size_t kCopyBelow = 64 * 1024;
// Only runs of buffers smaller than this; the size from which buffers are
// mappings of their own.
constexpr size_t kCopyFromBuffersBelow = kLargeAllocation;
// A small text fills chunks of the allocator's, a large one chunks that are
// kept for the next merge; the copies stay hot in the cache either way. A
// large text is also hashed as its pieces are added, block by block on
// helper threads, and compared by its hash first; a small one is compared byte by
// byte, which takes a third of the time hashing it would. kLargeSize tells
// the one from the other.
constexpr size_t kSmallChunk = 256 * 1024;
constexpr size_t kLargeChunk = size_t(2) << 20;
// A text this many times larger is compared with another in as many parts
// side by side, helpers permitting.
constexpr size_t kCompareInPartsOf = size_t(8) << 20;

}  // namespace

void MergedText::appendInPlace(std::string_view bytes, Utf8 utf8) {
    if (addPiece(bytes, utf8)) {
        inPlaceNotKept.push_back(bytes.data());
    }
}

// True when the bytes begin a piece of their own: a run that continues the
// last piece in the same buffer joins it instead.
bool MergedText::addPiece(std::string_view bytes, Utf8 utf8) {
    if (bytes.empty()) {
        return false;
    }
    validUtf8.reset();
    const bool joins = !parts.empty() && parts.back().data() + parts.back().size() == bytes.data();
    if (joins) {
        parts.back() = std::string_view(parts.back().data(), parts.back().size() + bytes.size());
        total += bytes.size();
        ends.back() = total;
    } else {
        parts.push_back(bytes);
        total += bytes.size();
        ends.push_back(total);
    }
    if (hashing) {
        hashing->add(bytes);
    } else if (total >= kLargeSize) {
        startHashing();
    }
    if (utf8 == Utf8::Unchecked && (unchecked.empty() || unchecked.back() != parts.size() - 1)) {
        unchecked.push_back(parts.size() - 1);
    }
    return !joins;
}

void MergedText::appendCopy(std::string_view bytes, Utf8 utf8) { appendCopy({bytes}, utf8); }

void MergedText::appendCopy(std::initializer_list<std::string_view> fragments) {
    appendCopy(fragments, Utf8::Unchecked);
}

// A piece is never cut between two chunks: it goes whole into a fresh chunk
// when the last has no room for it, so every piece still ends a line.
void MergedText::appendCopy(std::initializer_list<std::string_view> fragments, Utf8 utf8) {
    size_t size = 0;
    for (std::string_view fragment : fragments) {
        size += fragment.size();
    }
    if (size == 0) {
        return;
    }
    if (chunks.empty() || chunks.back().capacity() - chunkUsed < size) {
        const size_t chunk = total < kLargeSize ? kSmallChunk : kLargeChunk;
        chunks.emplace_back(std::max(chunk, size));
        chunkUsed = 0;
    }
    char* const at = chunks.back().data() + chunkUsed;
    char* end = at;
    for (std::string_view fragment : fragments) {
        std::memcpy(end, fragment.data(), fragment.size());
        end += fragment.size();
    }
    chunkUsed += size;
    const std::string_view copy(at, size);
    if (utf8 == Utf8::Unchecked && ::isValidUtf8(copy)) {
        utf8 = Utf8::Valid;
    }
    addPiece(copy, utf8);
}

// A large buffer stays whole once any run of it does, and its file stays
// whole while the files it includes are read: copying all its short runs
// would hold its bytes twice, so none of them is copied.
void MergedText::appendRun(std::string_view bytes, Utf8 utf8, size_t bufferSize) {
    if (bytes.size() < kCopyBelow && bufferSize < kCopyFromBuffersBelow) {
        appendCopy(bytes, utf8);
    } else {
        appendInPlace(bytes, utf8);
    }
}

void MergedText::keep(ByteBuffer buffer) {
    const std::less<const char*> before;
    const char* first = buffer.data();
    const char* end = first + buffer.capacity();
    auto outside = [&](const char* start) { return before(start, first) || !before(start, end); };
    auto inside = std::partition(inPlaceNotKept.begin(), inPlaceNotKept.end(), outside);
    if (inside != inPlaceNotKept.end()) {
        inPlaceNotKept.erase(inside, inPlaceNotKept.end());
        buffers.push_back(std::move(buffer));
    }
}

// Every piece ends with a line feed, so no character spans two of them.
bool MergedText::isValidUtf8() const {
    if (!validUtf8) {
        validUtf8 = std::all_of(unchecked.begin(), unchecked.end(),
                                [this](size_t index) { return ::isValidUtf8(parts[index]); });
    }
    return *validUtf8;
}

std::string MergedText::str() const {
    std::string text;
    text.reserve(total);
    for (std::string_view piece : parts) {
        text.append(piece);
    }
    return text;
}

bool MergedText::sameBytesAs(std::string_view bytes) const {
    if (bytes.size() != total) {
        return false;
    }
    size_t at = 0;
    for (std::string_view piece : parts) {
        if (std::memcmp(piece.data(), bytes.data() + at, piece.size()) != 0) {
            return false;
        }
        at += piece.size();
    }
    return true;
}

void MergedText::startHashing() {
    hashing = std::make_unique<FollowingHash>();
    for (std::string_view piece : parts) {
        hashing->add(piece);
    }
}

void MergedText::settleHash() {
    if (!settledHash) {
        settledHash = hash();
    }
}

MergedText::Hash MergedText::hash() const {
    if (settledHash) {
        return *settledHash;
    }
    if (hashing) {
        const BlockHashValue value = hashing->digest();
        return {value.low, value.high};
    }
    HashStream stream(total);
    for (std::string_view piece : parts) {
        stream.update(piece);
    }
    return stream.digest();
}

bool MergedText::sameBytesAs(const MergedText& other) const {
    if (total != other.total || (hashing && other.hashing && hash() != other.hash())) {
        return false;
    }
    // Equal hashes still leave the bytes to compare: a large text's are
    // compared in parts side by side, as they were read.
    const size_t ranges =
        std::max<size_t>(1, std::min(HelperPool::shared().counts().maxHelpers + 1,
                                     total / kCompareInPartsOf));
    const size_t rangeSize = (total + ranges - 1) / ranges;
    std::vector<char> same(ranges, 1);
    auto compare = [&](size_t range) {
        same[range] = sameBytesIn(other, range * rangeSize, rangeSize) ? 1 : 0;
    };
    if (ranges == 1) {
        compare(0);
    } else {
        runSideBySide(ranges, compare);
    }
    return std::all_of(same.begin(), same.end(), [](char one) { return one != 0; });
}

bool MergedText::sameBytesIn(const MergedText& other, size_t first, size_t length) const {
    bool same = true;
    size_t at = first;
    forEachPieceIn(first, length, [&](std::string_view mine) {
        size_t offset = 0;
        other.forEachPieceIn(at, mine.size(), [&](std::string_view theirs) {
            same = std::memcmp(mine.data() + offset, theirs.data(), theirs.size()) == 0;
            offset += theirs.size();
            return same;
        });
        at += mine.size();
        return same;
    });
    return same;
}

std::string MergedText::Hash::hex() const {
    static const char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[i] = digits[(high >> (60 - 4 * i)) & 15];
        text[16 + i] = digits[(low >> (60 - 4 * i)) & 15];
    }
    return text;
}

MergedText::HashStream::HashStream(size_t size) {
    if (size >= kLargeSize) {
        blocks = std::make_unique<BlockHasher>();
        return;
    }
    whole = XXH3_createState();
    if (whole == nullptr) {
        throw std::bad_alloc();
    }
    XXH3_128bits_reset(whole);
}

MergedText::HashStream::~HashStream() { XXH3_freeState(whole); }

void MergedText::HashStream::update(std::string_view bytes) {
    if (blocks) {
        blocks->update(bytes);
    } else {
        XXH3_128bits_update(whole, bytes.data(), bytes.size());
    }
}

MergedText::Hash MergedText::HashStream::digest() {
    if (blocks) {
        const BlockHashValue value = blocks->digest();
        return {value.low, value.high};
    }
    const XXH128_hash_t value = XXH3_128bits_digest(whole);
    return {value.low64, value.high64};
}

MergedText::Hash MergedText::Hash::of(std::string_view bytes) {
    if (bytes.size() >= kLargeSize) {
        const BlockHashValue value = BlockHasher::of(bytes);
        return Hash{value.low, value.high};
    }
    const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
    return Hash{hash.low64, hash.high64};
}
