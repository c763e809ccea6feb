#pragma once

#include <string_view>
#include <vector>

// Writes every byte of `bytes` to `fd`, again after a signal or a short
// write; false at the first error, with errno telling which.
bool writeAll(int fd, std::string_view bytes);

// The same for pieces written one after another, gathered into as few
// writev calls as the system allows.
bool writeAll(int fd, const std::vector<std::string_view>& pieces);
