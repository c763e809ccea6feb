/*
 * Checks what a merge records beside its text: where each output line came from, and the problems
 * a reader should be told about. A LineOrigins is filled by one call of mergedTextOf, and only
 * then can resolve turn that text into runs that originOf looks up by line. For merges that fail,
 * sourceFailureOf gives the message and the problems gathered so far stay readable. The last test
 * feeds text straight to CommentTracker, without a merge.
 */
#include "merge/line_origins.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "merge/comment_tracker.hpp"
#include "merge/merge.hpp"
#include "merge_failure.hpp"
#include "origin_oracle.hpp"
#include "scratch.hpp"

namespace {

// Every line of every tree leads back to where the tests' own reading of
// the grammar puts it, and the runs are a stretch each, never one a line.
TEST(LineOrigins, TraceEveryLineToItsFileAndLine) {
    for (const OriginTree& tree : originTrees()) {
        ScratchDirectory scratch;
        for (const auto& [path, bytes] : tree.files) {
            writeFile(path, bytes);
        }
        // Has to come after the files are written, since it is given only the name of the entry
        // file.
        const std::vector<OracleLine> expected = oracleMerge(tree.entry);
        LineOrigins origins;
        const MergedText text = mergedTextOf(tree.entry, &origins);
        // The line-by-line checks below pair output line n with expected[n - 1], which means
        // something only if both texts are equal.
        ASSERT_EQ(text.str(), textOf(expected)) << tree.what;
        const LineOrigins::Resolved resolved = origins.resolve(text);
        ASSERT_EQ(resolved.lines, expected.size()) << tree.what;
        for (size_t line = 1; line <= expected.size(); ++line) {
            const OracleLine& want = expected[line - 1];
            const std::optional<LineOrigin> origin = originOf(resolved, line);
            ASSERT_TRUE(origin) << tree.what << ", line " << line;
            const LineOrigins::Section& section = origins.sections().at(origin->section);
            // A banner line has no source line of its own, so it is traced through the directive
            // that opened its section: the path is that of the parent section. The entry file has
            // no parent (-1) and stands for itself.
            if (want.banner) {
                EXPECT_EQ(origin->sourceLine, 0u) << tree.what << ", line " << line;
                const std::string opener =
                    section.parent < 0 ? section.path
                                       : origins.sections().at(section.parent).path;
                EXPECT_EQ(opener, want.path) << tree.what << ", line " << line;
                EXPECT_EQ(resolved.directiveLines.at(origin->section), want.line)
                    << tree.what << ", line " << line;
            } else {
                EXPECT_EQ(section.path + ":" + std::to_string(origin->sourceLine), whereOf(want))
                    << tree.what << ", line " << line;
            }
        }
        // Lines count from 1, so 0 and the line after the last one have no origin.
        EXPECT_FALSE(originOf(resolved, 0));
        EXPECT_FALSE(originOf(resolved, expected.size() + 1));
        for (size_t i = 1; i < resolved.runs.size(); ++i) {
            const LineOrigins::Run& before = resolved.runs[i - 1];
            const LineOrigins::Run& run = resolved.runs[i];
            EXPECT_EQ(run.line, before.line + before.count) << tree.what;
            EXPECT_EQ(run.offset, before.offset + before.bytes) << tree.what;
            const bool continues = run.section == before.section && before.sourceLine > 0 &&
                                   run.sourceLine == before.sourceLine + before.count;
            EXPECT_FALSE(continues) << tree.what << ": runs " << i - 1 << " and " << i;
        }
    }
}

TEST(LineOrigins, ListsAFailedMergesProblemsUpToItsFailure) {
    ScratchDirectory scratch;
    // The trailing comment makes the first include a near miss, left as text. That is why a.h need
    // not exist: the merge gets past it and fails only in lib/deep.h.
    writeFile("main.c", "#include \"a.h\" // why\n#include \"lib/deep.h\"\n");
    writeFile("lib/deep.h", "int d;\n\n#include \"gone.h\"\n");
    LineOrigins origins;
    EXPECT_EQ(sourceFailureOf("main.c", &origins), "Can't open file ./lib/gone.h");
    ASSERT_EQ(origins.problems().size(), 2u);
    EXPECT_EQ(origins.problems()[0].kind, LineOrigins::ProblemKind::NearMiss);
    EXPECT_EQ(origins.problems()[0].path + ":" + std::to_string(origins.problems()[0].line),
              "main.c:1");
    const LineOrigins::Problem& missing = origins.problems()[1];
    EXPECT_EQ(missing.kind, LineOrigins::ProblemKind::CannotOpen);
    EXPECT_EQ(missing.path + ":" + std::to_string(missing.line), "./lib/deep.h:3");
    EXPECT_EQ(missing.message, "cannot open \"gone.h\": No such file or directory");
    // The near miss opened no section, so main.c is 0 and lib/deep.h is 1.
    EXPECT_EQ(missing.section, 1);
}

// Problems are per merge, bounded, and counted past the bound; a line a
// compiler would not read as a directive is no near miss; a missing include
// that a folder above would find gets a note.
TEST(LineOrigins, SaysWhatACompilerWouldSee) {
    ScratchDirectory scratch;
    std::string many;
    // The doubled space makes each line a near miss, so x.h is never opened. Seven more than the
    // bound must show up as seven not listed.
    for (size_t i = 0; i < LineOrigins::kProblemsListed + 7; ++i) {
        many += "#include  \"x.h\"\n";
    }
    writeFile("many.c", many);
    LineOrigins crowd;
    mergedTextOf("many.c", &crowd);
    EXPECT_EQ(crowd.problems().size(), LineOrigins::kProblemsListed);
    EXPECT_EQ(crowd.problemsNotListed(), 7u);
    // A fresh object must list the full number again; a count kept between merges would leave it
    // short.
    LineOrigins again;
    mergedTextOf("many.c", &again);
    EXPECT_EQ(again.problems().size(), LineOrigins::kProblemsListed);
    // The include that ends a merge is listed past the bound: its answer
    // says it.
    writeFile("failing.c", many + "#include \"gone.h\"\n");
    LineOrigins failing;
    EXPECT_EQ(sourceFailureOf("failing.c", &failing), "Can't open file ./gone.h");
    ASSERT_EQ(failing.problems().size(), LineOrigins::kProblemsListed + 1);
    EXPECT_EQ(failing.problems().back().kind, LineOrigins::ProblemKind::CannotOpen);
    // The failing include was listed, so it must not be counted here as well.
    EXPECT_EQ(failing.problemsNotListed(), 7u);

    writeFile("doc.h", "/** Use it as\n    #include \"doc.h\" // like this\n#include  \"x.h\"\n*/\n"
                       "  #include \"real.h\" // a real near miss\n"
                       "const char* s = \"/*\";\n#include\t\"real2.h\"\n"
                       "// a comment \\\n#include \"x.h\" \n"
                       "auto r = R\"doc(\n#include \"x.h\" \n)doc\";\n#include \"x.h\" \n");
    LineOrigins doc;
    mergedTextOf("doc.h", &doc);
    std::vector<size_t> named;
    for (const auto& problem : doc.problems()) {
        named.push_back(problem.line);
    }
    EXPECT_EQ(named, (std::vector<size_t>{5, 7, 13}));

    writeFile("lib/cereal/archives/json.hpp", "int j;\n#include \"cereal/cereal.hpp\"\n");
    writeFile("lib/cereal/cereal.hpp", "int c;\n");
    writeFile("lib/main.cpp", "#include \"cereal/archives/json.hpp\"\n");
    LineOrigins cereal;
    // json.hpp is found beside main.cpp, but its own include is looked up in lib/cereal/archives
    // and fails. The note comes from trying the folders above, where lib holds cereal/cereal.hpp.
    EXPECT_EQ(sourceFailureOf("lib/main.cpp", &cereal), "Can't open file lib/cereal/archives/cereal/cereal.hpp");
    ASSERT_FALSE(cereal.problems().empty());
    EXPECT_EQ(cereal.problems().back().note,
              "lib/cereal/cereal.hpp exists, but an include is looked up beside the file that "
              "includes it only; start with -I lib to read includes as a compiler does");
}

// The first expansion of a file is told wherever it came in a tree of
// hundreds, here long before its table of files had grown to hold them all.
TEST(LineOrigins, NamesTheFirstExpansionOfAFileReachedTwiceInALargeTree) {
    ScratchDirectory scratch;
    std::string main = "#include \"lib/once.h\"\n";
    for (int i = 0; i < 300; ++i) {
        const std::string name = "h" + std::to_string(i) + ".h";
        main += "#include \"lib/" + name + "\"\n";
        writeFile("lib/" + name, "int h" + std::to_string(i) + ";\n");
    }
    writeFile("lib/h299.h", "int h299;\n\n#include \"once.h\"\n");
    writeFile("lib/once.h", "#pragma once\nint once;\n");
    writeFile("main.c", main);
    LineOrigins origins;
    mergedTextOf("main.c", &origins);
    ASSERT_EQ(origins.problems().size(), 1u);
    const LineOrigins::Problem& twice = origins.problems()[0];
    EXPECT_EQ(twice.kind, LineOrigins::ProblemKind::ExpandedTwice);
    EXPECT_EQ(twice.path + ":" + std::to_string(twice.line), "./lib/h299.h:3");
    EXPECT_NE(twice.message.find("is ./lib/once.h again (first expanded from main.c:1)"),
              std::string::npos)
        << twice.message;
}

TEST(CommentTracker, KnowsTheLinesInsideComments) {
    const std::string text =
        "a\n"                  // 1
        "/* one\n"             // 2
        "inside\n"             // 3
        "*/ out\n"             // 4
        "s = \"/*\";\n"        // 5
        "c = '\"'; /*\n"       // 6
        "inside */ x = 1'000;\n"  // 7
        "// line \\\n"         // 8
        "continued\n"          // 9
        "r = R\"x(\n"          // 10
        ")\" still\n"          // 11
        ")x\";\n"              // 12
        "end\n";               // 13
    std::vector<bool> inside;
    CommentTracker tracker(text);
    size_t start = 0;
    for (size_t line = 1; start < text.size(); ++line) {
        const CommentTracker::Place place = tracker.at(start);
        EXPECT_EQ(place.line, line);
        inside.push_back(place.inComment);
        // The text has to end with a line feed. Without one, find would return npos, adding 1
        // would give 0, and the loop would start over without end.
        start = text.find('\n', start) + 1;
    }
    EXPECT_EQ(inside, (std::vector<bool>{false, false, true, true, false, false, true, false,
                                         true, false, true, true, false}));
}

}  // namespace
