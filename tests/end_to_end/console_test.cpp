// End-to-end tests of the console: a standard output that nobody reads holds
// up no answer, and what is written is whole lines in order.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "merger_process.hpp"
#include "scratch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

TEST(Console, ABlockedStandardOutputHoldsUpNoAnswer) {
    ScratchDirectory scratch;
    writeFile("e.c", "x\n");
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
    MergerProcess server(scratch.path(), {"e.c"}, mergerBinary(), pipeEnds[1]);
    ::close(pipeEnds[1]);
    ASSERT_TRUE(server.waitUntilServing()) << server.errors();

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
            for (int i = 0; i < kRequests / 8; ++i) {
                auto start = Clock::now();
                auto res = client.Get("/code");
                double seconds = secondsSince(start);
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
    EXPECT_LT(median(latencies), 0.1);
    EXPECT_LT(*std::max_element(latencies.begin(), latencies.end()), 2.0);
    const long peak = server.statusKilobytes("VmHWM");
    std::printf("resident %ld kB before, peak %ld kB\n", before, peak);
    if (kResidentSizeIsMeaningful) {
        EXPECT_LT(peak - before, 16 * 1024);
    }

    // Once read, the output is whole lines in order; what did not fit is
    // counted on standard error.
    std::string output;
    char buffer[65536];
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
    ASSERT_EQ(output.compare(0, start.size(), start), 0);
    ASSERT_EQ((output.size() - start.size()) % success.size(), 0u);
    size_t written = (output.size() - start.size()) / success.size();
    for (size_t i = 0; i < written; ++i) {
        ASSERT_EQ(output.compare(start.size() + i * success.size(), success.size(), success), 0);
    }
    EXPECT_LT(written, static_cast<size_t>(kRequests));
    EXPECT_EQ(server.errorsWithLines(1), "merger: " + std::to_string(kRequests - written) +
                                             " lines of standard output were dropped while it "
                                             "was blocked\n");
}

}  // namespace
