#include "io/helper_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "io/usable_cores.hpp"

namespace {

// Beside a merge's own thread and its readers, eight more read a 100 MB file
// in about 8 ms and hash it in 1.5 ms more, against 9.5 and 2.3 ms on four.
constexpr size_t kMaxHelpers = 8;
constexpr std::chrono::seconds kIdleHelperLife{2};

}  // namespace

struct HelperPool::State {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> queue;
    size_t maxThreads = 0;
    size_t threads = 0;
    size_t idle = 0;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (queue.empty()) {
                ++idle;
                const bool woken = work.wait_for(lock, kIdleHelperLife) == std::cv_status::no_timeout;
                --idle;
                if (!woken && queue.empty()) {
                    --threads;
                    return;
                }
                continue;
            }
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }
};

HelperPool::HelperPool() : state(new State) {
    state->maxThreads = std::min(kMaxHelpers, usableCores() - 1);
}

HelperPool& HelperPool::shared() {
    static HelperPool* pool = new HelperPool;
    return *pool;
}

bool HelperPool::submit(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->idle <= state->queue.size() && state->threads < state->maxThreads) {
        try {
            std::thread(&State::run, state).detach();
            ++state->threads;
        } catch (const std::system_error&) {
        }
    }
    if (state->threads == 0) {
        return false;
    }
    try {
        state->queue.push_back(std::move(task));
    } catch (const std::bad_alloc&) {
        return false;
    }
    state->work.notify_one();
    return true;
}

HelperPool::Counts HelperPool::counts() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return {state->maxThreads, state->threads};
}

namespace {

// The tasks of one runSideBySide, shared with the helpers that take part.
struct Round {
    std::mutex mutex;
    std::condition_variable ended;
    size_t next = 0;
    size_t count = 0;
    size_t running = 0;
    const std::function<void(size_t)>* task = nullptr;  // while next < count
    std::exception_ptr failure;

    // Runs tasks until none is left to start.
    void takePart() {
        std::unique_lock<std::mutex> lock(mutex);
        while (next < count) {
            const size_t index = next++;
            ++running;
            lock.unlock();
            std::exception_ptr thrown;
            try {
                (*task)(index);
            } catch (...) {
                thrown = std::current_exception();
            }
            lock.lock();
            if (thrown && !failure) {
                failure = thrown;
            }
            --running;
        }
        ended.notify_all();
    }
};

}  // namespace

void runSideBySide(size_t count, const std::function<void(size_t)>& task) {
    auto round = std::make_shared<Round>();
    round->count = count;
    round->task = &task;
    // Nothing may leave before the wait below: a helper already given the
    // round may still call the task.
    try {
        for (size_t helper = 1; helper < count; ++helper) {
            if (!HelperPool::shared().submit([round] { round->takePart(); })) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
    }
    round->takePart();
    std::unique_lock<std::mutex> lock(round->mutex);
    round->ended.wait(lock, [&] { return round->running == 0; });
    if (round->failure) {
        std::rethrow_exception(round->failure);
    }
}

void dropBeside(std::shared_ptr<void> owned) noexcept {
    try {
        HelperPool::shared().submit([owned = std::move(owned)]() mutable { owned.reset(); });
    } catch (...) {
        // No room to queue it: it went as the task was unwound.
    }
}
