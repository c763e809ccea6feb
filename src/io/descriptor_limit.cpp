/*
 * Picks a target from the hard limit and the kernel's cap, then requests it as the soft limit;
 * failures go unreported.
 */
#include "io/descriptor_limit.hpp"

#include <fstream>

#include <sys/resource.h>

namespace {

// The kernel's cap on any process's descriptor table (fs.nr_open).
rlim_t kernelMaximum() {
    std::ifstream in("/proc/sys/fs/nr_open");
    // Stays 1048576 if the file cannot be opened, since extraction from a failed stream leaves its
    // target untouched.
    rlim_t maximum = 1 << 20;
    in >> maximum;
    return maximum;
}

}  // namespace

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY || wanted > kernelMaximum()) {
        wanted = kernelMaximum();
    }
    // Never lowers a soft limit already at or above the target.
    if (wanted > limit.rlim_cur) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}
