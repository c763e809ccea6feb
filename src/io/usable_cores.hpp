#pragma once

#include <cstddef>

// The processors this process may run on, which taskset or a container may
// make fewer than the machine's; at least 1.
size_t usableCores();
