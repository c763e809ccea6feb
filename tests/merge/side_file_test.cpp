#include "merge/side_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Overwrites merge.cpp's first byte in place: same inode, same size. Returns
// the file as it stands after the write.
struct stat tamperInPlace(char byte) {
    struct stat after {};
    int fd = ::open("merge.cpp", O_WRONLY);
    if (fd >= 0) {
        EXPECT_EQ(::pwrite(fd, &byte, 1, 0), 1);
        ::fstat(fd, &after);
        ::close(fd);
    }
    return after;
}

// A file as told apart from the next one at the same path: an inode number
// is reused once freed, its change time with it is not.
struct Version {
    ino_t inode = 0;
    int64_t changed = 0;
    bool operator==(const Version& other) const {
        return inode == other.inode && changed == other.changed;
    }
    static Version of(const struct stat& info) {
        return {info.st_ino, int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
    }
};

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
    std::mutex mutex;
    Version tampered;  // the file as the tamperer left it
    std::thread tamperer([&] {
        while (!stop) {
            struct stat info {};
            if (::stat("merge.cpp", &info) != 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (!(Version::of(info) == tampered)) {
                tampered = Version::of(tamperInPlace('T'));
            }
        }
    });
    auto current = [] {
        struct stat info {};
        ::stat("merge.cpp", &info);
        return Version::of(info);
    };
    for (auto [size, rounds] : {std::pair<size_t, int>{64, 400}, {size_t(5) << 20, 40}}) {
        std::string bytes(size - 1, 'x');
        bytes.push_back('\n');
        for (int round = 0; round < rounds; ++round) {
            bytes[1] = static_cast<char>('a' + round % 26);  // a new text each round
            replaceSideFileSoon(textOf(bytes), sideFileTurn()).wait();
            Version written;
            for (;;) {
                written = current();
                std::lock_guard<std::mutex> lock(mutex);
                if (written == tampered) {
                    break;
                }
            }
            replaceSideFileSoon(textOf(bytes), sideFileTurn()).wait();
            // The rewrite is a new file, which the tamperer changes too:
            // compare past the byte it writes.
            ASSERT_EQ(readFile("merge.cpp").substr(1), bytes.substr(1))
                << size << " bytes, round " << round;
            EXPECT_FALSE(current() == written) << size << " bytes, round " << round;
        }
    }
    stop = true;
    tamperer.join();
}

// The skip still happens: an untouched merge.cpp that holds the text keeps
// its inode however often the text comes again, whether the texts come with
// their hashes made (as the service hands them out, when no copy of the text
// is kept) or not, or first with and then without; and another text is
// still written.
TEST(SideFile, LeavesAFileThatHoldsTheTextAlone) {
    auto hashed = [](const std::string& bytes) {
        auto text = std::make_shared<MergedText>();
        text->appendCopy(bytes);
        text->settleHash();
        return std::shared_ptr<const MergedText>(std::move(text));
    };
    using Make = std::shared_ptr<const MergedText> (*)(const std::string&);
    const std::vector<std::pair<Make, Make>> cases = {
        {textOf, textOf}, {+hashed, +hashed}, {+hashed, textOf}, {textOf, +hashed}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [first, again] = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        ScratchDirectory scratch;
        const std::string bytes = "same\n";
        replaceSideFileSoon(first(bytes), sideFileTurn()).wait();
        struct stat written {};
        ASSERT_EQ(::stat("merge.cpp", &written), 0);
        for (int round = 0; round < 20; ++round) {
            replaceSideFileSoon(again(bytes), sideFileTurn()).wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        struct stat last {};
        ASSERT_EQ(::stat("merge.cpp", &last), 0);
        EXPECT_EQ(written.st_ino, last.st_ino);
        EXPECT_EQ(readFile("merge.cpp"), bytes);
        replaceSideFileSoon(again("other\n"), sideFileTurn()).wait();
        EXPECT_EQ(readFile("merge.cpp"), "other\n");
    }
}

}  // namespace
