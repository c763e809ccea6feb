#include "io/hugepages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace {

constexpr uintptr_t kHugePage = uintptr_t(2) * 1024 * 1024;

}  // namespace

void preferHugePages(const void* begin, size_t bytes) {
    if (bytes < 2 * kHugePage) {
        return;
    }
    auto start = reinterpret_cast<uintptr_t>(begin);
    uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t last = (start + bytes) & ~(kHugePage - 1);
    if (last > first) {
        // Only advice: where it is refused, the buffer simply stays as it is.
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}
