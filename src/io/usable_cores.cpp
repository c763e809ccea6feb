/*
 * Counts the affinity mask of the calling thread, falling back on hardware_concurrency, whose 0
 * for "unknown" becomes 1.
 */
#include "io/usable_cores.hpp"

#include <thread>

#include <sched.h>

size_t usableCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                          ? CPU_COUNT(&allowed)
                          : static_cast<int>(std::thread::hardware_concurrency());
    return cores > 1 ? static_cast<size_t>(cores) : 1;
}
