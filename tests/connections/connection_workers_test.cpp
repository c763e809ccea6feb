#include "connections/connection_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A gate the jobs wait behind until the test opens it.
class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

bool waitUntil(const std::function<bool()>& condition) {
    for (auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < 10s;) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// Every connection gets a thread of its own at once, up to the cap; past it,
// jobs wait for a running thread and none is lost.
TEST(ConnectionWorkers, GivesEachJobAThreadUpToTheCap) {
    ConnectionWorkers workers(4, 5000ms);
    Latch latch;
    std::atomic<int> running{0}, done{0};
    for (int i = 0; i < 10; ++i) {
        workers.enqueue([&] {
            ++running;
            latch.wait();
            --running;
            ++done;
        });
    }
    ASSERT_TRUE(waitUntil([&] { return running == 4; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running, 4) << "more threads than the cap";
    latch.open();
    ASSERT_TRUE(waitUntil([&] { return done == 10; }));
    workers.shutdown();
}

size_t threadsOfThisProcess() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// A thread left idle ends after its idle time; a later job gets one again.
// Shutdown runs what is queued and waits for every thread.
TEST(ConnectionWorkers, IdleThreadsEndAndShutdownWaitsForAll) {
    // A sanitizer's runtime may start a thread of its own at the first thread.
    std::thread([] {}).join();
    const size_t before = threadsOfThisProcess();
    auto workers = std::make_unique<ConnectionWorkers>(8, 50ms);
    std::atomic<int> done{0};
    workers->enqueue([&] { ++done; });
    ASSERT_TRUE(waitUntil([&] { return done == 1; }));
    EXPECT_TRUE(waitUntil([&] { return threadsOfThisProcess() == before; }))
        << "the idle thread did not end";
    workers->enqueue([&] { ++done; });
    ASSERT_TRUE(waitUntil([&] { return done == 2; }));

    for (int i = 0; i < 20; ++i) {
        workers->enqueue([&] {
            std::this_thread::sleep_for(5ms);
            ++done;
        });
    }
    workers->shutdown();
    EXPECT_EQ(done, 22);
    EXPECT_TRUE(waitUntil([&] { return threadsOfThisProcess() == before; }));
    workers.reset();
}

}  // namespace
