#include "io/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// While carving, small buffers lie one after another in one kept mapping,
// which goes back to the kept ones only when the last buffer in it and the
// carving from it have ended, never while a buffer still holds it.
TEST(ByteBuffer, CarvesSmallBuffersFromAMappingThatOutlivesNoneOfThem) {
    releaseKeptBuffers();
    {
        ByteBuffer::Carving carving;
        ByteBuffer first(1000);
        ByteBuffer second(2000);
        EXPECT_EQ(second.data(), first.data() + 1008);
        const char* firstMapping = first.data();
        auto inFirstMapping = [&](const ByteBuffer& buffer) {
            return buffer.data() >= firstMapping && buffer.data() < firstMapping + kMegabyte;
        };
        ByteBuffer large(100 * 1024);
        EXPECT_FALSE(inFirstMapping(large));
        std::vector<ByteBuffer> more;
        for (int i = 0; i < 20; ++i) {
            more.emplace_back(60 * 1024);
        }
        EXPECT_TRUE(inFirstMapping(more.front()));
        EXPECT_FALSE(inFirstMapping(more.back()));
        EXPECT_EQ(keptBufferBytes(), 0u);
        // The first mapping, carved from no longer, goes back with the last
        // of its buffers, and not before.
        more.clear();
        EXPECT_EQ(keptBufferBytes(), 0u);
        first = ByteBuffer();
        second = ByteBuffer();
        EXPECT_EQ(keptBufferBytes(), kMegabyte);
        // The second is still carved from, and then still held by `last`.
        ByteBuffer last(500);
        std::memset(last.data(), 7, 500);
        releaseKeptBuffers();
        EXPECT_EQ(keptBufferBytes(), 0u);
        EXPECT_EQ(last.data()[499], 7);
    }
    EXPECT_EQ(keptBufferBytes(), kMegabyte);
    releaseKeptBuffers();
    EXPECT_EQ(keptBufferBytes(), 0u);
}

// A text read in one round and freed as a whole, once the next round has
// begun, leaves no mapping held for the part it had.
TEST(ByteBuffer, CarvesEachRoundFromMappingsOfItsOwn) {
    releaseKeptBuffers();
    {
        ByteBuffer::Carving carving;
        beginBufferRound();
        std::vector<ByteBuffer> earlier;
        for (int i = 0; i < 3; ++i) {
            earlier.emplace_back(10 * 1024);
        }
        beginBufferRound();
        ByteBuffer later(10 * 1024);
        const char* const earlierMapping = earlier.front().data();
        EXPECT_FALSE(later.data() >= earlierMapping && later.data() < earlierMapping + kMegabyte);
        earlier.clear();
        EXPECT_EQ(keptBufferBytes(), kMegabyte);
    }
    releaseKeptBuffers();
    EXPECT_EQ(keptBufferBytes(), 0u);
}

// Threads carving at once get buffers that never overlap, whichever thread
// frees them.
TEST(ByteBuffer, CarvesBuffersApartForThreadsSideBySide) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::vector<ByteBuffer>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            ByteBuffer::Carving carving;
            for (int i = 0; i < kEach; ++i) {
                const size_t size = 1 + static_cast<size_t>(i * 131 + t * 17) % (64 * 1024);
                made[t].emplace_back(size);
                std::memset(made[t].back().data(), 'a' + t, size);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const size_t size = 1 + static_cast<size_t>(i * 131 + t * 17) % (64 * 1024);
            const ByteBuffer& buffer = made[t][static_cast<size_t>(i)];
            ASSERT_EQ(buffer.capacity(), size);
            ASSERT_EQ(std::string(buffer.data(), size), std::string(size, static_cast<char>('a' + t)))
                << t << " " << i;
        }
    }
    made.clear();
    releaseKeptBuffers();
    EXPECT_EQ(keptBufferBytes(), 0u);
}

}  // namespace
