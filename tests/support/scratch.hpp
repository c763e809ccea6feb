#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

// A fresh temporary directory that is also the working directory while the
// object lives; "merge.cpp" written by a merge lands in it.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return root; }

private:
    std::filesystem::path root;
    std::filesystem::path previous;
};

// Creates the file (and its directories) with exactly these bytes.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// The id of a process that has ended and been reaped: one that no longer runs.
pid_t idOfAnEndedProcess();

// The banner line and empty line that open a file's section of a merged text.
std::string banner(const std::string& name);
