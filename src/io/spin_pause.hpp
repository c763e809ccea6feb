#pragma once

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
