#include "merge/following_hash.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <xxhash.h>

#include "io/usable_cores.hpp"

namespace {

// Large enough that a hand-over costs nothing beside hashing it, small
// enough that the helper keeps up with the text as it is built.
constexpr size_t kHandOverBytes = size_t(1) << 20;
// Large texts are merged one at a time but for those stalled on a slow
// source; a second helper keeps one such merge from holding up another.
constexpr size_t kMaxHelpers = 2;
// A helper with nothing to do this long ends, so an idle service holds none.
constexpr std::chrono::seconds kIdleHelperLife{2};

struct FreeXxh3 {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

}  // namespace

struct FollowingHash::State {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::vector<std::string_view>> batches;
    bool busy = false;  // queued for a helper, or being hashed
    bool dropped = false;
    std::unique_ptr<XXH3_state_t, FreeXxh3> xxh3;
};

namespace {

using State = FollowingHash::State;

// Hashes `state`'s batches in order until none is left; one thread at a
// time does, the one that set busy.
void drain(State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.batches.empty() && !state.dropped) {
        std::vector<std::string_view> batch = std::move(state.batches.front());
        state.batches.pop_front();
        lock.unlock();
        for (std::string_view run : batch) {
            XXH3_128bits_update(state.xxh3.get(), run.data(), run.size());
        }
        lock.lock();
    }
    state.busy = false;
    state.idle.notify_all();
}

// The helper threads every large text of the process shares. Never
// destroyed: its threads may still wait on it while the process ends.
class Helpers {
public:
    static Helpers& shared() {
        static Helpers* helpers = new Helpers;
        return *helpers;
    }

    // False when no helper can be had: the caller then hashes itself.
    bool submit(std::shared_ptr<State> state) {
        std::lock_guard<std::mutex> lock(mutex);
        if (idle == 0 && threads < maxThreads) {
            try {
                std::thread(&Helpers::run, this).detach();
                ++threads;
            } catch (const std::system_error&) {
            }
        }
        if (threads == 0) {
            return false;
        }
        queue.push_back(std::move(state));
        work.notify_one();
        return true;
    }

    HashHelperCounts counts() {
        std::lock_guard<std::mutex> lock(mutex);
        return {maxThreads, threads};
    }

private:
    Helpers() : maxThreads(std::min(kMaxHelpers, usableCores() - 1)) {}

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
            std::shared_ptr<State> state = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            drain(*state);
            state.reset();
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::shared_ptr<State>> queue;
    const size_t maxThreads;
    size_t threads = 0;
    size_t idle = 0;
};

}  // namespace

FollowingHash::FollowingHash() : state(std::make_shared<State>()) {
    state->xxh3.reset(XXH3_createState());
    if (!state->xxh3) {
        throw std::bad_alloc();
    }
    XXH3_128bits_reset(state->xxh3.get());
}

FollowingHash::~FollowingHash() {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->dropped = true;
    state->batches.clear();
    state->idle.wait(lock, [this] { return !state->busy; });
}

void FollowingHash::add(std::string_view bytes) {
    pending.push_back(bytes);
    pendingBytes += bytes.size();
    if (pendingBytes >= kHandOverBytes) {
        handOver();
    }
}

void FollowingHash::handOver() {
    if (pending.empty()) {
        return;
    }
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->batches.push_back(std::move(pending));
        start = !state->busy;
        state->busy = true;
    }
    pending = {};
    pendingBytes = 0;
    if (start && !Helpers::shared().submit(state)) {
        drain(*state);
    }
}

FollowingHash::Value FollowingHash::digest() {
    if (!value) {
        handOver();
        std::unique_lock<std::mutex> lock(state->mutex);
        state->idle.wait(lock, [this] { return !state->busy; });
        const XXH128_hash_t hash = XXH3_128bits_digest(state->xxh3.get());
        value = Value{hash.low64, hash.high64};
    }
    return *value;
}

HashHelperCounts hashHelperCounts() { return Helpers::shared().counts(); }
