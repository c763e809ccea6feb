#pragma once

#include <atomic>

#include "io/spin_pause.hpp"

// A lock held for well under a microsecond at a time, thousands of times a
// merge, by the threads that read ahead. A thread that finds it taken spins
// until it is free: a sleeping mutex made each wait a wake-up, and with
// eight readers they queued behind those. After longer than a holder keeps
// it (one may have lost its processor) the spinner yields between looks.
// What is done under it is kept to moving pointers and counts.
class BriefLock {
public:
    void lock() {
        while (held.exchange(true, std::memory_order_acquire)) {
            waitUntilFree();
        }
    }
    void unlock() { held.store(false, std::memory_order_release); }

private:
    void waitUntilFree() {
        for (int tries = 0; held.load(std::memory_order_relaxed); ++tries) {
            waitBriefly(tries);
        }
    }

    std::atomic<bool> held{false};
};
