#include "merge/File.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/utf8.hpp"
#include "scratch.hpp"

namespace {

std::vector<std::string> linesOf(const File& file) {
    return {file.getLines().begin(), file.getLines().end()};
}

// Runs `construct` and returns the message of the source-open failure it
// throws, or "(nothing thrown)".
template <typename Construct>
std::string openFailureMessage(Construct construct) {
    try {
        construct();
    } catch (std::runtime_error* error) {
        std::unique_ptr<std::runtime_error> owned(error);
        return owned->what();
    }
    return "(nothing thrown)";
}

struct SplitCase {
    std::string bytes;
    std::vector<std::string> lines;
    std::string content;
};

TEST(File, SplitsLinesAtLineFeedsOnly) {
    const std::vector<SplitCase> cases = {
        {"", {}, ""},
        {"\n", {""}, "\n"},
        {"a", {"a"}, "a\n"},
        {"a\n", {"a"}, "a\n"},
        {"a\nb", {"a", "b"}, "a\nb\n"},
        {"a\n\n", {"a", ""}, "a\n\n"},
        {"\na", {"", "a"}, "\na\n"},
        {"a\r\nb\r\n", {"a\r", "b\r"}, "a\r\nb\r\n"},
        {"a\rb", {"a\rb"}, "a\rb\n"},
        {std::string("x\0y\n\xff\x80\t\n", 8),
         {std::string("x\0y", 3), "\xff\x80\t"},
         std::string("x\0y\n\xff\x80\t\n", 8)},
    };
    ScratchDirectory scratch;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        writeFile("case.txt", c.bytes);
        File file("case.txt");
        EXPECT_EQ(linesOf(file), c.lines) << "case " << i;
        EXPECT_EQ(file.getContent(), c.content) << "case " << i;
    }
}

TEST(File, KeepsAVeryLongLineWhole) {
    ScratchDirectory scratch;
    std::string line = "#include \"" + std::string(10 * 1024 * 1024, 'x');
    writeFile("long.h", line + "\nend");
    File file("long.h");
    ASSERT_EQ(file.getLines().size(), 2u);
    EXPECT_EQ(file.getLines()[0], line);
    EXPECT_EQ(file.getContent(), line + "\nend\n");
}

struct PathCase {
    std::string path;
    std::string name;
    std::string directory;
};

TEST(File, SplitsItsPathAtTheLastSlash) {
    // Absolute cases use directories that exist everywhere (a directory reads
    // as an empty file), so nothing is created outside the scratch directory.
    const std::vector<PathCase> cases = {
        {"a.h", "a.h", "."},         {"dir/a.h", "a.h", "dir"}, {"x/y/z.h", "z.h", "x/y"},
        {"./a.h", "a.h", "."},       {"../a.h", "a.h", ".."},   {"/tmp", "tmp", ""},
        {"/usr/bin", "bin", "/usr"}, {"dir/", "", "dir"},       {"/", "", ""},
        {"a//b.h", "b.h", "a/"},     {"a\\b.h", "a\\b.h", "."},
    };
    ScratchDirectory scratch;
    std::filesystem::create_directory("work");
    std::filesystem::current_path("work");
    for (const auto& c : cases) {
        if (c.path.front() != '/') {
            if (c.path.back() == '/') {
                std::filesystem::create_directories(c.path);
            } else {
                writeFile(c.path, "");
            }
        }
        File file(c.path);
        EXPECT_EQ(file.getName(), c.name) << c.path;
        EXPECT_EQ(file.getDirectoryPath(), c.directory) << c.path;
    }
}

TEST(File, RaisesTheSourceOpenFailureAsAPointerNamingThePath) {
    ScratchDirectory scratch;
    EXPECT_EQ(openFailureMessage([] { File file("missing/x.h"); }), "Can't open file missing/x.h");
    EXPECT_EQ(openFailureMessage([] { File file(""); }), "Can't open file ");

    writeFile("plain.h", "x\n");
    EXPECT_EQ(openFailureMessage([] { File file("plain.h/below.h"); }),
              "Can't open file plain.h/below.h");

    std::filesystem::create_symlink("loop-b", "loop-a");
    std::filesystem::create_symlink("loop-a", "loop-b");
    EXPECT_EQ(openFailureMessage([] { File file("loop-a"); }), "Can't open file loop-a");
}

