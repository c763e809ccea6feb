#pragma once

#include <string_view>

// Writes every byte of `bytes` to `fd`, again after a signal or a short
// write; false at the first error, with errno telling which.
bool writeAll(int fd, std::string_view bytes);
