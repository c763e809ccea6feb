/*
 * Checks the include-line parser and the merge built on it against expected results spelled out
 * byte by byte. The parser is compared with a table of lines and with a regular expression that
 * acts as a second judge. The merge tests first create a scratch directory, then write small
 * source trees under relative paths, and then compare the returned text with banners and lines
 * joined by hand. A merge also leaves its text in merge.cpp, so several tests read that file back
 * after success, failure or concurrent runs.
 */
#include "merge/merge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

#include "scratch.hpp"

namespace {

// The merge throws a pointer to a heap-allocated exception, so the handler catches by pointer and
// takes ownership. The message is copied into the returned string before the unique_ptr frees the
// exception. An exception thrown by value would pass this handler and fail the calling test.
std::string failureOf(const std::string& entryPath) {
    try {
        merge(entryPath);
    } catch (std::exception* error) {
        std::unique_ptr<std::exception> owned(error);
        return owned->what();
    }
    return "(nothing thrown)";
}

// regex_match needs the whole line to fit, so leading blanks or trailing text rule a line out. The
// greedy group runs to the last quote: #include "a" "b" yields a" "b. The dot matches neither a
// carriage return nor a line feed, and the plus refuses an empty path.
std::optional<std::string> withStdRegex(const std::string& line) {
    static const std::regex directive("#include \"(.+)\"");
    std::smatch match;
    if (std::regex_match(line, match, directive)) {
        return match[1].str();
    }
    return std::nullopt;
}

// An empty pathText means that the line is no directive, which differs from a directive with some
// path.
struct DirectiveCase {
    std::string line;
    std::optional<std::string> pathText;
};

TEST(ExtractFilePathFromInclude, FollowsTheDirectiveGrammar) {
    const std::optional<std::string> no;
    // The row with a NUL byte gives explicit lengths, 14 and 3, because building a string from a
    // plain literal would stop at the NUL.
    const std::vector<DirectiveCase> cases = {
        {"#include \"util.h\"", "util.h"},
        {"#include \"util.h\"\r", no},
        {" #include \"util.h\"", no},
        {"\t#include \"util.h\"", no},
        {"#include \"util.h\" ", no},
        {"#include \"util.h\" // the helpers", no},
        {"#include \"util.h\" // see \"x\"", "util.h\" // see \"x"},
        {"#include  \"util.h\"", no},
        {"#include\t\"util.h\"", no},
        {"#include <util.h>", no},
        {"#include \"\"", no},
        {"#include \"\"\"", "\""},
        {"#include \"a\" \"b\"", "a\" \"b"},
        {"#Include \"util.h\"", no},
        {"#INCLUDE \"util.h\"", no},
        {"# include \"util.h\"", no},
        {"#include \"a\rb\"", no},
        {"#include \"x\"", "x"},
        {"#include \"", no},
        {"#include", no},
        {"", no},
        {std::string("#include \"a\0b\"", 14), std::string("a\0b", 3)},
        {"#include \"\xff\xfe.h\"", "\xff\xfe.h"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extractFilePathFromInclude(c.line), c.pathText) << c.line;
        // The table itself is checked too, so a wrong row shows up as a disagreement with the
        // regex and is not blamed on the parser alone.
        EXPECT_EQ(withStdRegex(c.line), c.pathText)
            << "table disagrees with std::regex: " << c.line;
    }
}

TEST(ExtractFilePathFromInclude, AgreesWithStdRegexOnRandomShortLines) {
    // Lines built mostly from the bytes the grammar cares about, so that
    // near-misses are frequent; the prefix is kept intact half of the time.
    const std::string alphabet = std::string("#include \"\r\n\t<>x\0\xff", 19);
    // The fixed seed produces the same lines on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int i = 0; i < 20000; ++i) {
        // Up to seven random bytes follow the prefix or stand alone. With the prefix, the bytes x"
        // make a directive for x, while x alone leaves the quote open and must give nothing.
        std::string line = random() % 2 ? "#include \"" : "";
        size_t length = random() % 8;
        for (size_t j = 0; j < length; ++j) {
            line.push_back(alphabet[random() % alphabet.size()]);
        }
        ASSERT_EQ(extractFilePathFromInclude(line), withStdRegex(line)) << line;
    }
}

