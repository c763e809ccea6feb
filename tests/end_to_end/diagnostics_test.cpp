// End-to-end tests of what the service says on standard error about the
// sources: each line names the FILE:LINE it is about, as a compiler would,
// while the stdout lines and the merged text stay exactly as they were.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "merger_process.hpp"
#include "probes.hpp"
#include "scratch.hpp"

namespace {

const std::string kStartLine = "Merger starter successfully\n";
const std::string kSuccessLine = "Code merged successfully\n";
const std::string kExactForm =
    "is copied as text; only '#include \"PATH\"' at the start of a line is expanded\n";

// The pointer to the compiler reading, on the first problem of a merge that
// it would not have.
std::string kStartWithI(const std::string& place) {
    return place + ": note: start with -I . to read includes as a compiler does\n";
}

struct Tree {
    const char* what;
    std::map<std::string, std::string> files;  // path: bytes
    std::string entry;
    int status;
    std::string text;    // the answer's body
    std::string errors;  // standard error, the listening notice aside
    std::string failure; // the stdout line of a failed merge
};

std::vector<Tree> trees() {
    const std::string nearMisses =
        "#include \"a.h\" // why\n"   // 1: a comment after the quote
        "#include \"a.h\" \n"         // 2: a trailing space
        "#include\t\"a.h\"\n"         // 3: a tab after #include
        "# include \"a.h\"\n"         // 4: a space after the hash
        "#include  \"a.h\"\n"         // 5: two spaces
        "  #include \"a.h\"\n"        // 6: indented
        "#include\"a.h\"\n"           // 7: no space at all
        "#include <a.h>\n"            // angle brackets: never named
        "// #include \"a.h\"\n"       // commented out: never named
        "#define X \"#include\"\n"    // not an include
        "#include \"b.h\"\n";         // exact
    std::vector<Tree> cases;
    cases.push_back({"a missing include two files down",
                     {{"main.c", "#include \"lib/util.h\"\n"},
                      {"lib/util.h", "int u;\n#include \"deep.h\"\n"},
                      {"lib/deep.h", "int d;\n\n#include \"gone.h\"\n"}},
                     "main.c",
                     500,
                     "",
                     "./lib/deep.h:3: cannot open \"gone.h\": No such file or directory\n",
                     "Exception : Can't open file ./lib/gone.h\n"});
    cases.push_back({"near misses, and the lines that are never named",
                     {{"m.cpp", nearMisses}, {"b.h", "int b;\n"}},
                     "m.cpp",
                     200,
                     banner("m.cpp") +
                         nearMisses.substr(0, nearMisses.size() - std::string("#include \"b.h\"\n").size()) +
                         banner("b.h") + "int b;\n",
                     // The indented line is seen as its file opens, before the walk.
                     "m.cpp:6: warning: \"  #include \"a.h\"\" " + kExactForm + kStartWithI("m.cpp:6") +
                         "m.cpp:1: warning: \"#include \"a.h\" // why\" " + kExactForm +
                         "m.cpp:2: warning: \"#include \"a.h\" \" " + kExactForm +
                         "m.cpp:3: warning: \"#include\\t\"a.h\"\" " + kExactForm +
                         "m.cpp:4: warning: \"# include \"a.h\"\" " + kExactForm +
                         "m.cpp:5: warning: \"#include  \"a.h\"\" " + kExactForm +
                         "m.cpp:7: warning: \"#include\"a.h\"\" " + kExactForm,
                     ""});
    const std::string point = "#pragma once\nstruct Point {};\n";
    cases.push_back({"a #pragma once file reached by two path texts",
                     {{"main.cpp", "#include \"lib/geo/line.h\"\n#include \"lib/geo/point.h\"\n"},
                      {"lib/geo/line.h", "int line;\n#include \"point.h\"\n"},
                      {"lib/geo/point.h", point}},
                     "main.cpp",
                     200,
                     banner("main.cpp") + banner("line.h") + "int line;\n" + banner("point.h") +
                         point + banner("point.h") + point,
                     "main.cpp:2: warning: \"lib/geo/point.h\" is ./lib/geo/point.h again "
                     "(first expanded from ./lib/geo/line.h:2); its #pragma once does not hold "
                     "in one merged text: use one path text or an include guard\n" +
                         kStartWithI("main.cpp:2"),
                     ""});
    cases.push_back({"the same file twice without #pragma once",
                     {{"main.cpp", "#include \"lib/p.h\"\n#include \"lib/../lib/p.h\"\n"},
                      {"lib/p.h", "#ifndef P\n#define P\n#endif\n"}},
                     "main.cpp",
                     200,
                     banner("main.cpp") + banner("p.h") + "#ifndef P\n#define P\n#endif\n" +
                         banner("p.h") + "#ifndef P\n#define P\n#endif\n",
                     "",
                     ""});
    return cases;
}

class Diagnostics : public ::testing::Test {
protected:
    ScratchDirectory scratch;
};

TEST_F(Diagnostics, NameTheLineOfTheSourceTheyAreAbout) {
    for (const Tree& tree : trees()) {
        SCOPED_TRACE(tree.what);
        std::filesystem::remove_all(scratch.path() / "t");
        for (const auto& [path, bytes] : tree.files) {
            writeFile(scratch.path() / "t" / path, bytes);
        }
        MergerProcess server(scratch.path() / "t", {tree.entry});
        ASSERT_TRUE(server.waitUntilServing());
        // Twice: a failure is said at each merge, a warning only once.
        for (int fetch = 0; fetch < 2; ++fetch) {
            auto res = clientFrom("").Get("/code");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, tree.status);
            EXPECT_EQ(res->body, tree.text);
        }
        const std::string answerLine = tree.status == 200 ? kSuccessLine : tree.failure;
        EXPECT_EQ(server.outputWithLines(3), kStartLine + answerLine + answerLine);
        const std::string expected = tree.status == 200 ? tree.errors : tree.errors + tree.errors;
        const size_t lines = std::count(expected.begin(), expected.end(), '\n');
        if (lines == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_EQ(server.errorsWithLines(lines), expected);
    }
}

// What the service sees of its entry at start is said at once; it starts all
// the same, and serves the file once it is there.
TEST_F(Diagnostics, StartSaysWhatItSeesOfTheEntry) {
    std::filesystem::create_directory("folder.c");
    struct Case {
        const char* entry;
        std::string said;
    };
    const Case cases[] = {
        {"later.c", "merger: later.c does not exist yet; each request tries again\n"},
        {"folder.c", "merger: folder.c is a folder, which reads as an empty file; each request "
                     "tries again\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        MergerProcess server(scratch.path(), {c.entry});
        ASSERT_TRUE(server.waitUntilServing());
        EXPECT_EQ(server.output(), kStartLine);
        EXPECT_EQ(server.errorsWithLines(1), c.said);
        const std::string all = server.allErrors();
        EXPECT_NE(all.find("merger: listening on every interface (0.0.0.0:8080) with no "
                           "authentication: whoever reaches the port can read the merged text; "
                           "stop it with Ctrl-C\n"),
                  std::string::npos)
            << all;
    }
    MergerProcess server(scratch.path(), {"later.c"});
    ASSERT_TRUE(server.waitUntilServing());
    writeFile("later.c", "int later;\n");
    auto res = clientFrom("").Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, banner("later.c") + "int later;\n");
}

}  // namespace
