#pragma once

#include <thread>

// One turn of a thread that spins on a value another thread is about to
// change: the processor is told so, which keeps the spin from flooding the
// memory system and lets the core's other work go on.
inline void pauseWhileSpinning() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The `tries`-th look (counting from 0) of a thread waiting for another to
// finish something brief: a spin at first, then, past the time that takes,
// the processor given up between looks, since that thread may have lost its
// own.
inline void waitBriefly(int tries) {
    constexpr int kSpins = 2000;
    if (tries < kSpins) {
        pauseWhileSpinning();
    } else {
        std::this_thread::yield();
    }
}