TEST(File, RaisesTheSourceOpenFailureForAnUnreadableFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root can read any file";
    }
    ScratchDirectory scratch;
    writeFile("secret.h", "x\n");
    ::chmod("secret.h", 0);
    EXPECT_EQ(openFailureMessage([] { File file("secret.h"); }), "Can't open file secret.h");
}

TEST(File, ReadsADirectoryAsEmpty) {
    ScratchDirectory scratch;
    std::filesystem::create_directory("folder");
    File file("folder");
    EXPECT_TRUE(file.getLines().empty());
    EXPECT_EQ(file.getContent(), "");
}

// /proc/self/mem reads as a regular file whose first page is unmapped: a
// real read error (EIO) on an ordinary open.
TEST(File, FailsOnAReadErrorInsteadOfKeepingWhatCameBefore) {
    ScratchDirectory scratch;
    std::filesystem::create_symlink("/proc/self/mem", "broken.h");
    EXPECT_EQ(openFailureMessage([] { File file("broken.h"); }),
              "Can't read file broken.h: Input/output error");
}

// A FIFO or a device may never end, or never send: each is bounded in bytes
// and in time, and the File tells its thread before it waits on one.
TEST(File, BoundsSourcesThatAreNotRegularFiles) {
    ScratchDirectory scratch;
    std::filesystem::create_symlink("/dev/zero", "zero.h");
    std::filesystem::create_symlink("/dev/null", "null.h");
    ASSERT_EQ(::mkfifo("silent.h", 0600), 0);
    ASSERT_EQ(::mkfifo("fed.h", 0600), 0);
    int told = 0;
    SlowSourceHandler handler([&] { ++told; });

    EXPECT_EQ(openFailureMessage([] { File file("zero.h"); }),
              "Can't read file zero.h: not a regular file, and it gave more than 16 MB");
    EXPECT_EQ(told, 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(openFailureMessage([] { File file("silent.h"); }),
              "Can't read file silent.h: not a regular file, and it did not end within 5 s");
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 30.0);
    EXPECT_EQ(told, 2);

    File empty("null.h");
    EXPECT_EQ(empty.getContent(), "");

    std::thread writer([] {
        int fd = ::open("fed.h", O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "#x\nlast", 7), 7);
        ::close(fd);
    });
    File fed("fed.h");
    writer.join();
    EXPECT_EQ(fed.getContent(), "#x\nlast\n");
    EXPECT_EQ(fed.hashLineStarts(), std::vector<size_t>{0});
    EXPECT_EQ(told, 4);
}

