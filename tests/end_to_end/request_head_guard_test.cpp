// End-to-end tests of what one client can cost the service: request heads
// that never end or trickle in are cut off and their memory handed back,
// while normal requests, slow readers and idle keep-alive connections go on.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "merger_process.hpp"
#include "probes.hpp"
#include "scratch.hpp"

namespace {

struct FloodResult {
    int connections = 0;
    int cut = 0;
    double longestConnection = 0;  // seconds from connect to cut
    size_t sent = 0;
};

// For `seconds`, sends `head` and then `filler` again and again, at
// `bytesPerSecond` in all; whenever the server cuts the connection, starts
// over on a new one, as a determined client would.
FloodResult flood(const std::string& head, const std::string& filler, double bytesPerSecond,
                  double seconds, const std::string& source) {
    FloodResult result;
    auto start = Clock::now();
    while (secondsSince(start) < seconds) {
        int sock = connectLoopback(8080, source);
        if (sock < 0) {
            break;
        }
        ++result.connections;
        auto connected = Clock::now();
        ::send(sock, head.data(), head.size(), MSG_NOSIGNAL);
        bool cut = false;
        while (!cut && secondsSince(start) < seconds) {
            if (closedByServer(sock)) {
                cut = true;
                break;
            }
            if (static_cast<double>(result.sent) > bytesPerSecond * secondsSince(start)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ssize_t n = ::send(sock, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                result.sent += static_cast<size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd waiting{sock, POLLOUT, 0};
                ::poll(&waiting, 1, 10);
            } else {
                cut = true;
            }
        }
        if (cut) {
            ++result.cut;
            result.longestConnection = std::max(result.longestConnection, secondsSince(connected));
        }
        ::close(sock);
    }
    return result;
}

struct Flood {
    const char* what;
    std::string head;
    std::string filler;
    int connections;
    double bytesPerSecond;  // per connection
};

class RequestHeadGuard : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile("e.c", "int main() { return 0; }\n");
        expected = banner("e.c") + "int main() { return 0; }\n";
        server = std::make_unique<MergerProcess>(scratch.path(), std::vector<std::string>{"e.c"});
        ASSERT_TRUE(server->waitUntilServing()) << server->errors();
    }

    ScratchDirectory scratch;
    std::string expected;
    std::unique_ptr<MergerProcess> server;
};

constexpr double kMegabyte = 1024 * 1024;

TEST_F(RequestHeadGuard, CutsFloodedHeadsAndGivesTheirMemoryBack) {
    std::string headerLines;
    for (int i = 0; i < 8192; ++i) {
        headerLines += "X: a\r\n";
    }
    const std::vector<Flood> floods = {
        {"an endless header line", "GET /code HTTP/1.1\r\nHost: localhost\r\nX-Long: ",
         std::string(64 * 1024, 'h'), 1, 100 * kMegabyte},
        {"an endless request line", "GET /", std::string(64 * 1024, 'r'), 1, 100 * kMegabyte},
        {"a flood of header lines", "GET /code HTTP/1.1\r\nHost: localhost\r\n", headerLines, 1,
         100 * kMegabyte},
        {"8 endless header lines at once", "GET /code HTTP/1.1\r\nHost: localhost\r\nX-Long: ",
         std::string(64 * 1024, 'h'), 8, 25 * kMegabyte},
    };
    Prober prober(expected);
    for (const auto& f : floods) {
        const long before = server->residentKilobytes();
        server->resetPeakResident();
        std::vector<FloodResult> results(static_cast<size_t>(f.connections));
        std::vector<std::thread> senders;
        for (int i = 0; i < f.connections; ++i) {
            senders.emplace_back(
                // From addresses of their own: the cut connections of a flood
                // count against its address until their workers end.
                [&, i] {
                    results[i] =
                        flood(f.head, f.filler, f.bytesPerSecond, 3, loopbackSource(20 + i));
                });
        }
        for (auto& sender : senders) {
            sender.join();
        }
        const long peak = server->statusKilobytes("VmHWM");
        // The worker of a cut connection frees what it held as it ends.
        long after = server->residentKilobytes();
        for (auto start = Clock::now(); after - before > 16 * 1024 && secondsSince(start) < 2;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            after = server->residentKilobytes();
        }
        for (const auto& result : results) {
            std::printf(
                "%s: %.0f MB in 3 s over %d connections, %d cut, the longest after %.3f s\n",
                f.what, static_cast<double>(result.sent) / kMegabyte, result.connections,
                result.cut, result.longestConnection);
            // Every connection but the one the flood's end left open was cut.
            EXPECT_GE(result.cut, result.connections - 1) << f.what;
            EXPECT_GT(result.cut, 0) << f.what;
            // A sanitized build, beside other suites, reads far more slowly.
            EXPECT_LT(result.longestConnection, kResidentSizeIsMeaningful ? 1.0 : 5.0) << f.what;
        }
        std::printf("%s: resident %ld kB before, peak %ld kB, %ld kB after\n", f.what, before, peak,
                    after);
        if (kResidentSizeIsMeaningful) {
            EXPECT_LT(peak - before, 32 * 1024) << f.what;
            EXPECT_LT(after - before, 16 * 1024) << f.what;
        }
    }
    prober.finish();
    std::printf("normal requests meanwhile: %zu, median %.1f ms\n", prober.count(),
                prober.medianLatency() * 1000);
    EXPECT_GT(prober.count(), 0u);
    EXPECT_EQ(prober.failed(), 0u);
    EXPECT_LT(prober.medianLatency(), 0.1);
    EXPECT_TRUE(portIsOpen());
}

