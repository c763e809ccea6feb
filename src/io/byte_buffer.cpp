#include "io/byte_buffer.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "io/brief_lock.hpp"
#include "io/memory_policy.hpp"
#include "io/spin_pause.hpp"

namespace {

// From this size on a buffer is a mapping of its own: in steps of 2 MB from
// kLargeGranule on, of a quarter of a megabyte below. The chunks of a small
// text are such buffers too. In malloc's arenas they would stay for good:
// glibc hands back the free top of a thread's arena only when a free there
// finds it past the trim threshold, never on malloc_trim, so each arena that
// request threads merged in would keep up to that much when idle.
constexpr size_t kMappedFrom = size_t(256) << 10;
constexpr size_t kSmallGranule = size_t(256) << 10;
constexpr size_t kLargeGranule = size_t(2) << 20;
// Kept mappings in all: the buffers of a tree of a few hundred megabytes.
constexpr size_t kKeptAtMost = size_t(256) << 20;

size_t roundUp(size_t bytes) {
    const size_t granule = bytes >= kLargeGranule ? kLargeGranule : kSmallGranule;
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
        // In small pages, though a huge page is one fault instead of 512: a
        // machine that hands the memory a process freed back to its host, as
        // virtual machines often do, builds each huge page again from the
        // host's pages within that one fault. The 100 MB file's first byte
        // 5 s after the last GET came after 67-85 ms so, 17-18 ms in small
        // pages.
        void* fresh = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
        if (fresh == MAP_FAILED) {
            throw std::bad_alloc();
        }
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

// Carved buffers: at most this large, so that what a mapping cannot fit at
// its end (left unused until the mapping goes) stays a small part of it.
constexpr size_t kCarvedAtMost = size_t(64) << 10;
constexpr size_t kSlabSize = size_t(1) << 20;
constexpr size_t kCarvedAlignment = 16;

thread_local bool carving = false;

}  // namespace

// A kept mapping that buffers are carved from; each buffer, and being the
// one carved from now, holds a reference.
struct ByteBuffer::Slab {
    char* bytes;
    size_t size;
    std::atomic<size_t> references{1};

    void release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            keptMappings().giveBack(bytes, size);
            delete this;
        }
    }
};

namespace {

// One mapping is carved from at a time, by every carving thread: a second
// one part-used would be memory that no buffer holds. Eight readers carve
// a buffer each for every file they read, a few thousand times within a
// few milliseconds: the lock they take is a brief one, and the next mapping
// is found outside it, by one thread while the others wait. Were each to
// take one, the spares would go back to be kept as if just used and stay
// past the round's release, which raised the peak over 10 edited GETs of
// the large tree from 1.04 to 1.12 x the text.
class Carver {
public:
    std::pair<char*, ByteBuffer::Slab*> carve(size_t capacity) {
        const size_t taken = (capacity + kCarvedAlignment - 1) / kCarvedAlignment * kCarvedAlignment;
        for (int tries = 0;; ++tries) {
            {
                std::lock_guard<BriefLock> lock(mutex);
                if (fits(taken)) {
                    return carveFromCurrent(taken);
                }
                if (!refilling) {
                    refilling = true;
                    break;
                }
            }
            waitBriefly(tries);
        }
        ByteBuffer::Slab* fresh = nullptr;
        try {
            fresh = freshSlab();
        } catch (...) {
            std::lock_guard<BriefLock> lock(mutex);
            refilling = false;
            throw;
        }
        ByteBuffer::Slab* spent = nullptr;
        std::pair<char*, ByteBuffer::Slab*> carved;
        {
            std::lock_guard<BriefLock> lock(mutex);
            spent = std::exchange(current, fresh);
            used = 0;
            refilling = false;
            carved = carveFromCurrent(taken);
        }
        if (spent != nullptr) {
            spent->release();
        }
        return carved;
    }

    // Lets go of the mapping carved from now, which goes back once its
    // buffers have.
    void letGo() {
        ByteBuffer::Slab* spent = nullptr;
        {
            std::lock_guard<BriefLock> lock(mutex);
            spent = std::exchange(current, nullptr);
        }
        if (spent != nullptr) {
            spent->release();
        }
    }

private:
    static ByteBuffer::Slab* freshSlab() {
        auto [bytes, size] = keptMappings().take(kSlabSize);
        try {
            return new ByteBuffer::Slab{bytes, size};
        } catch (const std::bad_alloc&) {
            keptMappings().giveBack(bytes, size);
            throw;
        }
    }

    // Under the lock.
    bool fits(size_t taken) const { return current != nullptr && used + taken <= current->size; }

    std::pair<char*, ByteBuffer::Slab*> carveFromCurrent(size_t taken) {
        current->references.fetch_add(1, std::memory_order_relaxed);
        std::pair<char*, ByteBuffer::Slab*> carved{current->bytes + used, current};
        used += taken;
        return carved;
    }

    BriefLock mutex;
    ByteBuffer::Slab* current = nullptr;
    size_t used = 0;
    bool refilling = false;  // a thread is finding the next mapping
};

// Never destroyed, like the kept mappings.
Carver& carver() {
    static auto* shared = new Carver;
    return *shared;
}

}  // namespace

ByteBuffer::Carving::Carving() : was(std::exchange(carving, true)) {}

ByteBuffer::Carving::~Carving() { carving = was; }

ByteBuffer::ByteBuffer(size_t capacity) {
    if (carving && capacity > 0 && capacity <= kCarvedAtMost) {
        std::tie(bytes, slab) = carver().carve(capacity);
        room = capacity;
    } else if (capacity >= kMappedFrom) {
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
      mapped(std::exchange(other.mapped, false)),
      slab(std::exchange(other.slab, nullptr)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        bytes = std::exchange(other.bytes, nullptr);
        room = std::exchange(other.room, 0);
        mapped = std::exchange(other.mapped, false);
        slab = std::exchange(other.slab, nullptr);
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
    if (slab != nullptr) {
        slab->release();
    } else if (mapped) {
        keptMappings().giveBack(bytes, room);
    } else if (bytes != nullptr) {
        ::operator delete(bytes);
    }
    bytes = nullptr;
    room = 0;
    mapped = false;
    slab = nullptr;
}

// The mapping carved from now first: when its buffers are gone it is kept,
// and then released with the rest.
void releaseKeptBuffers() {
    carver().letGo();
    keptMappings().releaseAll();
}

// The last round's text goes as a whole once sent, and a mapping shared with
// it would stay, for the part that text held, as long as this round's.
uint64_t beginBufferRound() {
    carver().letGo();
    return keptMappings().beginRound();
}

void releaseBuffersKeptBefore(uint64_t round) { keptMappings().releaseKeptBefore(round); }

size_t keptBufferBytes() { return keptMappings().bytesKept(); }