// The regex is left out here because implementations that recurse for each character can exhaust
// the stack on such a line. The second check has no closing quote, so the parser must reject the
// line despite its length.
TEST(ExtractFilePathFromInclude, HandlesA10MegabyteLine) {
    std::string path(10 * 1024 * 1024, 'p');
    EXPECT_EQ(extractFilePathFromInclude("#include \"" + path + "\""), path);
    EXPECT_EQ(extractFilePathFromInclude("#include \"" + path), std::nullopt);
}

TEST(Merge, BuildsTheWorkedExample) {
    ScratchDirectory scratch;
    writeFile("src/main.c",
              "#include <stdio.h>\n#include \"util.h\"\n#include \"net/conn.h\"\n"
              "#include \"util.h\"\nM5\n");
    writeFile("src/util.h", "U1\n");
    writeFile("src/net/conn.h", "#include \"../util.h\"\n#include \"util.h\"\nC3\n");

    // MERGER_TEST_MUST_FAIL makes this test expect a wrong text: how the test
    // command's report of a failing suite is itself tested.
    const std::string wrongOnPurpose = std::getenv("MERGER_TEST_MUST_FAIL") ? "wrong" : "";
    const std::string expected = banner("main.c") + "#include <stdio.h>\n" + banner("util.h") +
                                 "U1\n" + banner("conn.h") + banner("util.h") + "U1\n" + "C3\n" +
                                 "M5\n" + wrongOnPurpose;
    EXPECT_EQ(merge("src/main.c").str(), expected);
    EXPECT_EQ(readFile("merge.cpp"), expected);
}

TEST(Merge, RecordsThePathTextsItExpands) {
    ScratchDirectory scratch;
    writeFile("src/main.c", "#include \"util.h\"\n#include \"net/conn.h\"\n");
    writeFile("src/util.h", "U1\n");
    writeFile("src/net/conn.h", "#include \"../util.h\"\n#include \"util.h\"\n");
    File entry("src/main.c");
    MergedText merged;
    // This map carries the path texts already seen through the whole expansion. The entry's own
    // path is not put in it, and the repeated "util.h" adds no second key, so four directives
    // leave three keys, which the map yields in sorted order.
    std::map<std::string, bool> includedPaths;
    copyFileTo(&merged, entry, &includedPaths);
    std::vector<std::string> keys;
    for (const auto& entryPair : includedPaths) {
        keys.push_back(entryPair.first);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"../util.h", "net/conn.h", "util.h"}));
}

struct TreeCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string entry;
    std::string expected;
};

