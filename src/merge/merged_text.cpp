#include "merge/merged_text.hpp"

#include <cstring>

#include <xxhash.h>

void MergedText::appendInPlace(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    hashed = false;
    // A run that continues the last piece in the same buffer joins it.
    if (!parts.empty() && parts.back().data() + parts.back().size() == bytes.data()) {
        parts.back() = std::string_view(parts.back().data(), parts.back().size() + bytes.size());
        total += bytes.size();
        ends.back() = total;
        return;
    }
    parts.push_back(bytes);
    total += bytes.size();
    ends.push_back(total);
}

void MergedText::appendCopy(std::string bytes) {
    copies.push_back(std::move(bytes));
    appendInPlace(copies.back());
}

void MergedText::keep(std::string buffer) { buffers.push_back(std::move(buffer)); }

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
