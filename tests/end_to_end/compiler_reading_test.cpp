// End-to-end tests of the compiler reading (-I): what /map, /where and
// /lined tell of a tree whose includes are found in folders of their own, and
// real libraries written for `g++ -I`, merged into a text that compiles alone
// and behaves as the program built from its sources.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "merger_process.hpp"
#include "probes.hpp"
#include "scratch.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Responses are kept as the service sent them, since the tests compare bodies byte for byte. The
// read timeout leaves 30 seconds for a merge of a whole library.
httplib::Client client() {
    httplib::Client c("127.0.0.1", 8080);
    c.set_decompress(false);
    c.set_read_timeout(30, 0);
    return c;
}

TEST(CompilerReadingService, MapWhereAndLinedNameWhereEachFileWasFound) {
    ScratchDirectory scratch;
    writeFile("libs/geo/point.hpp",
              "#pragma once\nstruct Point {\n  int x, y;\n};\ninline int norm(Point p) {\n"
              "  return p.x * p.x + p.y * p.y;\n}\n");
    writeFile("libs/geo/line.hpp",
              "#ifndef GEO_LINE\n#define GEO_LINE\n#include \"point.hpp\"\n"
              "struct Line { Point a, b; };\n#endif\n");
    writeFile("app/main.cpp",
              "#include <geo/line.hpp>\n#include \"geo/point.hpp\"  // again\n"
              "int main() { return norm(Line{}.a); }\n");
    // The entry comes before -I here and after it in the other tests, so both argument orders are
    // exercised.
    MergerProcess server(scratch.path(), {"app/main.cpp", "-I", "libs"});
    ASSERT_TRUE(server.waitUntilServing()) << server.output();
    auto c = client();
    auto map = c.Get("/map");
    ASSERT_TRUE(map);
    const Json json = Json::parse(map->body);
    EXPECT_EQ(json["reading"], "compiler");
    EXPECT_EQ(json["includeDirs"], Json::array({"libs"}));
    ASSERT_EQ(json["sections"].size(), 3u);
    EXPECT_EQ(json["sections"][1]["path"], "libs/geo/line.hpp");
    // A number is a position in includeDirs: 0 is "libs", where <geo/line.hpp> was found.
    EXPECT_EQ(json["sections"][1]["foundIn"], 0);
    EXPECT_EQ(json["sections"][1]["form"], "angle");
    EXPECT_EQ(json["sections"][2]["path"], "libs/geo/point.hpp");
    // line.hpp asks for "point.hpp", which lies in its own folder, so no -I folder is involved and
    // the answer is a word instead of a number.
    EXPECT_EQ(json["sections"][2]["foundIn"], "beside");
    EXPECT_EQ(json["sections"][2]["form"], "quoted");
    // The entry is named on the command line, not by an include, so it has no place of finding.
    EXPECT_FALSE(json["sections"][0].contains("foundIn"));

    // Line 14 of the text is line 6 of point.hpp: the banners of main.cpp
    // and line.hpp, line.hpp's first two lines and point.hpp's banner come
    // before its lines.
    auto where = c.Get("/where?line=14");
    // The count is 6 lines for the three banners, 2 for line.hpp's guard and 6 in point.hpp, which
    // makes 14. A change to the banner's height or to the fixtures' first lines moves this number.
    ASSERT_TRUE(where);
    EXPECT_EQ(where->body, "libs/geo/point.hpp:6\n");

    // An error planted in the folder's file is named there by g++.
    writeFile("libs/geo/point.hpp",
              "#pragma once\nstruct Point {\n  int x, y;\n};\ninline int norm(Point p) {\n"
              "  return p.x * p.x + undeclared_name;\n}\n");
    auto lined = c.Get("/lined");
    ASSERT_TRUE(lined);
    writeFile("alone/lined.cpp", lined->body);
    // LC_ALL=C keeps g++'s messages in English with plain quotes, which the searches below rely
    // on. The compiler runs inside alone/, so the path it reports can only come from the text
    // itself.
    const std::string errors =
        runCommand("cd alone && LC_ALL=C g++ -fsyntax-only lined.cpp 2>&1");
    EXPECT_NE(errors.find("libs/geo/point.hpp:6:"), std::string::npos) << errors;
    EXPECT_NE(errors.find("'undeclared_name' was not declared"), std::string::npos) << errors;
}

TEST(CompilerReadingService, ATreeWrittenFromItsRootMergesWithItsRootFolder) {
    ScratchDirectory scratch;
    writeFile("src/engine/board.h",
              "#pragma once\n#include \"engine/square.h\"\nstruct Board { Square s[64]; };\n");
    writeFile("src/engine/square.h", "#pragma once\nstruct Square { int piece; };\n");
    writeFile("src/ui/show.h",
              "#pragma once\n#include \"engine/board.h\"\n#include <cstdio>\n"
              "inline void show(const Board& b) { std::printf(\"%d\\n\", b.s[0].piece + 7); }\n");
    writeFile("src/main.cpp",
              "#include \"engine/board.h\"\n#include \"ui/show.h\"\nint main() { Board b{}; "
              "show(b); }\n");
    // board.h asks for "engine/square.h", which is not beside it (that would be
    // src/engine/engine/square.h); only -I src makes it resolve.
    MergerProcess server(scratch.path(), {"-I", "src", "src/main.cpp"});
    ASSERT_TRUE(server.waitUntilServing()) << server.output();
    auto code = client().Get("/code");
    ASSERT_TRUE(code);
    ASSERT_EQ(code->status, 200) << server.errors();
    EXPECT_EQ(readFile("merge.cpp"), code->body);
    writeFile("alone/main.cpp", code->body);
    // Board b{} zeroes piece, so 0 + 7 is printed. A second copy of board.h would fail to compile
    // as a redefinition. -w matters because 2>&1 would mix warnings into the compared output.
    EXPECT_EQ(runCommand("cd alone && g++ -w -o main main.cpp 2>&1 && ./main"), "7\n");
}

