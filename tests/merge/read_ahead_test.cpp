#include "merge/read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "merge/merge.hpp"
#include "merge_failure.hpp"
#include "scratch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string includeOf(const std::string& path) { return "#include \"" + path + "\"\n"; }

// A folder of `count` small files and the lines that include them.
std::string writeFilesIncluded(const std::string& folder, int count) {
    std::string directives;
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i) + ".h";
        writeFile(folder + "/" + name, "int f" + std::to_string(i) + ";\n");
        directives += includeOf(name);
    }
    return directives;
}

size_t openDescriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Writes e.c, which includes `folders` folders' all.h, each of which
// includes `filesEach` small files beside it.
void writeWideTree(int folders, int filesEach) {
    std::string entry;
    for (int folder = 0; folder < folders; ++folder) {
        const std::string name = "d" + std::to_string(folder);
        writeFile(name + "/all.h", writeFilesIncluded(name, filesEach));
        entry += includeOf(name + "/all.h");
    }
    writeFile("e.c", entry);
}

}  // namespace

// A tree past the size at which texts are hashed as they are built, with
// files both read ahead (and kept where they were read) and read by the
// walk: the same bytes, pieces and hash as a walk that reads every file.
TEST(ReadAhead, GivesTheTextAndHashOfAWalkThatReadsEveryFile) {
    ScratchDirectory scratch;
    std::string entry;
    for (int folder = 0; folder < 20; ++folder) {
        const std::string name = "d" + std::to_string(folder);
        std::string all;
        for (int i = 0; i < 15; ++i) {
            const std::string file = name + "_" + std::to_string(i) + ".h";
            std::string text;
            while (text.size() < 20000) {
                text += "int " + name + "_" + std::to_string(i) + "_" + std::to_string(text.size()) +
                        ";\n";
            }
            // A repeated path text, dropped: its line goes, its file is the
            // first one's.
            writeFile(name + "/" + file, text + includeOf(name + "_0.h") + text);
            all += includeOf(file);
        }
        writeFile(name + "/all.h", all);
        entry += includeOf(name + "/all.h") + "int between_" + std::to_string(folder) + ";\n";
    }
    writeFile("e.c", entry);
    const MergedText inOrder = mergedTextOf("e.c", nullptr, false);
    ASSERT_GE(inOrder.size(), MergedText::kLargeSize);
    for (int round = 0; round < 5; ++round) {
        const MergedText ahead = mergedTextOf("e.c", nullptr, true);
        ASSERT_EQ(ahead.str(), inOrder.str());
        EXPECT_EQ(ahead.hash(), inOrder.hash());
        EXPECT_EQ(ahead.hash(), MergedText::Hash::of(inOrder.str()));
        EXPECT_TRUE(ahead.isValidUtf8());
    }
}

// The readers find the entry's third file and a file that only a dropped
// directive names missing long before the walk gets there; the failure is
// still the first missing file in the walk's order, and the only problem.
TEST(ReadAhead, TheFirstMissingFileInTheWalksOrderIsTheOneNamed) {
    ScratchDirectory scratch;
    writeFile("x.h", "X\n");
    // d/x.h does not exist: its directive's path text came before.
    writeFile("d/c.h", includeOf("x.h") + writeFilesIncluded("d", 200) + includeOf("gone.h"));
    writeFile("e.c", includeOf("x.h") + includeOf("d/c.h") + includeOf("late.h"));
    for (int round = 0; round < 20; ++round) {
        LineOrigins origins;
        ASSERT_EQ(sourceFailureOf("e.c", &origins), "Can't open file ./d/gone.h") << "round " << round;
        ASSERT_EQ(origins.problems().size(), 1u);
        EXPECT_EQ(origins.problems()[0].kind, LineOrigins::ProblemKind::CannotOpen);
    }
    writeFile("d/gone.h", "G\n");
    EXPECT_EQ(sourceFailureOf("e.c"), "Can't open file ./late.h");
    writeFile("late.h", "L\n");
    EXPECT_EQ(sourceFailureOf("e.c"), "");
}

