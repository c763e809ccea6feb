#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "merger_process.hpp"

// The timed benchmarks: merges in-process, whole curls and GETs of the
// running merger, each beside the floor of its tree. Registers them, and
// starts in `preparedServers` the reference servers the curls are set
// against; false when one does not start.
bool registerBenchmarks(const std::filesystem::path& binaryDirectory,
                        std::vector<std::unique_ptr<MergerProcess>>* preparedServers);

// Runs what was registered, then prints the table of ratios of medians.
void runBenchmarks(int* count, char** arguments);
