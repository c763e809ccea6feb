// End-to-end tests of the console: a standard output that nobody reads holds
// up no answer, what is written is whole lines in order, also when both
// streams share one slow pipe, and a closed standard descriptor never lets a
// console line reach an answer or merge.cpp.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "merger_process.hpp"
#include "probes.hpp"
#include "scratch.hpp"

namespace {

// The three constants keep their line feed, so a line compared with one of them matches only if it
// arrived whole, terminator included.
const std::string kStartLine = "Merger starter successfully\n";
const std::string kSuccessLine = "Code merged successfully\n";
const std::string kDirectoryLine = "merger: cannot write merge.cpp: Is a directory\n";

// `clients` keep-alive clients fetch /code for `seconds`, while one more reads
// merge.cpp (unless it is a directory); every answer and every read that is
// not exactly `expected` is counted.
struct Traffic {
    // Counts finished requests, failed ones too, so wrongAnswers is a subset of it; wrongReads is
    // a subset of reads in the same way.
    size_t answers = 0;
    size_t wrongAnswers = 0;
    size_t reads = 0;
    size_t wrongReads = 0;
};

// The threads capture the counters and `expected` by reference, which holds because all are joined
// before the return. The time limit is checked between requests, so one begun just before it still
// runs to its end.
Traffic driveTraffic(const std::string& expected, int clients, double seconds) {
    std::atomic<size_t> answers{0}, wrongAnswers{0}, reads{0}, wrongReads{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", 8080);
            // An answer that stalls for 20 seconds comes back as an empty result and counts as
            // wrong, instead of hanging the test.
            client.set_read_timeout(20, 0);
            while (secondsSince(start) < seconds) {
                auto res = client.Get("/code");
                ++answers;
                if (!res || res->status != 200 || res->body != expected) {
                    ++wrongAnswers;
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (secondsSince(start) < seconds) {
            // While merge.cpp is missing or a directory, nothing is counted and the thread naps
            // for 1 ms, so `reads` stays 0 in the directory cases.
            if (!std::filesystem::is_regular_file("merge.cpp")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++reads;
            // The whole text is compared, so a read that catches a half-written file counts as
            // wrong.
            if (readFile("merge.cpp") != expected) {
                ++wrongReads;
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    return {answers, wrongAnswers, reads, wrongReads};
}

// The pipe is left unread until every client has finished, then drained, and the lines that
// arrived plus those reported dropped must add up to the requests sent.
TEST(Console, ABlockedStandardOutputHoldsUpNoAnswer) {
    ScratchDirectory scratch;
    writeFile("e.c", "x\n");
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
    MergerProcess server(scratch.path(), {"e.c"}, mergerBinary(), pipeEnds[1]);
    ::close(pipeEnds[1]);
    ASSERT_TRUE(server.waitUntilServing()) << server.errors();

    // Baseline and peak are taken once the server is up, so the growth checked below leaves out
    // its start.
    const long before = server.residentKilobytes();
    server.resetPeakResident();
    // Nobody reads the pipe: it is full after some 150 lines, the backlog
    // after some 2,600 more.
    constexpr int kRequests = 4000;
    std::vector<double> latencies;
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", 8080);
            client.set_read_timeout(20, 0);
            // 4000 / 8 gives 500 requests per client; the count must divide evenly, since the drop
            // report is checked against kRequests.
            for (int i = 0; i < kRequests / 8; ++i) {
                auto start = Clock::now();
                auto res = client.Get("/code");
                double seconds = secondsSince(start);
                // EXPECT rather than ASSERT, which would only leave this lambda; this way a failed
                // request still adds its latency.
                EXPECT_TRUE(res && res->status == 200);
                std::lock_guard<std::mutex> lock(mutex);
                latencies.push_back(seconds);
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    std::printf("%d requests with standard output blocked: median %.2f ms, slowest %.1f ms\n",
                kRequests, median(latencies) * 1000,
                *std::max_element(latencies.begin(), latencies.end()) * 1000);
    // An answer that waited for the pipe could not finish before the clients do, as reading starts
    // only after them, so it would break these limits.
    EXPECT_LT(median(latencies), 0.1);
    EXPECT_LT(*std::max_element(latencies.begin(), latencies.end()), 2.0);
    // Read before the pipe is drained, so the peak covers the time when output was held back.
    const long peak = server.statusKilobytes("VmHWM");
    std::printf("resident %ld kB before, peak %ld kB\n", before, peak);
    if (kResidentSizeIsMeaningful) {
        EXPECT_LT(peak - before, 16 * 1024);
    }

    // Once read, the output is whole lines in order; what did not fit is
    // counted on standard error.
    std::string output;
    char buffer[65536];
    // The server is still running, so end of file is not what ends this loop: a second without
    // data is.
    for (;;) {
        pollfd waiting{pipeEnds[0], POLLIN, 0};
        if (::poll(&waiting, 1, 1000) <= 0) {
            break;
        }
        ssize_t n = ::read(pipeEnds[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeEnds[0]);
    const std::string start = "Merger starter successfully\n";
    const std::string success = "Code merged successfully\n";
    // Must come first: it proves the output is at least as long as the start line, so the unsigned
    // subtractions below cannot wrap.
    ASSERT_EQ(output.compare(0, start.size(), start), 0);
    ASSERT_EQ((output.size() - start.size()) % success.size(), 0u);
    size_t written = (output.size() - start.size()) / success.size();
    for (size_t i = 0; i < written; ++i) {
        ASSERT_EQ(output.compare(start.size() + i * success.size(), success.size(), success), 0);
    }
    // Strictly fewer, or nothing was dropped and the blocked case was not exercised.
    EXPECT_LT(written, static_cast<size_t>(kRequests));
    // Each request accounts for one success line, written or dropped: with 2,750 written, the
    // report must say 1,250.
    EXPECT_EQ(server.errorsWithLines(1), "merger: " + std::to_string(kRequests - written) +
                                             " lines of standard output were dropped while it "
                                             "was blocked\n");
}

struct ClosedDescriptors {
    const char* what;
    // Descriptor numbers the server is started without: 0 is standard input, 1 output, 2 error.
    std::vector<int> closed;
    bool sideFileIsADirectory;  // so that every merge also writes to stderr
};

// A newly opened file or socket gets the lowest free descriptor, so with 0 and 1 closed a
// connection or merge.cpp could land on 1 and receive console lines.
TEST(Console, ClosedStandardDescriptorsNeverReachAnswersOrMergeCpp) {
    const ClosedDescriptors cases[] = {
        {"<&- >&-", {0, 1}, false},
        {"<&- 2>&-, merge.cpp a directory", {0, 2}, true},
        {">&- 2>&-", {1, 2}, false},
        {"<&- >&- 2>&-, merge.cpp a directory", {0, 1, 2}, true},
    };
    for (const auto& c : cases) {
        ScratchDirectory scratch;
        writeFile("e.c", "int main() { return 0; }\n");
        const std::string expected = banner("e.c") + "int main() { return 0; }\n";
        if (c.sideFileIsADirectory) {
            std::filesystem::create_directory("merge.cpp");
        }
        MergerProcess server(scratch.path(), {"e.c"}, mergerBinary(), -1, -1, c.closed);
        ASSERT_TRUE(server.waitUntilServing()) << c.what;
        Traffic traffic = driveTraffic(expected, 16, 2);
        std::printf("%s: %zu of %zu answers wrong, %zu of %zu reads of merge.cpp wrong\n", c.what,
                    traffic.wrongAnswers, traffic.answers, traffic.wrongReads, traffic.reads);
        // Without a minimum, zero wrong answers out of zero would pass.
        EXPECT_GT(traffic.answers, 100u) << c.what;
        EXPECT_EQ(traffic.wrongAnswers, 0u) << c.what;
        EXPECT_EQ(traffic.wrongReads, 0u) << c.what;
        if (!c.sideFileIsADirectory) {
            EXPECT_GT(traffic.reads, 0u) << c.what;
        }
    }
}

// Both streams on one pipe, read 200 bytes every 2 ms: slower than the
// service writes, so the console backs up, drops lines and says so, and
// every line that arrives must still be whole.
TEST(Console, LinesStayWholeOnAPipeSharedByBothStreams) {
    ScratchDirectory scratch;
    writeFile("e.c", "x\n");
    std::filesystem::create_directory("merge.cpp");
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    MergerProcess server(scratch.path(), {"e.c"}, mergerBinary(), pipeEnds[1], pipeEnds[1]);
    ::close(pipeEnds[1]);

    std::atomic<bool> clientsDone{false};
    std::string output;
    // Reading starts before the wait for the server, so the pipe is drained from the first line
    // on. Only this thread touches `output` until it is joined, so no lock is needed.
    std::thread reader([&] {
        char buffer[200];
        for (;;) {
            pollfd waiting{pipeEnds[0], POLLIN, 0};
            // The short timeout lets the flag be looked at again; once the clients are done, a
            // full second of silence means the backlog has been drained.
            if (::poll(&waiting, 1, clientsDone ? 1000 : 100) <= 0) {
                if (clientsDone) {
                    break;
                }
                continue;
            }
            ssize_t n = ::read(pipeEnds[0], buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            output.append(buffer, static_cast<size_t>(n));
            if (!clientsDone) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    ASSERT_TRUE(server.waitUntilServing());
    Traffic traffic = driveTraffic(banner("e.c") + "x\n", 8, 2);
    clientsDone = true;
    reader.join();
    ::close(pipeEnds[0]);

    const std::set<std::string> whole = {kStartLine, kSuccessLine, kDirectoryLine};
    size_t lines = 0, torn = 0, dropReports = 0;
    for (size_t at = 0; at < output.size();) {
        size_t feed = output.find('\n', at);
        // Without a further line feed, `substr` takes the rest, so a cut-off tail such as "Code
        // mer" becomes a line of its own and is counted as torn.
        std::string line = output.substr(at, feed == std::string::npos ? feed : feed - at + 1);
        at = feed == std::string::npos ? output.size() : feed + 1;
        ++lines;
        // The number and the stream's name vary, so a report is recognised by its fixed parts; the
        // last includes the line feed, so a truncated report does not pass.
        bool dropReport = line.rfind("merger: ", 0) == 0 &&
                          line.find(" lines of standard ") != std::string::npos &&
                          line.find(" were dropped while it was blocked\n") != std::string::npos;
        dropReports += dropReport ? 1 : 0;
        const bool listeningNotice = line.rfind("merger: listening on every interface ", 0) == 0 &&
                                     line.back() == '\n';
        if (whole.count(line) == 0 && !dropReport && !listeningNotice) {
            ++torn;
            ADD_FAILURE() << "torn line: " << line;
        }
    }
    std::printf("%zu answers; %zu lines through the shared pipe, %zu torn, %zu drop reports\n",
                traffic.answers, lines, torn, dropReports);
    EXPECT_EQ(traffic.wrongAnswers, 0u);
    EXPECT_EQ(output.compare(0, kStartLine.size(), kStartLine), 0);
    // Guards the check for torn lines against passing on almost no output.
    EXPECT_GT(lines, 100u);
    EXPECT_EQ(torn, 0u);
}

}  // namespace
