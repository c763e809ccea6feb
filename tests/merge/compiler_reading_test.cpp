/*
 * Merges small source trees written to a scratch directory and checks how include directives are
 * read in two ways: exactly, or as a compiler does with a list of search folders. Successful
 * merges go through mergedWith, which also demands the same text from both ways of running the
 * merge, and failing ones go through failureOf. Where a test passes a LineOrigins, the merge fills
 * it with sections and problems, which are then checked beside the text. Each test makes its
 * ScratchDirectory before it writes files, since the relative paths that follow are meant to land
 * there.
 */
#include "merge/merge.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scratch.hpp"

namespace {

const IncludeReading kExact;

IncludeReading compilerReading(std::vector<std::string> folders) {
    return IncludeReading{std::move(folders)};
}

// The text of `entry` in `reading`, the same with the readers and without.
std::string mergedWith(const std::string& entry, const IncludeReading& reading,
                       LineOrigins* origins = nullptr) {
    // This first run gets no origins, so a caller's LineOrigins is filled by the second run alone
    // and holds the records of one merge, not two.
    const std::string alone = mergedTextOf(entry, nullptr, false, reading).str();
    EXPECT_EQ(mergedTextOf(entry, origins, true, reading).str(), alone) << entry;
    return alone;
}

// Returns the message of the exception a merge throws, or an empty string when it throws nothing,
// so a merge that wrongly succeeds shows up as a mismatch with the expected message.
std::string failureOf(const std::string& entry, const IncludeReading& reading,
                      LineOrigins* origins = nullptr) {
    try {
        mergedTextOf(entry, origins, false, reading);
    } catch (std::exception* error) {
        // The merge throws a pointer, so the catcher owns the object. The returned string is built
        // from what() before `owned` deletes it.
        std::unique_ptr<std::exception> owned(error);
        return owned->what();
    }
    return "";
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search moves on by one character, not by the length of `part`, so overlapping matches
    // count: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

bool hasProblem(const LineOrigins& origins, LineOrigins::ProblemKind kind,
                const std::string& part) {
    for (const LineOrigins::Problem& problem : origins.problems()) {
        // Kind and text must match in the same problem; a right kind in one and the right words in
        // another do not count.
        if (problem.kind == kind && problem.message.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The test file is before + line + after + a line feed. So `before` has to end with its own line
// feed and `after` has to start with one, or the directive would share its line with other text.
struct FormCase {
    std::string before;  // lines before the directive
    std::string line;
    std::string after;   // lines after it
    bool exact;          // expanded in the exact reading
    bool compiler;       // expanded in the compiler reading
};

TEST(CompilerReading, ReadsEachFormOfADirectiveBothWays) {
    ScratchDirectory scratch;
    writeFile("a.h", "int a;\n");
    // The folder list below is "inc" alone, so the angle form can reach only this copy, while the
    // quoted form finds the one beside m.c. Both give the same banner, which lets one count serve
    // every case.
    writeFile("inc/a.h", "int a;\n");
    const std::vector<FormCase> cases = {
        {"", "#include \"a.h\"", "", true, true},
        {"", "  #include \"a.h\"", "", false, true},
        {"", "#  include \"a.h\"", "", false, true},
        {"", "#include\t\"a.h\"", "", false, true},
        {"", "\t#\tinclude\t\"a.h\"", "", false, true},
        {"", "#include\"a.h\"", "", false, true},
        {"", "#include \"a.h\" // why", "", false, true},
        {"", "#include \"a.h\" /* why */", "", false, true},
        {"", "#include \"a.h\" /* why */ // and", "", false, true},
        {"", "#include \"a.h\"\r", "", false, true},
        {"", "#include <a.h>", "", false, true},
        {"", "#include \"a.h\" x", "", false, false},
        {"", "#include \"a.h", "", false, false},
        {"", "#include \"\"", "", false, false},
        {"/*\n", "#include \"a.h\"", "\n*/", true, false},
        {"/* one\n two\n", "  #include <a.h>", "\n*/", false, false},
        {"const char* s = R\"(\n", "#include \"a.h\"", "\n)\";", true, false},
        {"#define X \\\n", "#include \"a.h\"", "", true, false},
        {"// a comment \\\n", "#include \"a.h\"", "", true, false},
        {"const char* s = \"/*\";\n", "#include \"a.h\"", "", true, true},
        {"", "#include MACRO", "", false, false},
        {"", "#include_next \"a.h\"", "", false, false},
        {"", "#import \"a.h\"", "", false, false},
        {"", "#includes \"a.h\"", "", false, false},
    };
    for (const FormCase& c : cases) {
        writeFile("m.c", c.before + c.line + c.after + "\n");
        const std::string exact = mergedWith("m.c", kExact);
        const std::string compiler = mergedWith("m.c", compilerReading({"inc"}));
        EXPECT_EQ(countOf(exact, banner("a.h")), c.exact ? 1u : 0u) << "exact: " << c.line;
        EXPECT_EQ(countOf(compiler, banner("a.h")), c.compiler ? 1u : 0u)
            << "compiler: " << c.before << c.line;
        // What is not expanded stays as it was, byte for byte.
        if (!c.compiler) {
            // The line feed in the search ties the match to the end of the line, so text lost or
            // added after the directive is noticed.
            EXPECT_NE(compiler.find(c.line + "\n"), std::string::npos) << c.line;
        }
    }
}

// The fifth line of m.c is a directive inside a block comment. It must add no problem, which is
// why exactly three are expected from four directives.
TEST(CompilerReading, SaysTheFormsItLeavesAsText) {
    ScratchDirectory scratch;
    writeFile("m.c", "#include MACRO\n#include_next <x.h>\n#import \"y.h\"\n/*\n#include NOT\n*/\n");
    LineOrigins origins;
    mergedWith("m.c", compilerReading({"."}), &origins);
    ASSERT_EQ(origins.problems().size(), 3u);
    for (size_t line : {1u, 2u, 3u}) {
        EXPECT_EQ(origins.problems()[line - 1].line, line);
        EXPECT_EQ(origins.problems()[line - 1].kind, LineOrigins::ProblemKind::NearMiss);
    }
}

// Each include settles one step of the search. "a.h" is taken beside src/m.c, <a.h> skips that
// folder and finds one/a.h, "b.h" is in both folders and the first wins, and "c.h" is only in the
// second. <only.h> exists only beside m.c, where an angle include does not look, so it stays as
// text.
TEST(CompilerReading, LooksBesideFirstThenInEachFolderInOrder) {
    ScratchDirectory scratch;
    writeFile("src/a.h", "beside\n");
    writeFile("one/a.h", "one a\n");
    writeFile("one/b.h", "one b\n");
    writeFile("two/b.h", "two b\n");
    writeFile("two/c.h", "two c\n");
    writeFile("src/only.h", "only beside\n");
    writeFile("src/m.c",
              "#include \"a.h\"\n#include <a.h>\n#include \"b.h\"\n#include \"c.h\"\n"
              "#include <only.h>\n");
    LineOrigins origins;
    const std::string text = mergedWith("src/m.c", compilerReading({"one", "two"}), &origins);
    EXPECT_EQ(text, banner("m.c") + banner("a.h") + "beside\n" + banner("a.h") + "one a\n" +
                        banner("b.h") + "one b\n" + banner("c.h") + "two c\n" +
                        "#include <only.h>\n");
    // An angle include found nowhere is a system header: nothing to say.
    EXPECT_TRUE(origins.problems().empty());
    const auto& sections = origins.sections();
    // Section 0 is the entry file and the four expansions follow in order. foundIn is the index in
    // the folder list, here 0 for "one" and 1 for "two", or -1 for a file found beside the one
    // that includes it.
    ASSERT_EQ(sections.size(), 5u);
    EXPECT_EQ(sections[1].path, "src/a.h");
    EXPECT_EQ(sections[1].foundIn, -1);
    EXPECT_FALSE(sections[1].angle);
    EXPECT_EQ(sections[2].path, "one/a.h");
    EXPECT_EQ(sections[2].foundIn, 0);
    EXPECT_TRUE(sections[2].angle);
    EXPECT_EQ(sections[4].path, "two/c.h");
    EXPECT_EQ(sections[4].foundIn, 1);
}

TEST(CompilerReading, ExpandsAPragmaOnceFileOnceWhateverPathReachesIt) {
    ScratchDirectory scratch;
    writeFile("x/a.h", "#pragma once\nint a;\n");
    writeFile("x/y/b.h", "#include \"../a.h\"\n");
    std::filesystem::create_symlink("x/a.h", "link.h");
    writeFile("x/m.c",
              "#include \"a.h\"\n#include \"./a.h\"\n#include \"../x/a.h\"\n#include \"y/b.h\"\n"
              "#include \"../link.h\"\n#include <a.h>\n");
    const std::string text = mergedWith("x/m.c", compilerReading({"x"}));
    // All six routes lead to x/a.h: three spellings in m.c, one through y/b.h, one through the
    // symlink and one angle include. A single copy shows that they are recognized as the same
    // file.
    EXPECT_EQ(countOf(text, "int a;"), 1u) << text;
    // The exact reading keys by path text, as it always has.
    EXPECT_EQ(countOf(mergedWith("x/m.c", kExact), "int a;"), 5u);
}

TEST(CompilerReading, ExpandsAGuardedFileAgainOnlyWhileEveryEarlierExpansionWasConditional) {
    ScratchDirectory scratch;
    // The comment before the guard and the comment and blank line after it must not keep the block
    // from counting as a guard around the whole file.
    writeFile("g.h", "// the guard\n#ifndef G_H\n#define G_H\nint g;\n#endif  // G_H\n\n");
    writeFile("m.c",
              "#ifdef FAST\n#include \"g.h\"\n#endif\n#include \"g.h\"\n#include \"g.h\"\n");
    // The first include depends on FAST, so the second must expand g.h again for builds without
    // it. That second expansion is unconditional, so the third adds nothing: two copies in all.
    EXPECT_EQ(countOf(mergedWith("m.c", compilerReading({"."})), "int g;"), 2u);
    // A file meant to be included more than once is, at every directive.
    writeFile("row.def", "ROW(1)\n");
    writeFile("n.c", "#include \"row.def\"\n#include \"row.def\"\n");
    EXPECT_EQ(countOf(mergedWith("n.c", compilerReading({"."})), "ROW(1)"), 2u);
    // Code outside the guard's block: no guard, expanded each time.
    writeFile("h.h", "#ifndef H_H\n#define H_H\nint h;\n#endif\nint after;\n");
    writeFile("o.c", "#include \"h.h\"\n#include \"h.h\"\n");
    EXPECT_EQ(countOf(mergedWith("o.c", compilerReading({"."})), "int h;"), 2u);
    // `#if !defined(X)` is a guard too.
    writeFile("i.h", "#if !defined(I_H)\n#define I_H\nint i;\n#endif\n");
    writeFile("p.c", "#include \"i.h\"\n#include \"i.h\"\n");
    EXPECT_EQ(countOf(mergedWith("p.c", compilerReading({"."})), "int i;"), 1u);
}

TEST(CompilerReading, EndsACycleAndSaysSo) {
    ScratchDirectory scratch;
    writeFile("a.h", "int a;\n#include \"b.h\"\n");
    writeFile("b.h", "int b;\n#include \"a.h\"\n");
    writeFile("m.c", "#include \"a.h\"\n");
    LineOrigins origins;
    const std::string text = mergedWith("m.c", compilerReading({"."}), &origins);
    EXPECT_EQ(text, banner("m.c") + banner("a.h") + "int a;\n" + banner("b.h") + "int b;\n");
    EXPECT_TRUE(hasProblem(origins, LineOrigins::ProblemKind::Cycle, "include cycle"));
}

TEST(CompilerReading, LeavesAMissingIncludeAsTextOnlyInsideAConditionalBlock) {
    ScratchDirectory scratch;
    writeFile("m.c", "#ifdef _WIN32\n#include \"windows_only.h\"\n#endif\nint m;\n");
    LineOrigins origins;
    EXPECT_EQ(mergedWith("m.c", compilerReading({"."}), &origins),
              banner("m.c") + "#ifdef _WIN32\n#include \"windows_only.h\"\n#endif\nint m;\n");
    EXPECT_TRUE(hasProblem(origins, LineOrigins::ProblemKind::FoundNowhere,
                           "\"windows_only.h\" is found nowhere; left as text, since it is "
                           "inside #ifdef at m.c:1"));

    // Brought in by a directive inside a conditional block: inside it too.
    writeFile("opt.h", "#include \"gone.h\"\n");
    // opt.h has no conditional of its own. The message has to name the block in n.c, which shows
    // that the enclosing condition is carried into included files.
    writeFile("n.c", "#if 0\n#include \"opt.h\"\n#endif\n");
    LineOrigins inner;
    mergedWith("n.c", compilerReading({"."}), &inner);
    EXPECT_TRUE(hasProblem(inner, LineOrigins::ProblemKind::FoundNowhere, "inside #if at n.c:1"));

    // Outside any block, and inside a file-wide guard only, it fails.
    writeFile("o.c", "#include \"gone.h\"\n");
    LineOrigins failed;
    EXPECT_EQ(failureOf("o.c", compilerReading({"inc", "."}), &failed),
              "Can't open file ./gone.h");
    ASSERT_FALSE(failed.problems().empty());
    EXPECT_EQ(failed.problems().back().message, "cannot open \"gone.h\": No such file or directory");
    EXPECT_EQ(failed.problems().back().note, "looked for ./gone.h, inc/gone.h, ./gone.h");
    writeFile("guarded.h", "#ifndef GUARDED\n#define GUARDED\n#include \"gone.h\"\n#endif\n");
    writeFile("p.c", "#include \"guarded.h\"\n");
    EXPECT_EQ(failureOf("p.c", compilerReading({"."})), "Can't open file ./gone.h");
}

TEST(CompilerReading, TheExactReadingPointsToItOncePerMerge) {
    ScratchDirectory scratch;
    const std::string hint = "start with -I . to read includes as a compiler does";
    writeFile("p.h", "#pragma once\nint p;\n");
    writeFile("m.c", "#include \"a.h\" // why\n#include\t\"a.h\"\n#include \"p.h\"\n"
                     "#include \"./p.h\"\n#include \"a.h\"\n");
    writeFile("a.h", "int a;\n");
    // The second round repeats the merge with a fresh LineOrigins. If the hint were given once per
    // process, its first note would be empty.
    for (int merge = 0; merge < 2; ++merge) {
        LineOrigins origins;
        mergedWith("m.c", kExact, &origins);
        ASSERT_EQ(origins.problems().size(), 3u);
        EXPECT_EQ(origins.problems()[0].note, hint);
        EXPECT_EQ(origins.problems()[1].note, "");
        EXPECT_EQ(origins.problems()[2].kind, LineOrigins::ProblemKind::ExpandedTwice);
        EXPECT_EQ(origins.problems()[2].note, "");
    }
    // The compiler reading has none of these problems, and no hint.
    LineOrigins compiler;
    mergedWith("m.c", compilerReading({"."}), &compiler);
    EXPECT_TRUE(compiler.problems().empty());
}

TEST(CompilerReading, TakesAnAbsolutePathAsItIs) {
    ScratchDirectory scratch;
    writeFile("abs.h", "int abs_h;\n");
    const std::string absolute = (scratch.path() / "abs.h").string();
    // m.c sits in sub while the folder list is ".", so joining the path to either folder would not
    // find the file.
    writeFile("sub/m.c", "#include \"" + absolute + "\"\n");
    EXPECT_EQ(mergedWith("sub/m.c", compilerReading({"."})),
              banner("m.c") + banner("abs.h") + "int abs_h;\n");
}

}  // namespace
