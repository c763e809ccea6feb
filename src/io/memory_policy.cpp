#include "io/memory_policy.hpp"

#include <malloc.h>

namespace {

// A fixed threshold also keeps glibc from raising it on its own after the
// first large free.
constexpr int kMmapThreshold = static_cast<int>(kLargeAllocation);
// Fixing the threshold also fixes the trim threshold at its small default, and
// an arena would then hand its free top back after every request only to
// fault it in again on the next. Half a megabyte per arena is room for a
// merge's file buffers, the text's chunks being mappings of their own; it is
// also what each arena may keep while the service is idle, since glibc's
// malloc_trim never trims the top of an arena other than the main one.
constexpr int kTrimThreshold = 512 << 10;
// With hundreds of workers glibc would open up to eight arenas per core, each
// keeping its free top; a bounded set caps what is kept in all, while still
// leaving concurrent merges enough arenas not to queue on their locks.
constexpr int kArenas = 16;

}  // namespace

void applyMemoryPolicy() {
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    ::mallopt(M_ARENA_MAX, kArenas);
}

void returnFreeMemory() { ::malloc_trim(0); }
