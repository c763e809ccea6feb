#include "reports.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_setup.hpp"
#include "http_client.hpp"
#include "io/usable_cores.hpp"

namespace fs = std::filesystem;

namespace {

// What reading a tree's files costs with every processor on it and nothing
// else to do: each file opened, stat-ed, read with read(2) and closed, a file
// larger than its share split into parts read with pread(2), into buffers
// already faulted in, by threads already running. No merge can have its
// text, and so its first byte, sooner. Median of 11 rounds, in seconds.
double filesReadAloneSeconds(const Tree& tree, unsigned threads) {
    struct Part {
        std::string path;
        size_t offset;
        size_t length;
        char* into;
    };
    size_t total = 0;
    for (const std::string& file : tree.readOrder) {
        total += fs::file_size(tree.root / file);
    }
    const size_t share = std::max<size_t>(size_t(1) << 20, total / threads);
    std::vector<std::vector<char>> buffers;
    std::vector<Part> parts;
    for (const std::string& file : tree.readOrder) {
        const size_t size = fs::file_size(tree.root / file);
        // Touched once, so that no round pays the kernel for fresh pages.
        buffers.emplace_back(size + 1, 'x');
        for (size_t offset = 0; offset == 0 || offset < size; offset += share) {
            parts.push_back({(tree.root / file).string(), offset, std::min(share, size - offset),
                             buffers.back().data() + offset});
        }
    }
    std::atomic<int> round{0};
    std::atomic<size_t> next{0};
    std::atomic<unsigned> done{0};
    std::atomic<bool> failed{false};
    auto readParts = [&] {
        for (size_t at; (at = next++) < parts.size();) {
            const Part& part = parts[at];
            const int fd = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            const ssize_t got = fd < 0 || ::fstat(fd, &info) != 0 ? -1
                                : part.offset == 0 ? ::read(fd, part.into, part.length)
                                                   : ::pread(fd, part.into, part.length,
                                                             static_cast<off_t>(part.offset));
            if (got != static_cast<ssize_t>(part.length)) {
                failed = true;
            }
            ::close(fd);
        }
    };
    // This thread reads too: one more spinning thread than processors
    // would lose whole time slices.
    std::vector<std::thread> readers;
    for (unsigned reader = 1; reader < threads; ++reader) {
        readers.emplace_back([&] {
            for (int seen = 0;;) {
                int now;
                while ((now = round.load()) == seen) {
                }
                if (now < 0) {
                    return;
                }
                seen = now;
                readParts();
                ++done;
            }
        });
    }
    std::vector<double> rounds;
    for (int turn = 1; turn <= 12; ++turn) {
        next = 0;
        done = 0;
        const auto start = std::chrono::steady_clock::now();
        round = turn;
        readParts();
        while (done.load() < threads - 1) {
        }
        // The first round warms what the kernel caches of the paths.
        if (turn > 1) {
            rounds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    round = -1;
    for (std::thread& reader : readers) {
        reader.join();
    }
    return failed ? 0 : median(rounds);
}

// A user fetches the text again after an edit, seconds after the last
// fetch: by then the service has handed its memory back and its helper
// threads have ended, and this GET pays for both. The reference server
// keeps everything. Medians of 3, each after kIdleBeforeGet of quiet.
void printFirstByteAfterIdle(const char* tree) {
    std::vector<double> merger, fixed;
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(kIdleBeforeGet);
        merger.push_back(timedGetOnce(8080, "/code").firstByteSeconds);
        fixed.push_back(timedGetOnce(kReferencePort, "/code").firstByteSeconds);
    }
    std::printf("  %-8s %-9s          first byte %8.2f ms / %8.2f ms   (after %lld s idle)\n", tree,
                "unchanged", median(merger) * 1e3, median(fixed) * 1e3,
                static_cast<long long>(kIdleBeforeGet.count()));
}

}  // namespace

// The merger against a static server of the same text: the reference
// server, which sends a text of that size from memory with no work and no
// copy, so no static file server is faster. Whole curl processes to
// /dev/null and the time to the first byte of a fresh connection, in pairs
// taken in random order, medians of 11; the tree unchanged (as between two
// saves) and changed (one byte edited before each request, untimed).
void reportAgainstStaticServer(const std::string& referenceBinary) {
    std::printf(
        "\nGET /code against a static server of the same text, %u processors, medians of 11 "
        "pairs:\n",
        std::thread::hardware_concurrency());
    std::mt19937 coin(7);
    struct Row {
        const char* tree;
        const char* target;
    };
    for (const Row& row : {Row{"typical", "<= 1.05"}, Row{"large", "<= 1.2"},
                           Row{"wide", "<= 1.1"}, Row{"chain", "no slower than before"}}) {
        const Tree& tree = setup.trees.at(row.tree);
        serveTree(tree);
        const size_t size = getOnce(8080, "/code");
        auto reference = startReference(referenceBinary, kReferencePort, size, "prepared");
        if (!reference || size == 0) {
            return;
        }
        for (bool changed : {false, true}) {
            std::vector<double> merger, fixed, mergerFirst, fixedFirst;
            for (int pair = -2; pair < 11; ++pair) {
                if (changed) {
                    editOneByte(tree);
                }
                double m = 0, f = 0;
                const bool mergerFirstInPair = coin() % 2 == 0;
                for (int turn = 0; turn < 2; ++turn) {
                    if ((turn == 0) == mergerFirstInPair) {
                        m = secondsOf([] { runCurl(8080, "/dev/null"); });
                    } else {
                        f = secondsOf([] { runCurl(kReferencePort, "/dev/null"); });
                    }
                }
                if (changed) {
                    editOneByte(tree);
                }
                const TimedGet mt = timedGetOnce(8080, "/code");
                const TimedGet ft = timedGetOnce(kReferencePort, "/code");
                if (pair >= 0) {
                    merger.push_back(m);
                    fixed.push_back(f);
                    mergerFirst.push_back(mt.firstByteSeconds);
                    fixedFirst.push_back(ft.firstByteSeconds);
                }
            }
            const double ratio = median(merger) / median(fixed);
            std::printf(
                "  %-8s %-9s %6.1f MB: curl to /dev/null %8.2f ms / %8.2f ms = %5.2f   (target %s)\n"
                "  %-8s %-9s          first byte %8.2f ms / %8.2f ms%s\n",
                row.tree, changed ? "changed" : "unchanged", size / 1e6, median(merger) * 1e3,
                median(fixed) * 1e3, ratio, changed ? "-" : row.target, "", "",
                median(mergerFirst) * 1e3, median(fixedFirst) * 1e3,
                std::string(row.tree) == "large" && !changed ? "   (target <= 6 ms)" : "");
        }
        if (std::string(row.tree) == "large" || std::string(row.tree) == "wide") {
            printFirstByteAfterIdle(row.tree);
        }
        if (std::string(row.tree) != "chain") {
            // Of the processors this may run on, one is left to the rest of
            // the machine: a spinning thread that loses its processor holds
            // a round up for a whole time slice, which on a small tree is
            // most of what a round measures.
            const unsigned threads =
                static_cast<unsigned>(std::max<size_t>(2, usableCores()) - 1);
            std::printf(
                "  %-8s %-9s          %zu %s read alone, %u %s %8.2f ms   (and nothing else: "
                "no first byte can come sooner)\n",
                "", "", tree.readOrder.size(), tree.readOrder.size() == 1 ? "file" : "files",
                threads, threads == 1 ? "thread" : "threads",
                filesReadAloneSeconds(tree, threads) * 1e3);
        }
    }
}
