// End-to-end tests of what many clients together can make the service spend:
// memory for merged texts, descriptors, connections per address and the
// guard's view of each connection, while normal requests go on exactly.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "merger_process.hpp"
#include "probes.hpp"
#include "scratch.hpp"
#include "served_tree.hpp"

namespace {

// The sanitizers slow everything and hold freed memory back: smaller trees
// there, and no assertions on resident sizes.
constexpr bool kSanitized = !kResidentSizeIsMeaningful;
constexpr double kMegabyte = 1024 * 1024;

void sendAll(int sock, const std::string& bytes) {
    ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// `files` headers of a megabyte each, included by main.c: the tree and its
// merged text.
std::string writeTree(int files) {
    std::string entry, merged;
    std::string sections;
    for (int i = 0; i < files; ++i) {
        std::string name = "h" + std::to_string(i) + ".h";
        std::string text;
        for (int line = 0; text.size() < 1024 * 1024; ++line) {
            text += "int " + name.substr(0, name.size() - 2) + "_" + std::to_string(line) + ";\n";
        }
        writeFile(name, text);
        entry += "#include \"" + name + "\"\n";
        sections += banner(name) + text;
    }
    writeFile("main.c", entry);
    return banner("main.c") + sections;
}

const std::string kGet = "GET /code HTTP/1.1\r\nHost: localhost\r\n\r\n";

using Capacity = ServedTree;

// 64 clients that ask and never read hold their answers in flight, while 64
// others read theirs: answers share one text, so memory does not follow the
// number of clients.
TEST_F(Capacity, AnswersInFlightShareOneText) {
    const std::string expected = writeTree(kSanitized ? 5 : 48);
    start();
    ASSERT_EQ(clientFrom(loopbackSource(9)).Get("/code")->body, expected);
    const long idle = server->residentKilobytes();
    server->resetPeakResident();

    std::vector<int> stalled;
    for (int i = 0; i < 64; ++i) {
        int sock = connectLoopback(8080, loopbackSource(i / 32));
        ASSERT_GE(sock, 0);
        int small = 4096;
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sendAll(sock, kGet);
        stalled.push_back(sock);
    }
    std::atomic<int> exact{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> readers;
    for (int i = 0; i < 64; ++i) {
        readers.emplace_back([&, i] {
            auto res = clientFrom(loopbackSource(2 + i / 32)).Get("/code");
            if (res && res->status == 200 && res->body == expected) {
                ++exact;
                return;
            }
            std::lock_guard<std::mutex> lock(failuresMutex);
            failures.push_back(!res ? "no answer: " + httplib::to_string(res.error())
                                    : "status " + std::to_string(res->status) + ", " +
                                          std::to_string(res->body.size()) + " bytes");
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    const long peak = server->statusKilobytes("VmHWM");
    for (int sock : stalled) {
        ::close(sock);
    }
    const double text = static_cast<double>(expected.size()) / 1024;
    std::printf(
        "64 stalled and 64 reading GETs of a %.1f MB text: %d exact answers; resident %ld kB "
        "idle, peak %ld kB: %.2f texts over idle\n",
        text / 1024, exact.load(), idle, peak, (static_cast<double>(peak - idle)) / text);
    EXPECT_EQ(exact.load(), 64) << (failures.empty() ? "" : failures.front());
    if (!kSanitized) {
        EXPECT_LT(static_cast<double>(peak - idle), 3 * text + 32 * 1024);
    }
}

// Edits renamed into place, each followed by a GET, while 16 other clients
// keep merges running: every answer shows the edit made before it.
TEST_F(Capacity, EveryAnswerShowsTheEditBeforeIt) {
    writeFile("main.c", "int version = 0;\n#include \"bulk.h\"\n");
    std::string bulk;
    for (int i = 0; bulk.size() < 512 * 1024; ++i) {
        bulk += "int bulk" + std::to_string(i) + ";\n";
    }
    writeFile("bulk.h", bulk);
    start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 16; ++i) {
        busy.emplace_back([&, i] {
            auto client = clientFrom(loopbackSource(i / 8));
            while (!stop) {
                client.Get("/code");
            }
        });
    }
    int stale = 0;
    const int edits = kSanitized ? 40 : 200;
    for (int version = 1; version <= edits; ++version) {
        writeFile("main.c.new",
                  "int version = " + std::to_string(version) + ";\n#include \"bulk.h\"\n");
        std::filesystem::rename("main.c.new", "main.c");
        auto res = clientFrom(loopbackSource(5)).Get("/code");
        ASSERT_TRUE(res);
        std::string wanted = banner("main.c") + "int version = " + std::to_string(version) + ";\n";
        if (res->body.compare(0, wanted.size(), wanted) != 0) {
            ++stale;
        }
    }
    stop = true;
    for (auto& thread : busy) {
        thread.join();
    }
    std::printf("%d edits, each fetched while 16 clients kept the service busy: %d stale\n", edits,
                stale);
    EXPECT_EQ(stale, 0);
}

// 1,100 connections held open against a limit of 1,024 descriptors: merges
// keep theirs, so GETs are answered exactly (once a held connection makes
// room), never with a false "Can't open file"; a flood is still cut at once.
TEST_F(Capacity, HeldConnectionsLeaveDescriptorsForMerges) {
    const std::string expected = writeTree(1);
    start("/usr/bin/prlimit", {"--nofile=1024:1024", mergerBinary(), "main.c"});
    const long before = server->residentKilobytes();
    // Connected first, so that it is served, and kept busy until it floods
    // once the table is full.
    int flooder = connectLoopback(8080, loopbackSource(40));
    ASSERT_GE(flooder, 0);
    std::atomic<bool> stopPinging{false};
    std::thread pinger([&] {
        char buffer[65536];
        while (!stopPinging) {
            sendAll(flooder, kGet);
            pollfd waiting{flooder, POLLIN, 0};
            std::string reply;
            while (reply.size() < expected.size() && ::poll(&waiting, 1, 5000) > 0) {
                ssize_t n = ::recv(flooder, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    return;
                }
                reply.append(buffer, static_cast<size_t>(n));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    constexpr int kHeld = 1100;
    std::vector<int> held(kHeld, -1);
    std::atomic<bool> stop{false};
    std::atomic<size_t> mostDescriptors{0};
    auto hold = [&] {
        for (int i = 0; i < kHeld; ++i) {
            if (held[i] < 0 || closedByServer(held[i])) {
                if (held[i] >= 0) {
                    ::close(held[i]);
                }
                held[i] = connectLoopback(8080, loopbackSource(10 + i / 55));
            }
        }
        size_t open = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(server->pid()) + "/fd", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++open;
        }
        mostDescriptors = std::max(mostDescriptors.load(), open);
    };
    hold();
    std::thread holder([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            hold();
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));

    int exact = 0;
    std::vector<double> latencies;
    const int gets = kSanitized ? 3 : 10;
    for (int i = 0; i < gets; ++i) {
        auto started = Clock::now();
        auto res = clientFrom(loopbackSource(41)).Get("/code");
        latencies.push_back(secondsSince(started));
        exact += res && res->status == 200 && res->body == expected ? 1 : 0;
    }

    stopPinging = true;
    pinger.join();
    server->resetPeakResident();
    const std::string head = "GET /code HTTP/1.1\r\nHost: localhost\r\nX-Long: ";
    sendAll(flooder, head);
    const std::string filler(64 * 1024, 'h');
    auto flooding = Clock::now();
    double cutAfter = -1;
    while (secondsSince(flooding) < 10) {
        if (closedByServer(flooder) ||
            ::send(flooder, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
            cutAfter = secondsSince(flooding);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const long peak = server->statusKilobytes("VmHWM");
    ::close(flooder);
    stop = true;
    holder.join();
    for (int sock : held) {
        if (sock >= 0) {
            ::close(sock);
        }
    }
    const std::string output = server->output();
    std::printf(
        "%d connections held, limit 1024: at most %zu descriptors open; %d of %d GETs exact, "
        "median %.2f s, slowest %.2f s; flood cut after %.2f s, peak %ld kB over %ld kB "
        "before\n",
        kHeld, mostDescriptors.load(), exact, gets, median(latencies),
        *std::max_element(latencies.begin(), latencies.end()), cutAfter, peak, before);
    EXPECT_EQ(exact, gets);
    // 64 kept free for merges, give or take the moment between a probe and
    // an accept.
    EXPECT_LE(mostDescriptors.load(), 1024u - 56u);
    EXPECT_EQ(output.find("Exception"), std::string::npos) << output.substr(0, 2000);
    EXPECT_GE(cutAfter, 0);
    EXPECT_LT(cutAfter, 2.0);
    if (!kSanitized) {
        EXPECT_LT(peak - before, 32 * 1024);
    }
}

// 2,000 silent connections from one address, reopened as they are closed:
// all but 64 are refused at once, the service stays cheap, and another
// address is served as usual.
TEST_F(Capacity, OneAddressGetsNoMoreThanItsShare) {
    const std::string expected = banner("main.c") + "int x;\n";
    writeFile("main.c", "int x;\n");
    start();
    constexpr int kSilent = 2000;
    const std::string attacker = loopbackSource(50);
    std::vector<int> silent(kSilent, -1);
    for (int i = 0; i < kSilent; ++i) {
        silent[i] = connectLoopback(8080, attacker);
    }
    // Refused as soon as the service accepts them; a machine busy with other
    // tests (and sanitizers) may take a while to get through 2,000 accepts.
    int kept = 0;
    const auto opened = Clock::now();
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kept = 0;
        for (int sock : silent) {
            kept += sock >= 0 && !closedByServer(sock) ? 1 : 0;
        }
    } while (kept > 64 && secondsSince(opened) < 10);

    Prober prober(expected, loopbackSource(51));
    const double cpuBefore = server->cpuSeconds();
    auto started = Clock::now();
    const double seconds = kSanitized ? 3 : 6;
    long reopened = 0;
    while (secondsSince(started) < seconds) {
        for (int& sock : silent) {
            if (sock < 0 || closedByServer(sock)) {
                if (sock >= 0) {
                    ::close(sock);
                }
                sock = connectLoopback(8080, attacker);
                ++reopened;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double cores = (server->cpuSeconds() - cpuBefore) / secondsSince(started);
    prober.finish();
    for (int sock : silent) {
        if (sock >= 0) {
            ::close(sock);
        }
    }
    std::printf(
        "2,000 silent connections from one address: %d kept; %ld reopened in %.0f s; server "
        "used %.2f cores; %zu GETs from another address, median %.1f ms, %zu not exact\n",
        kept, reopened, seconds, cores, prober.count(), prober.medianLatency() * 1000,
        prober.failed());
    EXPECT_LE(kept, 64);
    EXPECT_GE(kept, 60);
    EXPECT_EQ(prober.failed(), 0u);
    EXPECT_GT(prober.count(), 10u);
    if (!kSanitized) {
        EXPECT_LT(cores, 1.0);
        EXPECT_LT(prober.medianLatency(), 0.05);
    }
}

int connectFromPort(const std::string& source, int sourcePort, const std::string& destination) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(sourcePort));
    to.sin_port = htons(8080);
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

// A flood on one connection, while connections from the same address and
// port to other local addresses send complete heads: each connection is
// counted by itself, so the flood is cut.
TEST_F(Capacity, TheGuardCountsEachConnectionByItself) {
    writeFile("main.c", "int x;\n");
    start();
    // The kernel picks the first port, one that no socket holds, not even
    // in TIME_WAIT from an earlier run; the others share it.
    int flooder = connectFromPort("127.0.0.1", 0, "127.0.0.1");
    ASSERT_GE(flooder, 0);
    sockaddr_in bound{};
    socklen_t boundLength = sizeof(bound);
    ASSERT_EQ(::getsockname(flooder, reinterpret_cast<sockaddr*>(&bound), &boundLength), 0);
    const int port = ntohs(bound.sin_port);
    std::vector<int> siblings;
    for (int k = 2; k <= 4; ++k) {
        int sibling = connectFromPort("127.0.0.1", port, "127.0.0." + std::to_string(k));
        ASSERT_GE(sibling, 0);
        siblings.push_back(sibling);
    }
    const long before = server->residentKilobytes();
    server->resetPeakResident();
    std::atomic<bool> stop{false};
    std::thread heads([&] {
        char buffer[65536];
        while (!stop) {
            for (int sibling : siblings) {
                sendAll(sibling, kGet);
                ::recv(sibling, buffer, sizeof(buffer), MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    sendAll(flooder, "GET /code HTTP/1.1\r\nHost: localhost\r\nX-Long: ");
    const std::string filler(64 * 1024, 'h');
    auto flooding = Clock::now();
    double cutAfter = -1;
    while (secondsSince(flooding) < 5) {
        if (closedByServer(flooder)) {
            cutAfter = secondsSince(flooding);
            break;
        }
        ::send(flooder, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    heads.join();
    const long peak = server->statusKilobytes("VmHWM");
    ::close(flooder);
    for (int sibling : siblings) {
        ::close(sibling);
    }
    std::printf(
        "flood beside three siblings of its address and port: cut after %.2f s, peak %ld "
        "kB over %ld kB\n",
        cutAfter, peak, before);
    EXPECT_GE(cutAfter, 0);
    EXPECT_LT(cutAfter, 1.0);
    if (!kSanitized) {
        EXPECT_LT(peak - before, 32 * 1024);
    }
}

// Heads the library answers by itself (a range it cannot parse) still count
// as complete, so a keep-alive client sending them is never cut.
TEST_F(Capacity, HeadsTheLibraryAnswersItselfCount) {
    writeFile("main.c", "int x;\n");
    start();
    int sock = connectLoopback(8080, loopbackSource(60));
    ASSERT_GE(sock, 0);
    const std::string request = "GET /code HTTP/1.1\r\nHost: localhost\r\nRange: Bytes=0-1\r\n\r\n";
    int answered = 0;
    char buffer[65536];
    for (int round = 0; round < 4; ++round) {
        if (round > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(4));
        }
        sendAll(sock, request);
        pollfd waiting{sock, POLLIN, 0};
        ssize_t n = ::poll(&waiting, 1, 3000) > 0 ? ::recv(sock, buffer, sizeof(buffer), 0) : 0;
        ASSERT_GT(n, 0) << "no answer to request " << round + 1;
        EXPECT_EQ(std::string(buffer, 9), "HTTP/1.1 ") << round;
        ++answered;
    }
    ::close(sock);
    EXPECT_EQ(answered, 4);
}

}  // namespace
