#include "io/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr size_t kMegabyte = size_t(1) << 20;

TEST(ByteBuffer, GrowsKeepingItsBytesAtEverySize) {
    for (size_t start : {size_t(0), size_t(10), kMegabyte - 1, 3 * kMegabyte}) {
        ByteBuffer buffer(start);
        const std::string bytes(start, 'q');
        if (start > 0) {
            std::memcpy(buffer.data(), bytes.data(), start);
        }
        buffer.grow(start * 2 + 5, start);
        ASSERT_GE(buffer.capacity(), start * 2 + 5);
        EXPECT_EQ(std::string(buffer.data(), start), bytes) << start;
        ByteBuffer moved = std::move(buffer);
        EXPECT_EQ(buffer.data(), nullptr);
        EXPECT_EQ(std::string(moved.data(), start), bytes) << start;
    }
}

// A large buffer once freed serves the next one of about its size, and what
// is kept goes back to the system on request.
TEST(ByteBuffer, ReusesAFreedLargeBufferAndReleasesWhatItKeeps) {
    releaseKeptBuffers();
    const char* first = nullptr;
    {
        ByteBuffer large(5 * kMegabyte);
        first = large.data();
        std::memset(large.data(), 1, large.capacity());
    }
    EXPECT_GE(keptBufferBytes(), 5 * kMegabyte);
    {
        ByteBuffer again(5 * kMegabyte - 100);
        EXPECT_EQ(again.data(), first);
    }
    // Kept again, and free: a much smaller buffer still never takes a kept
    // one twice its size.
    EXPECT_GE(keptBufferBytes(), 5 * kMegabyte);
    {
        ByteBuffer small(2 * kMegabyte);
        EXPECT_NE(small.data(), first);
    }
    releaseKeptBuffers();
    EXPECT_EQ(keptBufferBytes(), 0u);
}

// A small text's chunk is a kept mapping too, so that it never stays in a
// request thread's arena once freed; it is served by one of its own size,
// never by a kept buffer of huge pages.
TEST(ByteBuffer, KeepsAChunkSizedBufferApartFromLargeOnes) {
    releaseKeptBuffers();
    const size_t chunk = 256 * 1024;
    const char* first = nullptr;
    { ByteBuffer large(2 * kMegabyte); }
    {
        ByteBuffer small(chunk);
        first = small.data();
        EXPECT_EQ(keptBufferBytes(), 2 * kMegabyte);
    }
    EXPECT_EQ(keptBufferBytes(), 2 * kMegabyte + chunk);
    {
        ByteBuffer again(chunk);
        EXPECT_EQ(again.data(), first);
    }
    releaseKeptBuffers();
    EXPECT_EQ(keptBufferBytes(), 0u);
}

// What a round of reads left untaken goes; what was kept while it ran stays
// for the next.
TEST(ByteBuffer, ReleasesWhatARoundOfReadsLeftUntaken) {
    releaseKeptBuffers();
    { ByteBuffer before(8 * kMegabyte); }
    const size_t keptBefore = keptBufferBytes();
    ASSERT_GE(keptBefore, 8 * kMegabyte);
    const uint64_t round = beginBufferRound();
    { ByteBuffer during(20 * kMegabyte); }
    releaseBuffersKeptBefore(round);
    EXPECT_GE(keptBufferBytes(), 20 * kMegabyte);
    EXPECT_LT(keptBufferBytes(), 20 * kMegabyte + keptBefore);
    releaseBuffersKeptBefore(beginBufferRound());
    EXPECT_EQ(keptBufferBytes(), 0u);
}

}  // namespace