TEST(Merge, ExpandsTreesByPathText) {
    // In the cycle case, a.h and b.h are each expanded once; b.h then names a.h again, that line
    // is dropped, and the bodies finish from the inside out as B, A, E. In the case after it,
    // "e.c" is not yet a known text when a.h names it, so the entry is expanded a second time. Its
    // "a.h" line is dropped there, and E appears twice.
    const std::vector<TreeCase> cases = {
        {"empty entry file is only its banner", {{"e.c", ""}}, "e.c", banner("e.c")},
        {"last line gets a line feed", {{"e.c", "a\nb"}}, "e.c", banner("e.c") + "a\nb\n"},
        {"carriage returns stay and make no directive",
         {{"e.c", "#include \"a.h\"\r\nx\r\n"}, {"a.h", "A\n"}},
         "e.c",
         banner("e.c") + "#include \"a.h\"\r\nx\r\n"},
        {"a file including itself is dropped",
         {{"e.c", "#include \"a.h\"\n"}, {"a.h", "#include \"a.h\"\nA\n"}},
         "e.c",
         banner("e.c") + banner("a.h") + "A\n"},
        {"a cycle ends at the first repetition",
         {{"e.c", "#include \"a.h\"\nE\n"},
          {"a.h", "#include \"b.h\"\nA\n"},
          {"b.h", "#include \"a.h\"\nB\n"}},
         "e.c",
         banner("e.c") + banner("a.h") + banner("b.h") + "B\n" + "A\n" + "E\n"},
        {"the entry file is expanded again under a new path text",
         {{"e.c", "#include \"a.h\"\nE\n"}, {"a.h", "#include \"e.c\"\n"}},
         "e.c",
         banner("e.c") + banner("a.h") + banner("e.c") + "E\n" + "E\n"},
        {"directives in comments and conditionals count",
         {{"e.c", "/*\n#include \"a.h\"\n*/\n#if 0\n#include \"b.h\"\n#endif\n"},
          {"a.h", "A\n"},
          {"b.h", "B\n"}},
         "e.c",
         banner("e.c") + "/*\n" + banner("a.h") + "A\n*/\n#if 0\n" + banner("b.h") + "B\n#endif\n"},
        {"a leading slash is joined to the directory",
         {{"src/e.c", "#include \"/usr/x.h\"\n"}, {"src/usr/x.h", "X\n"}},
         "src/e.c",
         banner("e.c") + banner("x.h") + "X\n"},
        {"a path of slashes alone names the entry's folder",
         {{"src/e.c", "#include \"/\"\nE\n"}},
         "src/e.c",
         banner("e.c") + banner("") + "E\n"},
        {"a path may lead out of the entry's folder",
         {{"src/e.c", "#include \"../up.h\"\n"}, {"up.h", "U\n"}},
         "src/e.c",
         banner("e.c") + banner("up.h") + "U\n"},
        {"an entry without a slash loads from dot",
         {{"e.c", "#include \"a.h\"\n"}, {"a.h", "A\n"}},
         "./e.c",
         banner("e.c") + banner("a.h") + "A\n"},
        {"a repeated path text is never opened again",
         {{"e.c", "#include \"a.h\"\n#include \"d/b.h\"\n"},
          {"a.h", "A\n"},
          {"d/b.h", "#include \"a.h\"\nB\n"}},
         "e.c",
         banner("e.c") + banner("a.h") + "A\n" + banner("b.h") + "B\n"},
        {"an included directory is an empty section",
         {{"e.c", "#include \"d\"\nE\n"}, {"d/x.h", "X\n"}},
         "e.c",
         banner("e.c") + banner("d") + "E\n"},
        {"bytes pass through untouched",
         {{"e.c", std::string("\0\xff\x80\t \n", 6)}},
         "e.c",
         banner("e.c") + std::string("\0\xff\x80\t \n", 6)},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory, so a file from an earlier case cannot satisfy an
        // include that should be dropped or fail.
        ScratchDirectory scratch;
        for (const auto& file : c.files) {
            writeFile(file.first, file.second);
        }
        EXPECT_EQ(merge(c.entry).str(), c.expected) << c.what;
    }
}

// The kernel resolves ".." after a link to a folder from where the link
// leads, not by cutting the path's text: so do the merge's opens.
TEST(Merge, ResolvesDotDotBehindALinkedFolderWhereTheLinkLeads) {
    ScratchDirectory scratch;
    writeFile("real/sub/e.c", "#include \"../x.h\"\n");
    writeFile("real/x.h", "where the link leads\n");
    writeFile("x.h", "beside the link\n");
    // Without the link the entry could not be opened, so the test stops here if creating it fails.
    ASSERT_EQ(::symlink("real/sub", "t"), 0);
    // The include opens t/../x.h. Following t first leads to real/sub and then up to real/x.h,
    // while cutting "t/.." from the text would reach the x.h beside the link. The two files differ
    // in content, so the result shows which one was opened.
    EXPECT_EQ(merge("t/e.c").str(), banner("e.c") + banner("x.h") + "where the link leads\n");
}

