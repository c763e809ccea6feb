#include "io/helper_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Every task runs exactly once, and all have ended when the call returns,
// however many rounds share the pool at once; a task's exception comes out
// of the call, after the others have run.
TEST(HelperPool, RunsEachTaskOnceAndPassesOnAFailure) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                std::vector<std::atomic<int>> runs(37);
                runSideBySide(runs.size(), [&](size_t index) { ++runs[index]; });
                for (const std::atomic<int>& count : runs) {
                    wrong += count.load() != 1;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);

    std::vector<std::atomic<int>> runs(9);
    EXPECT_THROW(runSideBySide(runs.size(),
                               [&](size_t index) {
                                   ++runs[index];
                                   if (index == 4) {
                                       throw std::runtime_error("part 4");
                                   }
                               }),
                 std::runtime_error);
    for (const std::atomic<int>& count : runs) {
        EXPECT_EQ(count.load(), 1);
    }
    EXPECT_LE(HelperPool::shared().counts().helpers, HelperPool::shared().counts().maxHelpers);
}

// What is handed over is freed once, off the caller's thread when a helper
// can be had, and soon; the caller keeps nothing of it.
TEST(HelperPool, DropsWhatItIsGivenOnceAndSoon) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> freed{0};
    std::atomic<int> freedHere{0};
    std::weak_ptr<void> watched;
    for (int i = 0; i < 20; ++i) {
        std::shared_ptr<void> owned(new int(i), [&, caller](void* bytes) {
            delete static_cast<int*>(bytes);
            freedHere += std::this_thread::get_id() == caller;
            ++freed;
        });
        watched = owned;
        dropBeside(std::move(owned));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (freed.load() < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(freed.load(), 20);
    EXPECT_TRUE(watched.expired());
    if (HelperPool::shared().counts().maxHelpers > 0) {
        EXPECT_LT(freedHere.load(), 20);
    } else {
        EXPECT_EQ(freedHere.load(), 20);
    }
}

}  // namespace
