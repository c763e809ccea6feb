// End-to-end tests of what connections that do nothing cost the service:
// silent ones and idle keep-alive ones, by the thousand and from many
// addresses, take no processor time and keep nobody else waiting; heads of
// many short lines cost what they weigh; the bounds hold in a small task
// limit, without /proc, and for a client that reconnects as fast as it can.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "merger_process.hpp"
#include "probes.hpp"
#include "scratch.hpp"
#include "served_tree.hpp"

namespace {

constexpr bool kSanitized = !kResidentSizeIsMeaningful;
const std::string kGet = "GET /code HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Reads one whole answer to a GET off `sock` (its Content-Length tells its
// end); false when the connection fails or ends first. Sets `closing` when
// the server said it closes the connection after it.
bool readAnswer(int sock, std::string* body, bool* closing = nullptr) {
    std::string bytes;
    char buffer[65536];
    size_t headEnd = std::string::npos;
    size_t length = 0;
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = bytes.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const size_t at = bytes.find("Content-Length: ");
                if (at == std::string::npos || at > headEnd) {
                    return false;
                }
                length = std::stoul(bytes.substr(at + 16));
                if (closing != nullptr) {
                    *closing = bytes.find("Connection: close") < headEnd;
                }
            }
        }
        if (headEnd != std::string::npos && bytes.size() >= headEnd + 4 + length) {
            *body = bytes.substr(headEnd + 4, length);
            return bytes.compare(0, 12, "HTTP/1.1 200") == 0;
        }
        pollfd waiting{sock, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) <= 0) {
            return false;
        }
        const ssize_t got = ::recv(sock, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

// As many descriptors as the hard limit allows, for tests that hold
// thousands of connections.
size_t raiseOwnDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

class IdleConnections : public ServedTree {
protected:
    void SetUp() override {
        writeFile("main.c", "int x;\n");
        expected = banner("main.c") + "int x;\n";
    }

    std::string expected;
};

struct Crowd {
    const char* what;
    int connections;
    int addresses;
    bool answeredFirst;  // idle after one answer, or silent from the start
};

// Connections that stay open and do nothing, reopened as the service closes
// them: the service's processor time while they are held, and the answers
// another address gets meanwhile.
TEST_F(IdleConnections, CostNoProcessorAndKeepNobodyWaiting) {
    const std::vector<Crowd> crowds = {
        {"2,000 silent connections from 40 addresses", 2000, 40, false},
        {"1,000 keep-alive connections idle after an answer, 40 addresses", 1000, 40, true},
        {"12,000 silent connections from 188 addresses", 12000, 188, false},
    };
    const size_t descriptors = raiseOwnDescriptorLimit();
    start();
    for (const Crowd& crowd : crowds) {
        if (descriptors < static_cast<size_t>(crowd.connections) + 1000) {
            std::printf("%s: skipped, %zu descriptors at most\n", crowd.what, descriptors);
            continue;
        }
        std::vector<int> held(static_cast<size_t>(crowd.connections), -1);
        auto source = [&](size_t i) {
            return loopbackSource(100 + static_cast<int>(i) % crowd.addresses);
        };
        int notAnswered = 0;
        auto reopen = [&](size_t i) {
            held[i] = connectLoopback(8080, source(i));
            if (held[i] >= 0 && crowd.answeredFirst) {
                std::string body;
                ::send(held[i], kGet.data(), kGet.size(), MSG_NOSIGNAL);
                notAnswered += readAnswer(held[i], &body) && body == expected ? 0 : 1;
            }
        };
        for (size_t i = 0; i < held.size(); ++i) {
            reopen(i);
        }
        Prober prober(expected, loopbackSource(99));
        const double cpuBefore = server->cpuSeconds();
        const auto started = Clock::now();
        long reopened = 0;
        const double seconds = 3;
        while (secondsSince(started) < seconds) {
            for (size_t i = 0; i < held.size(); ++i) {
                if (held[i] < 0 || closedByServer(held[i])) {
                    if (held[i] >= 0) {
                        ::close(held[i]);
                    }
                    reopen(i);
                    ++reopened;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const double cores = (server->cpuSeconds() - cpuBefore) / secondsSince(started);
        prober.finish();
        int open = 0;
        for (int& sock : held) {
            open += sock >= 0 ? 1 : 0;
            if (sock >= 0) {
                ::close(sock);
            }
        }
        std::printf(
            "%s: %d open, %ld reopened in %.0f s; server used %.3f cores; %zu GETs from another "
            "address, median %.1f ms, slowest %.1f ms, %zu not exact\n",
            crowd.what, open, reopened, seconds, cores, prober.count(),
            prober.medianLatency() * 1000, prober.slowestLatency() * 1000, prober.failed());
        EXPECT_EQ(open, crowd.connections) << crowd.what;
        EXPECT_EQ(notAnswered, 0) << crowd.what;
        EXPECT_EQ(prober.failed(), 0u) << crowd.what;
        EXPECT_GT(prober.count(), 10u) << crowd.what;
        EXPECT_LT(prober.slowestLatency(), kSanitized ? 5.0 : 1.0) << crowd.what;
        if (!kSanitized) {
            EXPECT_LT(cores, 0.25) << crowd.what;
            EXPECT_LT(prober.medianLatency(), 0.05) << crowd.what;
        }
        // The closed connections leave the service before the next crowd.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// Heads of 60 KB of short header lines on 2,560 connections, under the head
// bound each: the header lines past the hundredth end each head with a 400,
// so memory stays near idle and another client is answered at once.
TEST_F(IdleConnections, HeadsOfShortLinesCostWhatTheyWeigh) {
    raiseOwnDescriptorLimit();
    start();
    std::string head = "GET /code HTTP/1.1\r\nHost: localhost\r\n";
    while (head.size() < 60 * 1024) {
        head += "a:b\r\n";
    }
    const long idle = server->residentKilobytes();
    server->resetPeakResident();
    Prober prober(expected, loopbackSource(99));
    constexpr int kConnections = 2560;
    std::vector<int> senders(kConnections, -1);
    for (int i = 0; i < kConnections; ++i) {
        senders[i] = connectLoopback(8080, loopbackSource(100 + i % 40));
        if (senders[i] >= 0) {
            ::send(senders[i], head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    prober.finish();
    const long peak = server->statusKilobytes("VmHWM");
    int refused = 0;
    for (int sock : senders) {
        if (sock >= 0) {
            char reply[12] = {};
            refused += ::recv(sock, reply, sizeof(reply), MSG_DONTWAIT) == 12 &&
                               std::string(reply, 12) == "HTTP/1.1 400"
                           ? 1
                           : 0;
            ::close(sock);
        }
    }
    std::printf(
        "2,560 heads of 60 KB short lines from 40 addresses: %d answered 400; resident %ld kB "
        "idle, peak %ld kB; %zu GETs from another address, slowest %.1f ms, %zu not exact\n",
        refused, idle, peak, prober.count(), prober.slowestLatency() * 1000, prober.failed());
    EXPECT_GT(refused, kConnections / 2);
    EXPECT_EQ(prober.failed(), 0u);
    EXPECT_GT(prober.count(), 5u);
    if (!kSanitized) {
        EXPECT_LT(peak - idle, 256 * 1024);
        EXPECT_LT(prober.slowestLatency(), 1.0);
    }
}

// 64 keep-alive clients from one address, each closed by the service after
// its 100th request and reconnecting at once: the reconnection finds its
// address's room, never a reset.
TEST_F(IdleConnections, AClientReconnectingAsItsConnectionClosesFindsRoom) {
    start();
    constexpr int kClients = 64;
    const int requests = kSanitized ? 120 : 300;
    const std::string source = loopbackSource(30);
    std::atomic<int> errors{0}, answered{0}, reconnects{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            int sock = connectLoopback(8080, source);
            for (int r = 0; r < requests && sock >= 0; ++r) {
                std::string body;
                bool closing = false;
                ::send(sock, kGet.data(), kGet.size(), MSG_NOSIGNAL);
                if (!readAnswer(sock, &body, &closing) || body != expected) {
                    ++errors;
                    break;
                }
                ++answered;
                if (closing) {
                    ::close(sock);
                    sock = connectLoopback(8080, source);
                    ++reconnects;
                }
            }
            if (sock >= 0) {
                ::close(sock);
            } else {
                ++errors;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    std::printf("64 keep-alive clients of one address: %d answers, %d reconnections, %d errors\n",
                answered.load(), reconnects.load(), errors.load());
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(answered.load(), kClients * requests);
    EXPECT_GE(reconnects.load(), kClients * (requests / 100 - 1));
}

// The service in a control group of 64 tasks, with 200 silent connections
// from 8 addresses: silent connections hold no thread, so another address is
// still answered.
TEST_F(IdleConnections, ASmallTaskLimitStillServesOthers) {
    std::filesystem::path group;
    for (const char* hierarchy : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
        const std::filesystem::path candidate =
            std::filesystem::path(hierarchy) / ("merger-test-" + std::to_string(::getpid()));
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::path(hierarchy) / "cgroup.procs") &&
            std::filesystem::create_directory(candidate, error)) {
            std::ofstream(candidate / "pids.max") << 64;
            if (std::filesystem::exists(candidate / "pids.max")) {
                group = candidate;
                break;
            }
            std::filesystem::remove(candidate, error);
        }
    }
    if (group.empty()) {
        GTEST_SKIP() << "no pids control group can be made here";
    }
    start("/bin/sh", {"-c", "echo $$ > " + (group / "cgroup.procs").string() + " && exec " +
                                mergerBinary() + " main.c"});
    std::vector<int> silent;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(connectLoopback(8080, loopbackSource(100 + i % 8)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int exact = 0;
    for (int i = 0; i < 10; ++i) {
        auto client = clientFrom(loopbackSource(99));
        client.set_read_timeout(3, 0);
        auto res = client.Get("/code");
        exact += res && res->status == 200 && res->body == expected ? 1 : 0;
    }
    for (int sock : silent) {
        if (sock >= 0) {
            ::close(sock);
        }
    }
    std::printf("pids limit 64, 200 silent connections: %d of 10 GETs exact\n", exact);
    EXPECT_GE(exact, 9);
    server.reset();
    std::error_code error;
    std::filesystem::remove(group, error);
}

// Without /proc (a minimal root), the head bounds still hold: a flooded head
// is cut at once and a trickling one after its time.
TEST_F(IdleConnections, TheHeadBoundsNeedNoProc) {
    if (std::system("unshare --mount --propagation private true 2>/dev/null") != 0) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    start("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c",
                               "umount -l /proc && exec " + mergerBinary() + " main.c"});
    int trickling = connectLoopback(8080, loopbackSource(10));
    int flooding = connectLoopback(8080, loopbackSource(11));
    ASSERT_GE(trickling, 0);
    ASSERT_GE(flooding, 0);
    const std::string head = "GET /code HTTP/1.1\r\nHost: localhost\r\nX-Long: ";
    ::send(flooding, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string filler(64 * 1024, 'h');
    double floodCut = -1, trickleCut = -1;
    const auto started = Clock::now();
    size_t trickled = 0;
    while (secondsSince(started) < 16 && (floodCut < 0 || trickleCut < 0)) {
        if (floodCut < 0) {
            if (closedByServer(flooding)) {
                floodCut = secondsSince(started);
            } else {
                ::send(flooding, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        if (trickleCut < 0) {
            if (closedByServer(trickling)) {
                trickleCut = secondsSince(started);
            } else if (secondsSince(started) * 4 > static_cast<double>(trickled)) {
                ::send(trickling, &kGet[trickled % 20], 1, MSG_NOSIGNAL);
                ++trickled;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto res = clientFrom(loopbackSource(99)).Get("/code");
    ::close(trickling);
    ::close(flooding);
    std::printf("without /proc: a flood cut after %.2f s, a trickle after %.2f s\n", floodCut,
                trickleCut);
    EXPECT_GE(floodCut, 0);
    EXPECT_LT(floodCut, 2.0);
    EXPECT_GE(trickleCut, 9.0);
    EXPECT_LE(trickleCut, 16.0);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, expected);
}

}  // namespace
