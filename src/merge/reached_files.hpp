#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "merge/File.hpp"

// What makes a compiler read a file once however often it is included.
struct IncludeOnce {
    bool pragmaOnce = false;
    // The whole text is one include guard: `#ifndef X` (or `#if !defined(X)`)
    // and `#define X` first, its `#endif` last, with only blanks and comments
    // around them. The offsets of its two directive lines.
    bool guarded = false;
    size_t guardOpen = ~size_t(0);
    size_t guardClose = ~size_t(0);
};
IncludeOnce includeOnceOf(const File& file);

// The files a merge in the compiler reading has reached, told by device and
// inode as a compiler's #pragma once tells them, whatever path reached them.
class ReachedFiles {
public:
    enum class Verdict {
        Expand,   // expanded here: it is now on the chain of includes
        Dropped,  // a #pragma once file already expanded, or a guarded one
                  // already expanded outside any conditional block
        Cycle,    // it is being expanded: an include cycle
    };
    // The entry, expanded first; what makes it read once goes to `once`.
    void enterEntry(const File& entry, IncludeOnce* once);
    // `file` is reached by a directive, inside a conditional block or not.
    // When it is to be expanded, what makes it read once goes to `once`; a
    // file dropped again is not looked at again.
    Verdict reach(const File& file, bool insideConditional, IncludeOnce* once);
    // The expansion of `file` ended.
    void leave(const File& file);

private:
    struct Key {
        uint64_t device, inode;
        bool operator==(const Key& other) const {
            return device == other.device && inode == other.inode;
        }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return static_cast<size_t>(key.inode * 0x9e3779b97f4a7c15ULL ^ key.device);
        }
    };
    struct State {
        bool onChain = false;
        bool expanded = false;
        bool expandedOutside = false;
        bool pragmaOnce = false;  // as its first expansion found it
        bool guarded = false;
    };
    std::unordered_map<Key, State, KeyHash> files;
};
