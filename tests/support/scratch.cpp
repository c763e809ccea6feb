/*
 * Gives tests a temporary working directory and helpers for the files in it. The working directory
 * belongs to the whole process, so relative paths in every thread follow it while a
 * ScratchDirectory lives.
 */
#include "scratch.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

ScratchDirectory::ScratchDirectory() : previous(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "merger-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so the pattern then holds the
    // real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root = pattern;
    std::filesystem::current_path(root);
}

ScratchDirectory::~ScratchDirectory() {
    std::filesystem::current_path(previous);
    std::error_code ignored;
    // Owner rights are added back first, since a test may have taken them from the root and
    // removal needs them.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root, ignored);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    char buffer[1 << 16];
    // The last, partial read sets the fail state yet still delivers bytes, hence the gcount check.
    // A file that cannot be opened yields an empty string.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
    }
    return bytes;
}

std::string banner(const std::string& name) { return "/** vantrel -> " + name + " **/\n\n"; }

pid_t idOfAnEndedProcess() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    ::waitpid(child, nullptr, 0);
    return child;
}
