#include "merge/following_hash.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include <xxhash.h>

#include "io/helper_pool.hpp"
#include "io/spin_pause.hpp"
#include "io/usable_cores.hpp"

namespace {

struct FreeState {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};
using OwnedState = std::unique_ptr<XXH3_state_t, FreeState>;

XXH3_state_t* freshState() {
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) {
        throw std::bad_alloc();
    }
    XXH3_128bits_reset(state);
    return state;
}

void addCanonical(XXH3_state_t* blocks, XXH128_hash_t hash) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, hash);
    XXH3_128bits_update(blocks, &canonical, sizeof(canonical));
}

BlockHashValue valueOf(XXH128_hash_t hash) { return {hash.low64, hash.high64}; }

}  // namespace

BlockHasher::BlockHasher() : block(freshState()), blocks(nullptr) {
    try {
        blocks = freshState();
    } catch (...) {
        XXH3_freeState(block);
        throw;
    }
}

BlockHasher::~BlockHasher() {
    XXH3_freeState(block);
    XXH3_freeState(blocks);
}

void BlockHasher::update(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t take = std::min(bytes.size(), kBlock - inBlock);
        XXH3_128bits_update(block, bytes.data(), take);
        inBlock += take;
        any = true;
        bytes.remove_prefix(take);
        if (inBlock == kBlock) {
            endBlock();
        }
    }
}

void BlockHasher::endBlock() {
    addCanonical(blocks, XXH3_128bits_digest(block));
    XXH3_128bits_reset(block);
    inBlock = 0;
}

BlockHashValue BlockHasher::digest() {
    if (inBlock > 0 || !any) {
        endBlock();
    }
    return valueOf(XXH3_128bits_digest(blocks));
}

BlockHashValue BlockHasher::of(std::string_view bytes) {
    BlockHasher hasher;
    hasher.update(bytes);
    return hasher.digest();
}

struct FollowingHash::State {
    struct Job {
        size_t index;
        std::vector<std::string_view> runs;
    };
    std::mutex mutex;
    std::condition_variable done;
    std::deque<Job> jobs;          // blocks handed over and not started
    size_t started = 0;            // blocks a thread is hashing
    std::vector<XXH128_hash_t> hashes;  // by block
    bool failed = false;                // a block found no memory to be hashed in
    size_t hashers = 0;                 // helpers called to hash blocks, not ended
    std::atomic<size_t> queued{0};      // jobs.size(), for a hasher looking without the lock
    std::atomic<bool> ending{false};    // no block comes any more
};

namespace {

using State = FollowingHash::State;

// Waking a helper costs the thread that builds the text some tens of
// microseconds on a virtual machine, a fifth of what a block takes it to
// build. With processors to spare, a helper called to hash stays a while
// after its last block, looking for the next one without sleeping: a tree
// of many files then wakes one helper or two, not one every few blocks. A
// burst of blocks (one large file's) calls more, one for every few waiting.
// On fewer processors a looking helper would take the time of the thread
// that builds the text: blocks then go over a few at a time, and a helper
// hashes all that wait.
constexpr size_t kBlocksPerWake = 4;
constexpr size_t kWaitingPerHasher = 2;
constexpr size_t kCoresToLookOn = 4;
constexpr std::chrono::microseconds kLookFor{1000};

// Hashes one waiting block; false when none waits. Under `lock`, which it
// lets go while it hashes.
bool hashOneWaiting(State& state, std::unique_lock<std::mutex>& lock) {
    if (state.jobs.empty()) {
        return false;
    }
    State::Job job = std::move(state.jobs.front());
    state.jobs.pop_front();
    state.queued.store(state.jobs.size(), std::memory_order_relaxed);
    ++state.started;
    lock.unlock();
    XXH128_hash_t hash{};
    bool hashed = false;
    try {
        const OwnedState hashing(freshState());
        for (std::string_view run : job.runs) {
            XXH3_128bits_update(hashing.get(), run.data(), run.size());
        }
        hash = XXH3_128bits_digest(hashing.get());
        hashed = true;
    } catch (const std::bad_alloc&) {
    }
    lock.lock();
    state.failed = state.failed || !hashed;
    state.hashes[job.index] = hash;
    --state.started;
    state.done.notify_all();
    return true;
}

// Hashes the blocks handed over until none is left.
void hashWaitingBlocks(State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (hashOneWaiting(state, lock)) {
    }
}

// Whether another block came within kLookFor, looked for without the lock.
bool blockCameSoon(const State& state) {
    const auto until = std::chrono::steady_clock::now() + kLookFor;
    while (std::chrono::steady_clock::now() < until) {
        if (state.queued.load(std::memory_order_relaxed) > 0) {
            return true;
        }
        if (state.ending.load(std::memory_order_relaxed)) {
            return false;
        }
        for (int i = 0; i < 16; ++i) {
            pauseWhileSpinning();
        }
    }
    return false;
}

// A called helper's work: the waiting blocks, and when `looks`, the next
// ones as they come.
void hashAsBlocksCome(State& state, bool looks) {
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        while (hashOneWaiting(state, lock)) {
        }
        if (!looks || state.ending.load(std::memory_order_relaxed)) {
            break;
        }
        lock.unlock();
        const bool came = blockCameSoon(state);
        lock.lock();
        if (!came && state.jobs.empty()) {
            break;
        }
    }
    --state.hashers;
}