// Clients that send their request head a byte a second: the library's read
// timeout never fires, since each byte comes within it.
TEST_F(RequestHeadGuard, CutsTricklingHeadsInTime) {
    constexpr int kClients = 300;
    const std::string head = "GET /code HTTP/1.1\r\nHost: localhost\r\nUser-Agent: trickle\r\n\r\n";
    const long before = server->residentKilobytes();
    server->resetPeakResident();
    std::vector<int> socks;
    for (int i = 0; i < kClients; ++i) {
        int sock = connectLoopback(8080, loopbackSource(i / 32));
        ASSERT_GE(sock, 0);
        socks.push_back(sock);
    }
    Prober prober(expected);
    std::vector<double> cutAfter(kClients, -1);
    auto start = Clock::now();
    for (size_t sent = 0; secondsSince(start) < 17 && sent < head.size(); ++sent) {
        for (int i = 0; i < kClients; ++i) {
            if (cutAfter[i] < 0 &&
                (closedByServer(socks[i]) ||
                 ::send(socks[i], head.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)) {
                cutAfter[i] = secondsSince(start);
            }
        }
        if (std::count(cutAfter.begin(), cutAfter.end(), -1.0) == 0) {
            break;
        }
        // A second between bytes, looking for cuts every 100 ms meanwhile.
        for (int tick = 0; tick < 10; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int i = 0; i < kClients; ++i) {
                if (cutAfter[i] < 0 && closedByServer(socks[i])) {
                    cutAfter[i] = secondsSince(start);
                }
            }
        }
    }
    prober.finish();
    for (int sock : socks) {
        ::close(sock);
    }
    double first = *std::min_element(cutAfter.begin(), cutAfter.end());
    double last = *std::max_element(cutAfter.begin(), cutAfter.end());
    std::printf(
        "%d trickling clients: first cut after %.1f s, last after %.1f s; "
        "%zu normal requests meanwhile, median %.1f ms\n",
        kClients, first, last, prober.count(), prober.medianLatency() * 1000);
    const long peak = server->statusKilobytes("VmHWM");
    std::printf("resident %ld kB before, peak %ld kB\n", before, peak);
    if (kResidentSizeIsMeaningful) {
        EXPECT_LT(peak - before, 32 * 1024);
    }
    EXPECT_GE(first, 9.0) << "a head still within its deadline was cut";
    EXPECT_LE(last, 16.0);
    EXPECT_EQ(std::count(cutAfter.begin(), cutAfter.end(), -1.0), 0);
    EXPECT_EQ(prober.failed(), 0u);
    EXPECT_LT(prober.medianLatency(), 0.1);
}

TEST_F(RequestHeadGuard, LeavesSlowReadersAndKeptConnectionsAlone) {
    std::string big;
    for (int i = 0; big.size() < 8 * 1024 * 1024; ++i) {
        big += "int value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    }
    writeFile("big.c", big);
    writeFile("e.c", "#include \"big.c\"\n");
    const std::string text = banner("e.c") + banner("big.c") + big;

    // Reads its 8 MB answer at 2 MB/s, for four seconds.
    std::thread slowReader([&] {
        int sock = connectLoopback();
        std::string request = "GET /code HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[64 * 1024];
        auto start = Clock::now();
        for (;;) {
            ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            reply.append(buffer, static_cast<size_t>(n));
            while (static_cast<double>(reply.size()) > 2 * kMegabyte * secondsSince(start)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ::close(sock);
        EXPECT_TRUE(reply.size() >= text.size() &&
                    reply.compare(reply.size() - text.size(), text.size(), text) == 0)
            << "slow reader got " << reply.size() << " bytes";
    });
    // One keep-alive connection: a request every 3 s for 12 s, each of its
    // heads sent over 2 s, longer than the guard's deadline in all.
    int sock = connectLoopback();
    ASSERT_GE(sock, 0);
    const std::string head = "GET /code HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int round = 0; round < 4; ++round) {
        for (size_t at = 0; at < head.size(); at += 8) {
            ::send(sock, head.data() + at, std::min<size_t>(8, head.size() - at), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        // The answer's head, then its body, which is the text.
        std::string reply;
        char buffer[64 * 1024];
        while (reply.find("\r\n\r\n") == std::string::npos ||
               reply.size() < reply.find("\r\n\r\n") + 4 + text.size()) {
            ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
            ASSERT_GT(n, 0) << "round " << round << ": the connection was cut";
            reply.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << round;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ::close(sock);
    slowReader.join();
}

}  // namespace
