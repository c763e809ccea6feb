#include "io/replace_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch.hpp"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string_view> kText = {"new ", "text\n"};

// Names in the folder that begin with a dot: what a replacement left behind.
std::vector<std::string> hiddenNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().front() == '.') {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// A replacement writes the whole text in one step, keeps the old file's
// mode, follows a link to the file it leads to, and tells what it made.
TEST(ReplaceFile, ReplacesTheWholeFileKeepingItsModeAndLinks) {
    ScratchDirectory scratch;
    writeFile("target.txt", "old text that is longer\n");
    ::chmod("target.txt", 0640);
    fs::create_symlink("target.txt", "link.txt");
    struct stat before {};
    ASSERT_EQ(::stat("target.txt", &before), 0);

    Replaced replaced = replaceFile("link.txt", kText);
    ASSERT_FALSE(replaced.failure) << *replaced.failure;
    EXPECT_EQ(readFile("target.txt"), "new text\n");
    EXPECT_TRUE(fs::is_symlink("link.txt"));
    struct stat after {};
    ASSERT_EQ(::stat("target.txt", &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
    ASSERT_TRUE(replaced.identity);
    EXPECT_EQ(*replaced.identity, *FileIdentity::of("target.txt"));
    EXPECT_FALSE(replaced.otherNamesLeft);
    EXPECT_TRUE(hiddenNames(scratch.path()).empty());
}

// What is not a regular file, or not writable, stays exactly as it was, with
// the reason, and no temporary file is left.
TEST(ReplaceFile, LeavesWhatItMayNotReplaceAsItWas) {
    ScratchDirectory scratch;
    fs::create_directory("folder.txt");
    ASSERT_EQ(::mkfifo("fifo.txt", 0600), 0);
    struct Case {
        const char* path;
        const char* reason;
    };
    const Case cases[] = {
        {"folder.txt", "Is a directory"},
        {"fifo.txt", "not a regular file"},
        {"missing/target.txt", "No such file or directory"},
    };
    for (const Case& c : cases) {
        Replaced replaced = replaceFile(c.path, kText);
        ASSERT_TRUE(replaced.failure) << c.path;
        EXPECT_EQ(*replaced.failure, c.reason) << c.path;
        EXPECT_FALSE(replaced.identity) << c.path;
    }
    EXPECT_TRUE(fs::is_directory("folder.txt"));
    EXPECT_TRUE(fs::is_fifo("fifo.txt"));
    EXPECT_TRUE(hiddenNames(scratch.path()).empty());
}

// A file with other names is replaced by a new one; the others keep the old.
TEST(ReplaceFile, SaysWhenTheOldFileHadOtherNames) {
    ScratchDirectory scratch;
    writeFile("target.txt", "old\n");
    fs::create_hard_link("target.txt", "other.txt");
    Replaced replaced = replaceFile("target.txt", kText);
    ASSERT_FALSE(replaced.failure);
    EXPECT_TRUE(replaced.otherNamesLeft);
    EXPECT_EQ(readFile("target.txt"), "new text\n");
    EXPECT_EQ(readFile("other.txt"), "old\n");
}

// The temporary files of a process that no longer runs go; those of one that
// runs, and other names, stay.
TEST(ReplaceFile, RemovesOnlyTheLeftoversOfProcessesGone) {
    ScratchDirectory scratch;
    const pid_t gone = idOfAnEndedProcess();
    const std::string left = ".merger." + std::to_string(gone) + ".7";
    const std::string mine = ".merger." + std::to_string(::getpid()) + ".0";
    for (const std::string& name : {left, mine, std::string(".merger.7"), std::string(".merger.a.1")}) {
        writeFile(name, "x\n");
    }
    fs::create_directory(".merger.1.1");  // a folder is never removed
    writeFile("target.txt", "t\n");
    EXPECT_EQ(removeLeftoversBeside("target.txt"), 1u);
    EXPECT_FALSE(fs::exists(left));
    for (const std::string& kept : {mine, std::string(".merger.7"), std::string(".merger.a.1"),
                                    std::string(".merger.1.1")}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
}

}  // namespace