// Read ahead, a FIFO without a writer or an endless device is left alone:
// named only by dropped directives, they hold nothing up.
TEST(ReadAhead, SourcesThatAreNotRegularFilesNamedOnlyByDroppedDirectivesHoldNothingUp) {
    ScratchDirectory scratch;
    writeFile("pipe.h", "P\n");
    writeFile("zero.h", "Z\n");
    std::filesystem::create_directory("d");
    ASSERT_EQ(::mkfifo("d/pipe.h", 0600), 0);
    std::filesystem::create_symlink("/dev/zero", "d/zero.h");
    writeFile("d/c.h", writeFilesIncluded("d", 50) + includeOf("pipe.h") + includeOf("zero.h"));
    writeFile("e.c", includeOf("pipe.h") + includeOf("zero.h") + includeOf("d/c.h"));
    std::string expected = banner("e.c") + banner("pipe.h") + "P\n" + banner("zero.h") + "Z\n" +
                           banner("c.h");
    for (int i = 0; i < 50; ++i) {
        expected += banner("f" + std::to_string(i) + ".h") + "int f" + std::to_string(i) + ";\n";
    }
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        EXPECT_EQ(mergedTextOf("e.c").str(), expected);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "round " << round;
    }
}

// However wide the tree, and however many merges run at once, the readers
// hold no more descriptors than there are of them, and end when idle.
TEST(ReadAhead, HoldsNoMoreDescriptorsThanItsReaders) {
    ScratchDirectory scratch;
    writeWideTree(30, 40);
    const std::string expected = mergedTextOf("e.c").str();
    const size_t before = openDescriptors();

    std::atomic<bool> merging{true};
    std::atomic<size_t> most{0};
    std::thread sampler([&] {
        while (merging) {
            const size_t now = openDescriptors();
            if (now > most) {
                most = now;
            }
        }
    });
    constexpr int kMerges = 3;
    std::vector<std::thread> merges;
    std::atomic<int> wrong{0};
    for (int m = 0; m < kMerges; ++m) {
        merges.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                wrong += mergedTextOf("e.c").str() != expected;
            }
        });
    }
    for (auto& merge : merges) {
        merge.join();
    }
    merging = false;
    sampler.join();
    EXPECT_EQ(wrong, 0);

    const ReadAheadCounts counts = readAheadCounts();
    if (counts.maxReaders == 0) {
        GTEST_SKIP() << "one processor: nothing is read ahead";
    }
    EXPECT_GT(counts.peakReading, 0u) << "nothing was read ahead";
    EXPECT_LE(counts.peakReading, counts.maxReaders);
    EXPECT_LE(counts.readers, counts.maxReaders);
    EXPECT_EQ(counts.heldBytes, 0u);
    // Beside the readers' files: each merge's own file and folder, and the
    // sampler's listing.
    EXPECT_LE(most.load(), before + counts.maxReaders + 2 * kMerges + 1);

    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (readAheadCounts().readers > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(readAheadCounts().readers, 0u) << "idle readers were kept";
}

// Readers watch for a merge's next files a while before they sleep, rather
// than pay for a wake; once the merge is over they sleep at once, and an
// idle service spends no processor time on them.
TEST(ReadAhead, ReadersSpendNoProcessorTimeOnceTheMergesAreOver) {
    ScratchDirectory scratch;
    // Small enough that freeing what it read, on a helper, costs nothing
    // worth counting.
    writeWideTree(8, 20);
    const std::string expected = mergedTextOf("e.c", nullptr, false).str();
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(mergedTextOf("e.c").str(), expected) << "round " << round;
    }
    if (readAheadCounts().readers == 0) {
        GTEST_SKIP() << "nothing is read ahead here";
    }
    auto processorTime = [] {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto before = processorTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto spent = processorTime() - before;
    EXPECT_LT(spent, std::chrono::milliseconds(5))
        << std::chrono::duration<double, std::milli>(spent).count() << " ms";
}
