#include "io/helper_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