// Has a helper hash what waits; false when none can be had.
bool callHelper(const std::shared_ptr<State>& state, bool looks) {
    return HelperPool::shared().submit([state, looks] { hashAsBlocksCome(*state, looks); });
}

}  // namespace

FollowingHash::FollowingHash()
    : state(std::make_shared<State>()),
      helpersLook(usableCores() >= kCoresToLookOn),
      maxHashers(std::max<size_t>(1, HelperPool::shared().counts().maxHelpers)) {}

FollowingHash::~FollowingHash() {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->ending = true;
    state->jobs.clear();
    state->queued = 0;
    state->done.wait(lock, [this] { return state->started == 0; });
}

void FollowingHash::add(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t take = std::min(bytes.size(), BlockHasher::kBlock - blockBytes);
        block.push_back(bytes.substr(0, take));
        blockBytes += take;
        bytes.remove_prefix(take);
        if (blockBytes == BlockHasher::kBlock) {
            handOver();
        }
    }
}

void FollowingHash::handOver() {
    bool call = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->hashes.emplace_back();
        state->jobs.push_back({blocksHandedOver++, std::move(block)});
        state->queued.store(state->jobs.size(), std::memory_order_relaxed);
        if (helpersLook) {
            call = state->hashers < maxHashers &&
                   (state->hashers == 0 ||
                    state->jobs.size() > kWaitingPerHasher * state->hashers);
        } else {
            call = blocksHandedOver % kBlocksPerWake == 0;
        }
        state->hashers += call ? 1 : 0;
    }
    block = {};
    blockBytes = 0;
    if (call && !callHelper(state, helpersLook)) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            --state->hashers;
        }
        hashWaitingBlocks(*state);
    }
}

BlockHashValue FollowingHash::digest() {
    if (!value) {
        if (blockBytes > 0 || blocksHandedOver == 0) {
            handOver();
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        state->ending = true;
        // The last blocks are hashed side by side, here and on helpers, as
        // what the first byte of an answer waits for.
        for (size_t waiting = state->jobs.size(); waiting > 1; --waiting) {
            ++state->hashers;
            lock.unlock();
            const bool called = callHelper(state, false);
            lock.lock();
            if (!called) {
                --state->hashers;
                break;
            }
        }
        lock.unlock();
        hashWaitingBlocks(*state);
        lock.lock();
        state->done.wait(lock, [this] { return state->started == 0; });
        if (state->failed) {
            throw std::bad_alloc();
        }
        const OwnedState blocks(freshState());
        for (const XXH128_hash_t& hash : state->hashes) {
            addCanonical(blocks.get(), hash);
        }
        value = valueOf(XXH3_128bits_digest(blocks.get()));
    }
    return *value;
}
