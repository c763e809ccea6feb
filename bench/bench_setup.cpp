/*
 * Holds the shared setup object and the small steps the benchmarks and reports are built from:
 * running cat and curl as child processes, switching the served tree, editing a byte, starting a
 * reference server and timing a call. setup has to be filled first, because runCat, serveTree and
 * startReference read its folders. The child processes are waited for, so a timed call covers
 * their whole life.
 */
#include "bench_setup.hpp"

#include <spawn.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

Setup setup;

void runCat(const Tree& tree) {
    std::vector<std::string> arguments{"cat"};
    for (const auto& file : tree.readOrder) {
        arguments.push_back((tree.root / file).string());
    }
    // These pointers lead into the strings of arguments, so that vector must be complete before
    // this loop and stay untouched until the spawn.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (setup.base / "floor.out").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) {
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void serveTree(const Tree& tree) {
    fs::path link = setup.servingDirectory / "t";
    fs::path fresh = setup.servingDirectory / "t.new";
    // Removing a link that is not there is no error, while one left by an interrupted run would
    // make the creation below throw.
    fs::remove(fresh);
    fs::create_directory_symlink(tree.root, fresh);
    // The rename replaces the link itself in one step, so a request finds either the old tree or
    // the new one, never a missing folder.
    fs::rename(fresh, link);
}

void editOneByte(const Tree& tree) {
    static char next = 'a';
    // The first call writes 'b', the next 'a', and so on. The static is shared without a lock, so
    // edits belong on one thread at a time.
    next = next == 'a' ? 'b' : 'a';
    int fd = ::open((tree.root / tree.readOrder.back()).c_str(), O_WRONLY | O_CLOEXEC);
    // Offset 20 of the first line is inside its letters: no directive changes.
    if (fd < 0 || ::pwrite(fd, &next, 1, 20) != 1) {
        std::abort();
    }
    ::close(fd);
}

void editUntimedIf(bool changed, benchmark::State& state, const Tree& tree) {
    if (changed) {
        state.PauseTiming();
        editOneByte(tree);
        state.ResumeTiming();
    }
}

bool curlFound() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

void runCurl(int port, const std::string& out) {
    std::vector<std::string> arguments{"curl", "-s", "-o", out,
                                       "http://127.0.0.1:" + std::to_string(port) + "/code"};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
        std::abort();
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::unique_ptr<MergerProcess> startReference(const std::string& binary, int port, size_t size,
                                              const std::string& mode,
                                              const std::vector<std::string>& rest) {
    std::vector<std::string> arguments{std::to_string(port), std::to_string(size)};
    // An empty mode is left out altogether, so rest makes sense only with a mode: without one, its
    // first item would take the mode's place.
    if (!mode.empty()) {
        arguments.push_back(mode);
    }
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    auto reference = std::make_unique<MergerProcess>(setup.base, arguments, binary);
    if (!reference->waitUntilServing(10, port)) {
        std::printf("reference server did not start\n");
        return nullptr;
    }
    return reference;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the two middle values: for 4 values, index 2. The
    // list must not be empty.
    return values[values.size() / 2];
}

double secondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
