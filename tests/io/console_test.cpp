#include "io/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Points standard output and standard error at pipes for as long as it
// lives.
class CapturedStreams {
public:
    explicit CapturedStreams(bool shared) {
        for (int i : {0, 1}) {
            if (i == 0 || !shared) {
                EXPECT_EQ(::pipe2(pipes[i], O_CLOEXEC), 0);
            } else {
                pipes[1][0] = -1;
                pipes[1][1] = ::dup(pipes[0][1]);
            }
        }
        // One page apart: whatever the console's backlog, a pipe that
        // nobody reads is full long before it. Shared, the pipe holds all
        // that a test writes.
        if (!shared) {
            ::fcntl(pipes[0][1], F_SETPIPE_SZ, 4096);
        }
        saved[0] = ::dup(STDOUT_FILENO);
        saved[1] = ::dup(STDERR_FILENO);
        ::dup2(pipes[0][1], STDOUT_FILENO);
        ::dup2(pipes[1][1], STDERR_FILENO);
    }
    ~CapturedStreams() {
        drainConsole(2000ms);
        ::dup2(saved[0], STDOUT_FILENO);
        ::dup2(saved[1], STDERR_FILENO);
        for (int fd : {saved[0], saved[1], pipes[0][0], pipes[0][1], pipes[1][0], pipes[1][1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // What has come through stream 0 (stdout, or both) or 1 (stderr) so far.
    std::string read(int stream) {
        std::string bytes;
        char buffer[65536];
        pollfd ready{pipes[stream][0], POLLIN, 0};
        while (::poll(&ready, 1, 100) > 0) {
            const ssize_t got = ::read(pipes[stream][0], buffer, sizeof(buffer));
            if (got <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return bytes;
    }

private:
    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    int saved[2] = {-1, -1};
};

std::vector<std::string> linesOf(const std::string& bytes) {
    std::vector<std::string> lines;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Lines from many threads to both streams, which are one pipe: every line
// comes whole, each thread's in the order it wrote them.
TEST(Console, KeepsLinesWholeAndInOrderOnOnePipe) {
    constexpr int kThreads = 8, kLines = 100;  // some 30 KB in all
    std::string bytes;
    bool drained = false;
    {
        CapturedStreams streams(true);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    const std::string text = std::to_string(t) + " " + std::to_string(i) + " " +
                                             std::string(static_cast<size_t>(i % 50), 'x');
                    if (i % 3 == 0) {
                        printError(text);
                    } else {
                        printLine(text);
                    }
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
        drained = drainConsole(2000ms);
        bytes = streams.read(0);
    }
    ASSERT_TRUE(drained);
    std::vector<int> next(kThreads, 0);
    size_t count = 0;
    for (std::string line : linesOf(bytes)) {
        if (line.rfind("merger: ", 0) == 0) {
            line = line.substr(8);
        }
        int t = -1, i = -1;
        std::istringstream fields(line);
        fields >> t >> i;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]) << "out of order or torn: " << line;
        EXPECT_EQ(line, std::to_string(t) + " " + std::to_string(i) + " " +
                            std::string(static_cast<size_t>(i % 50), 'x'));
        next[t] = i + 1;
        ++count;
    }
    EXPECT_EQ(count, size_t(kThreads * kLines));
}

// Standard output that nobody reads holds up no caller; past its backlog,
// lines are dropped, counted, and the count is said on standard error once
// the output drains.
TEST(Console, DropsPastItsBacklogWhileBlockedAndSaysHowMany) {
    const std::string line(1000, 'o');
    std::chrono::steady_clock::duration took{};
    bool drainedWhileBlocked = true, drainedOnceRead = false;
    size_t written = 0;
    std::string errors;
    {
        // What a failed assertion prints would go to the pipes too: the
        // assertions come once the streams are back.
        CapturedStreams streams(false);
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 400; ++i) {  // 400 KB, past a pipe's 64 KB and the backlog
            printLine(line);
        }
        took = std::chrono::steady_clock::now() - started;
        drainedWhileBlocked = drainConsole(100ms);
        std::string out = streams.read(0);
        for (auto until = std::chrono::steady_clock::now() + 2s;
             !drainedOnceRead && std::chrono::steady_clock::now() < until;) {
            drainedOnceRead = drainConsole(10ms);
            out += streams.read(0);
        }
        out += streams.read(0);
        written = linesOf(out).size();
        errors = streams.read(1);
    }
    EXPECT_LT(took, 1s) << "a caller waited for the pipe";
    EXPECT_FALSE(drainedWhileBlocked);
    EXPECT_TRUE(drainedOnceRead);
    EXPECT_LT(written, 400u);
    EXPECT_EQ(errors, "merger: " + std::to_string(400 - written) +
                          " lines of standard output were dropped while it was blocked\n");
}

}  // namespace
