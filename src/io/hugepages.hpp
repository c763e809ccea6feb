#pragma once

#include <cstddef>

// Asks the kernel to back the not yet touched part of a large buffer with
// huge pages. Faulting in a fresh 4 KiB page costs microseconds here, and a
// merge of a large tree touches hundreds of megabytes of fresh memory; with
// 2 MiB pages that cost all but disappears. Small buffers are left alone.
void preferHugePages(const void* begin, size_t bytes);
