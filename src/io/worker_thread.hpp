#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// One thread of its own for one object, the service's single-worker
// pattern: its loop and its callers share one lock and one condition, and it
// has one lifetime rule: its owner starts it (when it is made, or at its first
// use), and when its owner ends the thread is asked to stop and joined. A
// process-wide owner therefore lives until the process's static objects end,
// after main, in the reverse order of their making. The loop runs with the
// lock held and returns once stopping() says so; it may finish what it has
// under way first. The owner declares it after everything its loop uses, so
// that the thread ends before any of that.
class WorkerThread {
public:
    using Lock = std::unique_lock<std::mutex>;

    WorkerThread() = default;
    ~WorkerThread();
    // Starts the thread. Throws std::system_error when no thread can be had.
    void start(std::function<void(Lock&)> loop);
    // Under the lock.
    bool started() const { return thread.joinable(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    Lock lock() { return Lock(mutex); }
    // Wakes every wait, the loop's and its callers'.
    void wake() { changed.notify_all(); }
    template <typename Ready>
    void wait(Lock& lock, Ready ready) {
        changed.wait(lock, ready);
    }
    // False when the time ran out before `ready`.
    template <typename Ready>
    bool waitFor(Lock& lock, std::chrono::nanoseconds time, Ready ready) {
        return changed.wait_for(lock, time, ready);
    }
    // Under the lock.
    bool stopping() const { return stopRequested; }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool stopRequested = false;
    std::thread thread;
};
