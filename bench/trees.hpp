#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// A generated source tree. Paths are relative to `root`; `readOrder` lists the
// files in the order a merge reads them, for the `cat` floor.
struct Tree {
    std::filesystem::path root;
    std::string entry;
    std::vector<std::string> readOrder;
    size_t bytes = 0;
};

// `files` files in nested folders, each included once, from a 4-ary tree of
// includes; together about `totalBytes` of lines 40 to 100 bytes long.
Tree writeNestedTree(const std::filesystem::path& root, size_t files, size_t totalBytes);
// A chain: each file includes the next one.
Tree writeChain(const std::filesystem::path& root, size_t files);
// One file of `totalBytes`.
Tree writeSingleFile(const std::filesystem::path& root, size_t totalBytes);
