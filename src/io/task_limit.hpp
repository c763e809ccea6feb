#pragma once

#include <cstddef>
#include <optional>

// How many tasks (threads) this process may have at most, as far as it can
// tell: the pids limit of its control group, or the user's process limit.
// Nothing when neither sets one, or neither can be read.
std::optional<size_t> taskLimit();
