#include "merge/merged_text.hpp"

#include <algorithm>
#include <cstring>

#include <xxhash.h>

#include "io/utf8.hpp"

void MergedText::appendInPlace(std::string_view bytes, Utf8 utf8) {
    if (bytes.empty()) {
        return;
    }
    hashed = false;
    validUtf8.reset();
    // A run that continues the last piece in the same buffer joins it.
    if (!parts.empty() && parts.back().data() + parts.back().size() == bytes.data()) {
        parts.back() = std::string_view(parts.back().data(), parts.back().size() + bytes.size());
        total += bytes.size();
        ends.back() = total;
    } else {
        parts.push_back(bytes);
        total += bytes.size();
        ends.push_back(total);
    }
    if (utf8 == Utf8::Unchecked && (unchecked.empty() || unchecked.back() != parts.size() - 1)) {
        unchecked.push_back(parts.size() - 1);
    }
}

void MergedText::appendCopy(std::string bytes) {
    const Utf8 utf8 = ::isValidUtf8(bytes) ? Utf8::Valid : Utf8::Unchecked;
    copies.push_back(std::move(bytes));
    appendInPlace(copies.back(), utf8);
}

void MergedText::keep(ByteBuffer buffer) { buffers.push_back(std::move(buffer)); }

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

MergedText::Hash MergedText::hash() const {
    if (!hashed) {
        XXH3_state_t* state = XXH3_createState();
        XXH3_128bits_reset(state);
        for (std::string_view piece : parts) {
            XXH3_128bits_update(state, piece.data(), piece.size());
        }
        XXH128_hash_t value = XXH3_128bits_digest(state);
        XXH3_freeState(state);
        digest = {value.low64, value.high64};
        hashed = true;
    }
    return digest;
}

bool MergedText::sameBytesAs(const MergedText& other) const {
    if (total != other.total || hash() != other.hash()) {
        return false;
    }
    size_t mine = 0, theirs = 0, mineAt = 0, theirsAt = 0;
    while (mine < parts.size() && theirs < other.parts.size()) {
        std::string_view a = parts[mine].substr(mineAt);
        std::string_view b = other.parts[theirs].substr(theirsAt);
        const size_t step = std::min(a.size(), b.size());
        if (std::memcmp(a.data(), b.data(), step) != 0) {
            return false;
        }
        mineAt += step;
        theirsAt += step;
        if (mineAt == parts[mine].size()) {
            ++mine;
            mineAt = 0;
        }
        if (theirsAt == other.parts[theirs].size()) {
            ++theirs;
            theirsAt = 0;
        }
    }
    return true;
}
