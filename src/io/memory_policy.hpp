#pragma once

#include <cstddef>

// How the service's memory goes to and from the system, in one place.

// Allocations of this size or more are mappings of their own: ByteBuffer maps
// them itself, and malloc is told to do the same, so that a freed one goes
// back at once (or to ByteBuffer's bounded keep) instead of staying in the
// arena of whichever worker happened to free it.
constexpr size_t kLargeAllocation = size_t(1) << 20;

// Sets malloc's thresholds and arenas for a service of many workers. Called
// once at start, before the workers.
void applyMemoryPolicy();

// Hands what malloc holds free back to the system: after cut connections
// left their buffers, or when the service has been idle.
void returnFreeMemory();
