#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct XXH3_state_s;

// The hash of a large text: the 128-bit XXH3 of the 128-bit XXH3 hashes of
// its consecutive blocks of kBlock bytes (the last one shorter), each hash
// in its canonical 16 bytes. It depends on the bytes alone, however they
// were cut into runs, and unlike the XXH3 of the whole its blocks can be
// hashed on several threads at once.
struct BlockHashValue {
    uint64_t low = 0, high = 0;
};

// The same hash worked out on one thread from bytes that come in order, such
// as a file read back.
class BlockHasher {
public:
    static constexpr size_t kBlock = size_t(1) << 20;

    BlockHasher();
    ~BlockHasher();
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    void update(std::string_view bytes);
    BlockHashValue digest();

    static BlockHashValue of(std::string_view bytes);

private:
    void endBlock();

    XXH3_state_s* block;
    XXH3_state_s* blocks;
    size_t inBlock = 0;
    bool any = false;
};

// The hash above of runs of bytes added one after another, its blocks hashed
// on the process's helper threads as their last bytes are added: whoever builds a
// large text then does not also pay for hashing it, and the hash is ready
// soon after its last byte. Every run added must stay where it is, unchanged,
// until digest() returns or this ends.
class FollowingHash {
public:
    FollowingHash();
    // Blocks not hashed yet are dropped; those a helper is hashing are waited
    // for, so that no helper looks at the runs afterwards.
    ~FollowingHash();
    FollowingHash(const FollowingHash&) = delete;
    FollowingHash& operator=(const FollowingHash&) = delete;

    void add(std::string_view bytes);
    // Waits for every block. No run may be added afterwards.
    BlockHashValue digest();

    struct State;

private:
    void handOver();

    std::shared_ptr<State> state;
    const bool helpersLook;  // whether a called helper waits a while for the next block
    const size_t maxHashers;
    // The runs of the block being filled, on the adding thread.
    std::vector<std::string_view> block;
    size_t blockBytes = 0;
    size_t blocksHandedOver = 0;
    std::optional<BlockHashValue> value;
};
