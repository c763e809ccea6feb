#include "io/byte_buffer.hpp"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "io/hugepages.hpp"
#include "io/memory_policy.hpp"

namespace {

// From this size on a buffer is a mapping of its own: whole huge pages from
// kHugeGranule on, quarters of a megabyte below. The chunks of a small text
// are such buffers too. In malloc's arenas they would stay for good: glibc
// hands back the free top of a thread's arena only when a free there finds
// it past the trim threshold, never on malloc_trim, so each arena that
// request threads merged in would keep up to that much when idle.
constexpr size_t kMappedFrom = size_t(256) << 10;
constexpr size_t kSmallGranule = size_t(256) << 10;
constexpr size_t kHugeGranule = size_t(2) << 20;
// Kept mappings in all: the buffers of a tree of a few hundred megabytes.
constexpr size_t kKeptAtMost = size_t(256) << 20;

size_t roundUp(size_t bytes) {
    const size_t granule = bytes >= kHugeGranule ? kHugeGranule : kSmallGranule;
    return (bytes + granule - 1) / granule * granule;
}

class KeptMappings {
public:
    // A kept mapping of at least `bytes` and at most twice that, so a small
    // buffer never pins a huge one; otherwise a fresh one.
    std::pair<char*, size_t> take(size_t bytes) {
        const size_t wanted = roundUp(bytes);
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto fit = kept.lower_bound(wanted);
            if (fit != kept.end() && fit->first <= 2 * wanted) {
                std::pair<char*, size_t> found{fit->second.bytes, fit->first};
                keptBytes -= fit->first;
                kept.erase(fit);
                return found;
            }
        }
        void* fresh = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
        if (fresh == MAP_FAILED) {
            throw std::bad_alloc();
        }
        preferHugePages(fresh, wanted);
        return {static_cast<char*>(fresh), wanted};
    }

    void giveBack(char* bytes, size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (keptBytes + size <= kKeptAtMost) {
                kept.emplace(size, Kept{bytes, rounds});
                keptBytes += size;
                return;
            }
        }
        ::munmap(bytes, size);
    }

    void releaseAll() {
        std::multimap<size_t, Kept> gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone.swap(kept);
            keptBytes = 0;
        }
        for (const auto& [size, mapping] : gone) {
            ::munmap(mapping.bytes, size);
        }
    }

    uint64_t beginRound() {
        std::lock_guard<std::mutex> lock(mutex);
        return ++rounds;
    }

    void releaseKeptBefore(uint64_t round) {
        std::vector<std::pair<char*, size_t>> gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = kept.begin(); it != kept.end();) {
                if (it->second.round < round) {
                    gone.emplace_back(it->second.bytes, it->first);
                    keptBytes -= it->first;
                    it = kept.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& [bytes, size] : gone) {
            ::munmap(bytes, size);
        }
    }

    size_t bytesKept() {
        std::lock_guard<std::mutex> lock(mutex);
        return keptBytes;
    }

private:
    struct Kept {
        char* bytes;
        uint64_t round;  // the last round begun when it was kept
    };
    std::mutex mutex;
    std::multimap<size_t, Kept> kept;  // by size
    size_t keptBytes = 0;
    uint64_t rounds = 0;
};

// Never destroyed: buffers may be freed by threads that outlive main's
// statics.
KeptMappings& keptMappings() {
    static auto* mappings = new KeptMappings;
    return *mappings;
}

}  // namespace

ByteBuffer::ByteBuffer(size_t capacity) {
    if (capacity >= kMappedFrom) {
        std::tie(bytes, room) = keptMappings().take(capacity);
        mapped = true;
    } else if (capacity > 0) {
        bytes = static_cast<char*>(::operator new(capacity));
        room = capacity;
    }
}

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : bytes(std::exchange(other.bytes, nullptr)),
      room(std::exchange(other.room, 0)),
      mapped(std::exchange(other.mapped, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        bytes = std::exchange(other.bytes, nullptr);
        room = std::exchange(other.room, 0);
        mapped = std::exchange(other.mapped, false);
    }
    return *this;
}

void ByteBuffer::grow(size_t capacity, size_t keep) {
    if (capacity <= room) {
        return;
    }
    ByteBuffer larger(capacity);
    if (keep > 0) {
        std::memcpy(larger.bytes, bytes, keep);
    }
    *this = std::move(larger);
}

void ByteBuffer::release() {
    if (mapped) {
        keptMappings().giveBack(bytes, room);
    } else if (bytes != nullptr) {
        ::operator delete(bytes);
    }
    bytes = nullptr;
    room = 0;
    mapped = false;
}

void releaseKeptBuffers() { keptMappings().releaseAll(); }

uint64_t beginBufferRound() { return keptMappings().beginRound(); }

void releaseBuffersKeptBefore(uint64_t round) { keptMappings().releaseKeptBefore(round); }

size_t keptBufferBytes() { return keptMappings().bytesKept(); }
