// Soak: 64 clients fetch "/code" without pause while the tree under the
// server is rewritten, grown and shrunk. Bounded by MERGER_SOAK_SECONDS
// (default 60).
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "merger_process.hpp"
#include "scratch.hpp"

namespace {

constexpr int kHeaders = 10;
constexpr int kClients = 64;

std::string headerName(int i) { return "f" + std::to_string(i) + ".h"; }

// Version v of header i: its first line names both, so a section can be
// checked against the one text it must be.
std::string headerText(int i, int version) {
    std::string text = "// " + headerName(i) + " version " + std::to_string(version) + "\n";
    for (int line = 0; line < 20 + (version * 37 + i * 11) % 400; ++line) {
        text += "int h" + std::to_string(i) + "_" + std::to_string(line) + " = " +
                std::to_string(version) + ";\n";
    }
    return text;
}

// Replaces (or creates) a header in one step, as an editor saving it would.
void publishHeader(int i, int version) {
    std::string temporary = headerName(i) + ".tmp";
    writeFile(temporary, headerText(i, version));
    std::filesystem::rename(temporary, headerName(i));
}

std::string entryText() {
    std::string text = "int main();\n";
    for (int i = 0; i < kHeaders; ++i) {
        text += "#include \"" + headerName(i) + "\"\n";
    }
    return text;
}

// Whether `body` is main.c's section holding one complete version of every
// header, in order: what some state of the tree gives.
bool isWholeMergedText(const std::string& body) {
    std::string expectedStart = banner("main.c") + "int main();\n";
    if (body.compare(0, expectedStart.size(), expectedStart) != 0) {
        return false;
    }
    size_t at = expectedStart.size();
    for (int i = 0; i < kHeaders; ++i) {
        std::string section = banner(headerName(i));
        if (body.compare(at, section.size(), section) != 0) {
            return false;
        }
        at += section.size();
        std::string prefix = "// " + headerName(i) + " version ";
        if (body.compare(at, prefix.size(), prefix) != 0) {
            return false;
        }
        int version = std::atoi(body.c_str() + at + prefix.size());
        std::string text = headerText(i, version);
        if (body.compare(at, text.size(), text) != 0) {
            return false;
        }
        at += text.size();
    }
    return at == body.size();
}

// Races show best under ThreadSanitizer, which gets the long soak; the other
// builds a shorter one. MERGER_SOAK_SECONDS sets it for any build.
double soakSeconds() {
    const char* setting = std::getenv("MERGER_SOAK_SECONDS");
#if defined(MERGER_THREAD_SANITIZED)
    constexpr double kDefault = 60;
#else
    constexpr double kDefault = 20;
#endif
    return setting != nullptr ? std::atof(setting) : kDefault;
}

TEST(Soak, ServesWholeTextsWhileTheTreeChanges) {
    ScratchDirectory scratch;
    writeFile("main.c", entryText());
    for (int i = 0; i < kHeaders; ++i) {
        publishHeader(i, 0);
    }
    MergerProcess server(scratch.path(), {"main.c"});
    ASSERT_TRUE(server.waitUntilServing()) << server.output();

    std::atomic<bool> stop{false};
    std::atomic<long> wholeTexts{0}, missingFile{0}, wrong{0}, failedRequests{0};
    std::mutex servedMutex;
    std::set<size_t> served;
    std::string firstWrong;

    // Each address below the service's cap on connections per address.
    auto client = [&](int number) {
        httplib::Client c("127.0.0.1", 8080);
        c.set_socket_options(
            [number](int sock) { bindToSource(sock, loopbackSource(number / 32)); });
        c.set_decompress(false);
        c.set_read_timeout(30, 0);
        while (!stop) {
            auto res = c.Get("/code");
            if (!res) {
                ++failedRequests;
                continue;
            }
            if (res->status == 200 && isWholeMergedText(res->body)) {
                ++wholeTexts;
                std::lock_guard<std::mutex> lock(servedMutex);
                served.insert(std::hash<std::string>{}(res->body));
            } else if (res->status == 500 && res->body.empty()) {
                ++missingFile;
            } else {
                std::lock_guard<std::mutex> lock(servedMutex);
                if (wrong++ == 0) {
                    firstWrong = std::to_string(res->status) + ": " + res->body.substr(0, 400);
                }
            }
        }
    };
    // Connections that leave without asking, as a browser's preconnect or a
    // port check does: their numbers come free while the merges and the side
    // file open files of their own.
    std::atomic<long> visits{0};
    auto visitor = [&] {
        const std::string source = loopbackSource(kClients / 32 + 1);
        while (!stop) {
            int sock = connectLoopback(8080, source);
            if (sock >= 0) {
                ::close(sock);
                ++visits;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    auto mutator = [&] {
        std::mt19937 random(7);
        int version = 1;
        while (!stop) {
            int i = static_cast<int>(random() % kHeaders);
            if (random() % 10 == 0) {
                std::filesystem::remove(headerName(i));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            publishHeader(i, version++);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // Leave every header in place, so the last answers are whole texts.
        for (int i = 0; i < kHeaders; ++i) {
            publishHeader(i, version++);
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back(client, i);
    }
    threads.emplace_back(mutator);
    threads.emplace_back(visitor);

    const double seconds = soakSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(5.0, seconds / 4)));
    const long warmResident = server.residentKilobytes();
    std::this_thread::sleep_for(
        std::chrono::duration<double>(seconds - std::min(5.0, seconds / 4)));
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    const long finalResident = server.residentKilobytes();

    std::printf(
        "soak: %ld whole texts, %ld answers 500 (a header missing), %ld connections without a "
        "request, resident %ld kB after warm-up, %ld kB at the end\n",
        wholeTexts.load(), missingFile.load(), visits.load(), warmResident, finalResident);
    EXPECT_EQ(wrong.load(), 0) << firstWrong;
    EXPECT_EQ(failedRequests.load(), 0);
    EXPECT_GT(wholeTexts.load(), 0);
    EXPECT_GT(visits.load(), 0);
    EXPECT_GT(missingFile.load(), 0) << "the run never met a missing header";
    ASSERT_FALSE(server.waitForExit(0))
        << "the server died (status " << server.waitForExit(0).value_or(-1) << "):\n"
        << server.errors().substr(0, 6000);
    if (kResidentSizeIsMeaningful) {
        EXPECT_LT(std::abs(finalResident - warmResident), 8 * 1024);
    }

    // One more answer after the tree settled: the side file is then that text.
    httplib::Client c("127.0.0.1", 8080);
    auto res = c.Get("/code");
    ASSERT_TRUE(res);
    ASSERT_TRUE(isWholeMergedText(res->body));
    served.insert(std::hash<std::string>{}(res->body));
    EXPECT_EQ(served.count(std::hash<std::string>{}(readFile("merge.cpp"))), 1u);

    std::istringstream output(server.output());
    std::set<std::string> allowed = {"Merger starter successfully", "Code merged successfully"};
    for (int i = 0; i < kHeaders; ++i) {
        allowed.insert("Exception : Can't open file ./" + headerName(i));
    }
    long lines = 0;
    for (std::string line; std::getline(output, line); ++lines) {
        ASSERT_EQ(allowed.count(line), 1u) << "line " << lines << ": " << line;
    }
    EXPECT_EQ(lines, 1 + wholeTexts.load() + missingFile.load() + 1);
}

}  // namespace
