#include "merge/side_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch.hpp"

namespace {

std::shared_ptr<const MergedText> textOf(const std::string& bytes) {
    auto text = std::make_shared<MergedText>();
    text->appendCopy(bytes);
    return text;
}

// Overwrites merge.cpp's first byte in place: same inode, same size.
void tamperInPlace(char byte) {
    int fd = ::open("merge.cpp", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &byte, 1, 0), 1);
    ::close(fd);
}

// A merge that began earlier and ended later (it waited on a slow source)
// never puts its older text over a newer one, and is told once the newer
// one is there.
TEST(SideFile, AnEarlierMergeNeverReplacesTheTextOfALaterOne) {
    ScratchDirectory scratch;
    for (int round = 0; round < 50; ++round) {
        const uint64_t earlier = sideFileTurn();
        const uint64_t later = sideFileTurn();
        const std::string newer = "newer " + std::to_string(round) + "\n";
        auto laterWritten = replaceSideFileSoon(textOf(newer), later);
        auto earlierWritten = replaceSideFileSoon(textOf("older\n"), earlier);
        earlierWritten.wait();
        ASSERT_EQ(readFile("merge.cpp"), newer) << "round " << round;
        laterWritten.wait();
        ASSERT_EQ(readFile("merge.cpp"), newer) << "round " << round;
    }
}

// Another program that changes merge.cpp in place the moment it appears,
// even between the rename and the service's look at what it renamed, never
// makes the next write of the same text look needless. Small texts are
// compared byte for byte, large ones by hash.
TEST(SideFile, SeesAnyChangeByAnotherProgramBeforeSkippingAWrite) {
    ScratchDirectory scratch;
    std::atomic<bool> stop{false};
    std::atomic<ino_t> tampered{0};
    std::thread tamperer([&] {
        while (!stop) {
            struct stat info {};
            if (::stat("merge.cpp", &info) == 0 && info.st_ino != tampered) {
                tamperInPlace('T');
                tampered = info.st_ino;
            }
        }
    });
    for (auto [size, rounds] : {std::pair<size_t, int>{64, 400}, {size_t(5) << 20, 40}}) {
        std::string bytes(size - 1, 'x');
        bytes.push_back('\n');
        for (int round = 0; round < rounds; ++round) {
            bytes[1] = static_cast<char>('a' + round % 26);  // a new text each round
            replaceSideFile(*textOf(bytes), sideFileTurn());
            struct stat written {};
            ASSERT_EQ(::stat("merge.cpp", &written), 0);
            while (tampered != written.st_ino) {
                std::this_thread::yield();
            }
            replaceSideFile(*textOf(bytes), sideFileTurn());
            // The rewrite is a new inode, which the tamperer changes too:
            // compare before it can.
            ASSERT_EQ(readFile("merge.cpp").substr(1), bytes.substr(1))
                << size << " bytes, round " << round;
            struct stat rewritten {};
            ASSERT_EQ(::stat("merge.cpp", &rewritten), 0);
            EXPECT_NE(rewritten.st_ino, written.st_ino) << size << " bytes, round " << round;
        }
    }
    stop = true;
    tamperer.join();
}

// The skip still happens: an untouched merge.cpp that holds the text keeps
// its inode however often the text comes again.
TEST(SideFile, LeavesAFileThatHoldsTheTextAlone) {
    ScratchDirectory scratch;
    const std::string bytes = "same\n";
    replaceSideFile(*textOf(bytes), sideFileTurn());
    struct stat first {};
    ASSERT_EQ(::stat("merge.cpp", &first), 0);
    for (int round = 0; round < 20; ++round) {
        replaceSideFile(*textOf(bytes), sideFileTurn());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct stat last {};
    ASSERT_EQ(::stat("merge.cpp", &last), 0);
    EXPECT_EQ(first.st_ino, last.st_ino);
    EXPECT_EQ(readFile("merge.cpp"), bytes);
}

}  // namespace