// A library from Debian's packages, copied into a folder beside a program
// of the test's own, as its users keep one.
struct RealTree {
    std::vector<std::string> libraries;  // folders of /usr/include
    std::string program;
    // Exact output expected of both builds, the one from the sources and the merged one.
    std::string printed;
};

void expectTheMergedTextBehavesAsTheSources(const RealTree& tree) {
    // GTEST_SKIP returns from this helper only, so callers should do nothing after calling it.
    for (const std::string& library : tree.libraries) {
        if (!fs::is_directory("/usr/include/" + library)) {
            GTEST_SKIP() << "no /usr/include/" << library << " (Debian's package)";
        }
    }
    ScratchDirectory scratch;
    // fs::copy creates the library's folder but not its parent, so libs has to exist first.
    fs::create_directories("libs");
    for (const std::string& library : tree.libraries) {
        fs::copy("/usr/include/" + library, "libs/" + library, fs::copy_options::recursive);
    }
    writeFile("app/main.cpp", tree.program);
    MergerProcess server(scratch.path(), {"-I", "libs", "app/main.cpp"});
    ASSERT_TRUE(server.waitUntilServing()) << server.output();
    auto code = client().Get("/code");
    ASSERT_TRUE(code);
    ASSERT_EQ(code->status, 200) << server.errors();
    const std::string sources =
        runCommand("g++ -std=c++17 -w -I libs -o from-sources app/main.cpp 2>&1 && ./from-sources");
    // Checking the sources' build first separates a wrong expectation from a wrong merge. If g++
    // fails, its messages take the place of the program's output and show up here.
    EXPECT_EQ(sources, tree.printed);
    writeFile("alone/main.cpp", code->body);
    // Built alone, in an empty folder; -H lists every header the compiler
    // opens, and none may be the library's own.
    const std::string headers = runCommand("cd alone && g++ -std=c++17 -w -H -o merged main.cpp 2>&1");
    // The libraries are also installed in /usr/include, so an include left unexpanded would still
    // compile. Only the header list reveals it.
    for (const std::string& library : tree.libraries) {
        EXPECT_EQ(headers.find(library + "/"), std::string::npos) << headers.substr(0, 2000);
    }
    EXPECT_EQ(runCommand("cd alone && ./merged"), tree.printed);
}

TEST(CompilerReadingService, CerealMergesIntoATextThatCompilesAlone) {
    // The output archive sits in its own block because its destructor closes the JSON object;
    // out.str() is complete only after that. Reading the text back gives squares[1], the 18 at the
    // end.
    expectTheMergedTextBehavesAsTheSources(
        {{"cereal", "rapidjson"},
         "#include <cereal/archives/json.hpp>\n"
         "#include <cereal/types/vector.hpp>\n"
         "#include <cereal/types/string.hpp>\n"
         "#include <iostream>\n#include <sstream>\n"
         "struct Move {\n  std::string piece;\n  std::vector<int> squares;\n"
         "  template <class Archive> void serialize(Archive& archive) {\n"
         "    archive(CEREAL_NVP(piece), CEREAL_NVP(squares));\n  }\n};\n"
         "int main() {\n  std::ostringstream out;\n"
         "  {\n    cereal::JSONOutputArchive archive(out, "
         "cereal::JSONOutputArchive::Options::NoIndent());\n"
         "    archive(cereal::make_nvp(\"move\", Move{\"knight\", {1, 18}}));\n  }\n"
         "  Move back;\n  std::istringstream in(out.str());\n"
         "  {\n    cereal::JSONInputArchive archive(in);\n    archive(back);\n  }\n"
         "  std::cout << out.str() << \"\\n\" << back.piece << \" \" << back.squares[1] << \"\\n\";\n"
         "}\n",
         "{\n\"move\": {\n\"piece\": \"knight\",\n\"squares\": [\n1,\n18\n]\n}\n}\nknight 18\n"});
}

TEST(CompilerReadingService, RapidjsonMergesIntoATextThatCompilesAlone) {
    // The first text has a brace where an array value is due, which gives parse error 3. The same
    // document then parses good text, and 41 + 1 is written as 42.
    expectTheMergedTextBehavesAsTheSources(
        {{"rapidjson"},
         "#include \"rapidjson/document.h\"\n#include \"rapidjson/writer.h\"\n"
         "#include \"rapidjson/stringbuffer.h\"\n#include <cstdio>\n"
         "int main() {\n  rapidjson::Document d;\n"
         "  d.Parse(\"{\\\"n\\\": 41, \\\"bad\\\": [1, }\");\n"
         "  std::printf(\"error %d\\n\", static_cast<int>(d.GetParseError()));\n"
         "  d.Parse(\"{\\\"n\\\": 41}\");\n  d[\"n\"].SetInt(d[\"n\"].GetInt() + 1);\n"
         "  rapidjson::StringBuffer buffer;\n"
         "  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);\n"
         "  d.Accept(writer);\n  std::printf(\"%s\\n\", buffer.GetString());\n}\n",
         "error 3\n{\"n\":42}\n"});
}

}  // namespace