TEST(Merge, FailsOnAMissingIncludeAndLeavesTheSideFileAlone) {
    ScratchDirectory scratch;
    // This older text is a marker: if a failing merge touched the side file before it had the
    // whole text, the later reads would see it change.
    writeFile("merge.cpp", "previous text\n");
    writeFile("src/main.c", "#include \"a.h\"\n");
    writeFile("src/a.h", "#include \"deep/b.h\"\n");
    // The message holds the include's path joined to the folder of the file that names it, here
    // two levels below the entry. For a missing entry it is the path as passed in.
    EXPECT_EQ(failureOf("src/main.c"), "Can't open file src/deep/b.h");
    EXPECT_EQ(failureOf("nothing.c"), "Can't open file nothing.c");
    EXPECT_EQ(readFile("merge.cpp"), "previous text\n");

    // The link points to itself, so opening it fails although the name exists in the folder. It
    // must be reported like a missing file.
    std::filesystem::create_symlink("loop", "src/loop");
    writeFile("src/main.c", "#include \"loop\"\n");
    EXPECT_EQ(failureOf("src/main.c"), "Can't open file src/loop");
    EXPECT_EQ(readFile("merge.cpp"), "previous text\n");
}

TEST(Merge, ReturnsTheTextWhenTheSideFileCannotBeWritten) {
    ScratchDirectory scratch;
    // A directory in the side file's place cannot be opened for writing,
    // not even by root.
    std::filesystem::create_directory("merge.cpp");
    writeFile("e.c", "x\n");
    EXPECT_EQ(merge("e.c").str(), banner("e.c") + "x\n");
    EXPECT_TRUE(std::filesystem::is_directory("merge.cpp"));
}

// Each file includes the next before its own line, so all banners come first in ascending order
// and the lines follow in descending order. With three files that is banners f0, f1, f2, then L2,
// L1, L0. A merge that used a stack frame or an open descriptor per level could run out at this
// depth.
TEST(Merge, FollowsAChainOf100000Files) {
    ScratchDirectory scratch;
    const int depth = 100000;
    std::string expected;
    for (int i = 0; i < depth; ++i) {
        std::string name = "f" + std::to_string(i) + ".h";
        expected += banner(name);
    }
    for (int i = depth - 1; i >= 0; --i) {
        expected += "L" + std::to_string(i) + "\n";
    }
    for (int i = 0; i < depth; ++i) {
        // The last file has no include, which ends the chain.
        std::string next = i + 1 < depth ? "#include \"f" + std::to_string(i + 1) + ".h\"\n" : "";
        writeFile("f" + std::to_string(i) + ".h", next + "L" + std::to_string(i) + "\n");
    }
    EXPECT_EQ(merge("f0.h").str(), expected);
}

TEST(Merge, ConcurrentMergesLeaveOneWholeSideFile) {
    ScratchDirectory scratch;
    // Texts of very different sizes: a torn write would leave the start of
    // a short one followed by the tail of a long one.
    const std::string bigLine(256 * 1024, 'b');
    writeFile("big.c", bigLine + "\n");
    writeFile("small.c", "s\n");
    const std::string big = banner("big.c") + bigLine + "\n";
    const std::string small = banner("small.c") + "s\n";
    for (int round = 0; round < 300; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i) {
            // The index is captured by value because the loop changes it while the thread may
            // still be starting. Eight threads merge each entry, and all of them write the same
            // merge.cpp.
            threads.emplace_back([i] { merge(i % 2 ? "big.c" : "small.c"); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // The file is read after all threads have joined, so this checks what the writers left
        // behind. Which text wins is open, but it must be one of the two in full.
        std::string side = readFile("merge.cpp");
        // Comparing inside ASSERT_TRUE keeps a failure from printing texts of a quarter megabyte;
        // the round and the size are reported instead.
        ASSERT_TRUE(side == big || side == small)
            << "round " << round << ", " << side.size() << " bytes";
    }
}

}  // namespace
