#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "merger_process.hpp"
#include "trees.hpp"

// What every part of the benchmark shares: the trees it wrote, the running
// merger's folder, and the small steps its figures are made of.

constexpr int kReferencePort = 8081;
// Longer than the service stays idle before it hands its memory back and
// its helper threads end (3 s and 2 s), with time for the kernel to take
// that memory back too.
constexpr std::chrono::seconds kIdleBeforeGet{5};
// Past the prepared servers' ports, kReferencePort + 1 and + 2.
constexpr int kRereadingPort = kReferencePort + 3;

struct Setup {
    std::filesystem::path base;
    std::map<std::string, Tree> trees;
    std::filesystem::path servingDirectory;  // the merger runs here, on "t/main.c"
    std::map<std::string, int> preparedPorts;  // reference servers of each text's size
};

extern Setup setup;

// `cat` of the tree's files, in the order a merge reads them, into one file:
// the floor every figure is set against.
void runCat(const Tree& tree);

// Points the running merger at `tree`: its entry is t/main.c, and t is a
// symbolic link swapped atomically into place.
void serveTree(const Tree& tree);

// Edits one byte of the last file the merge reads, in place, so that the
// next merge's text differs from the last one.
void editOneByte(const Tree& tree);

// The edit of a "changed" run, outside the timed part.
void editUntimedIf(bool changed, benchmark::State& state, const Tree& tree);

bool curlFound();

// One whole curl process fetching /code into a file, as a user would.
void runCurl(int port, const std::string& out = (setup.base / "curl.out").string());

// The reference server on `port`, answering with a text of `size` bytes;
// nothing when it does not start. `mode` and `rest` are its optional
// arguments.
std::unique_ptr<MergerProcess> startReference(const std::string& binary, int port, size_t size,
                                              const std::string& mode = "",
                                              const std::vector<std::string>& rest = {});

double median(std::vector<double> values);
double secondsOf(const std::function<void()>& run);
