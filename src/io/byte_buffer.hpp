#pragma once

#include <cstddef>
#include <cstdint>

// Room for bytes that a read is about to fill, so never zero-filled first.
//
// Large buffers are mappings of their own, and a freed one is kept for the
// next buffer of about its size: a tree read again and again then reuses
// memory that is already faulted in, instead of having the kernel clear
// fresh pages for every read. What is kept is bounded, and handed back to
// the system by releaseKeptBuffers().
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(size_t capacity);
    ~ByteBuffer();
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // While one lives on a thread, the small buffers made there are carved
    // one after another out of shared mappings of a megabyte, kept for reuse
    // like large buffers, rather than taken from malloc: for threads that
    // read many files whose buffers outlive them together (a tree read
    // ahead). A mapping goes back when the last buffer carved from it ends.
    class Carving {
    public:
        Carving();
        ~Carving();
        Carving(const Carving&) = delete;
        Carving& operator=(const Carving&) = delete;

    private:
        bool was;
    };

    char* data() { return bytes; }
    const char* data() const { return bytes; }
    size_t capacity() const { return room; }

    // Moves to a buffer of at least `capacity` bytes, of which the first
    // `keep` are carried over. The bytes move; views of the old ones end.
    void grow(size_t capacity, size_t keep);

    struct Slab;

private:
    void release();

    char* bytes = nullptr;
    size_t room = 0;
    bool mapped = false;
    Slab* slab = nullptr;  // the mapping it was carved from, if any
};

// Unmaps every large buffer kept for reuse; for an idle process.
void releaseKeptBuffers();

// A round of reads, such as one merge, begins; the number names it. Its
// small buffers are carved from mappings that no buffer of an earlier round
// was carved from.
uint64_t beginBufferRound();

// Unmaps the buffers kept since before `round` began and still not taken:
// after a read of a whole tree, those of another tree. Those kept while the
// round ran, freed by others meanwhile, stay for the next.
void releaseBuffersKeptBefore(uint64_t round);

// Bytes of the buffers kept for reuse now.
size_t keptBufferBytes();