TEST(File, KeepsWhatItReadWhenTheFileChangesLater) {
    ScratchDirectory scratch;
    writeFile("a.h", "one\ntwo\n");
    File file("a.h");
    writeFile("a.h", "three\n");
    std::filesystem::remove("a.h");
    EXPECT_EQ(linesOf(file), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(file.getContent(), "one\ntwo\n");
}

// A large file is read and searched a piece at a time, and one whose size is
// unknown (a pipe) grows as it comes: a line feed ending one piece and a '#'
// opening the next, or a character cut in two, must come out as in one pass.
TEST(File, FindsHashLinesAndUtf8AcrossEveryPieceOfTheRead) {
    constexpr size_t kPiece = 256 * 1024;
    auto filler = [](size_t bytes) {
        std::string text;
        while (text.size() < bytes) {
            text += "int x = 1;  // \xc3\xa9t\xc3\xa9\n";
        }
        return text.substr(0, bytes);
    };
    std::string atBoundary = filler(kPiece - 1) + "\n#include \"b.h\"\n";
    atBoundary += filler(2 * kPiece - atBoundary.size() - 1) + "\xc3\xa9\n#x\n";
    const std::vector<std::string> contents = {
        atBoundary,
        atBoundary + "# end without a line feed",
        atBoundary + "late \xff byte\n#define y\n",
        "#first\n" + filler(3 * kPiece) + "\xe6\x97",  // cut short at the end
    };
    auto model = [](const std::string& content) {
        std::vector<size_t> starts;
        for (size_t at = 0; at < content.size(); at = content.find('\n', at) + 1) {
            if (content[at] == '#') {
                starts.push_back(at);
            }
        }
        return starts;
    };
    ScratchDirectory scratch;
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string content =
            contents[i].back() == '\n' ? contents[i] : contents[i] + "\n";
        writeFile("big.h", contents[i]);
        ASSERT_EQ(::mkfifo("pipe.h", 0600), 0);
        std::thread writer([&] { writeFile("pipe.h", contents[i]); });
        for (const char* path : {"big.h", "pipe.h"}) {
            File file(path);
            EXPECT_EQ(file.getContent(), content) << path << " " << i;
            EXPECT_EQ(file.hashLineStarts(), model(content)) << path << " " << i;
            EXPECT_EQ(file.isValidUtf8(), isValidUtf8(content)) << path << " " << i;
        }
        writer.join();
        std::filesystem::remove("pipe.h");
    }
}

// A file of 16 MB or more is read and searched in parts side by side (when
// the process has helper threads): wherever the parts are cut, its '#'
// lines, its indented ones and its UTF-8 come out as in one pass, also with
// a bad byte far into it or across a cut, no last line feed, no line feed at
// all, or a line longer than a part.
TEST(File, FindsHashLinesAndUtf8OfALargeFileReadInParts) {
    std::string body;
    // Just past the size read in parts: two of them, cut in the middle.
    for (size_t line = 0; body.size() < (size_t(17) << 20); ++line) {
        switch (line % 7) {
        case 0: body += "#include \"x" + std::to_string(line) + ".h\"\n"; break;
        case 3: body += (line % 2 ? "  #if y" : "\t # z #") + std::string("\n"); break;
        default: body += "int v" + std::to_string(line) + " = 1;  // \xc3\xa9t\xe6\x97\xa5\n";
        }
    }
    std::string badLate = body;
    badLate[badLate.size() - 1000] = '\xff';
    // Four parts where there are helpers for them: a lone lead byte in the
    // middle of the text, and a line longer than a part, that no part's own
    // search sees whole.
    std::string badMiddle = body + body;
    badMiddle[badMiddle.size() / 2] = '\xe6';
    const std::string longLine =
        "#x\n#" + std::string(size_t(20) << 20, 'y') + "\xc3\xa9\n  #include \"z.h\"\n" + body;
    const std::vector<std::string> contents = {
        body, badLate, body + "# no line feed \xc3\xa9", "#" + std::string(17 << 20, 'x'),
        badMiddle, longLine};
    auto model = [](const std::string& content, std::vector<size_t>* starts,
                    std::vector<size_t>* indented) {
        for (size_t at = 0; at < content.size(); at = content.find('\n', at) + 1) {
            const size_t first = content.find_first_not_of(" \t", at);
            if (first != std::string::npos && content[first] == '#') {
                (first == at ? starts : indented)->push_back(at);
            }
        }
    };
    ScratchDirectory scratch;
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string content =
            contents[i].back() == '\n' ? contents[i] : contents[i] + "\n";
        writeFile("large.h", contents[i]);
        File file("large.h");
        std::vector<size_t> starts, indented;
        model(content, &starts, &indented);
        EXPECT_TRUE(file.getContent() == content) << i;
        EXPECT_EQ(file.hashLineStarts(), starts) << i;
        EXPECT_EQ(file.indentedHashLineStarts(), indented) << i;
        EXPECT_EQ(file.isValidUtf8(), isValidUtf8(content)) << i;
    }
}

}  // namespace
