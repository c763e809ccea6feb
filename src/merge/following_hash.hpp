#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// The 128-bit XXH3 hash of runs of bytes added one after another, worked out
// on a helper thread while more are added: whoever builds a large text then
// does not also pay for hashing it, and the hash is ready soon after its last
// byte. The value is the same as hashing the runs in order on one thread.
// Every run added must stay where it is, unchanged, until digest() returns
// or this ends.
class FollowingHash {
public:
    struct Value {
        uint64_t low = 0, high = 0;
    };

    FollowingHash();
    // Waits until no helper looks at the runs any more; runs not hashed yet
    // are dropped.
    ~FollowingHash();
    FollowingHash(const FollowingHash&) = delete;
    FollowingHash& operator=(const FollowingHash&) = delete;

    void add(std::string_view bytes);
    // Waits for every run added so far. No run may be added afterwards.
    Value digest();

    struct State;

private:
    void handOver();

    std::shared_ptr<State> state;
    // Runs gathered by the adding thread, handed over a megabyte at a time.
    std::vector<std::string_view> pending;
    size_t pendingBytes = 0;
    std::optional<Value> value;
};

// The helper threads now and at most, for the tests.
struct HashHelperCounts {
    size_t maxHelpers;
    size_t helpers;
};
HashHelperCounts hashHelperCounts();
