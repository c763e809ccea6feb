// End-to-end tests of where the lines of the merged text came from: /where,
// /map and /lined agree with the tests' own reading of the grammar on every
// line, a compiler names the original files through /lined, and every
// route revalidates by its ETag. /code stays byte for byte what it was.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "merger_process.hpp"
#include "probes.hpp"
#include "origin_oracle.hpp"
#include "scratch.hpp"

namespace {

using Json = nlohmann::json;

// Both console lines are compared byte for byte with their newlines, so an expected output is
// built by adding one constant per line the service should have printed.
const std::string kStartLine = "Merger starter successfully\n";
const std::string kSuccessLine = "Code merged successfully\n";

// Decompression is off so that a body is compared exactly as it was sent.
httplib::Client client() {
    httplib::Client c("127.0.0.1", 8080);
    c.set_decompress(false);
    c.set_read_timeout(30, 0);
    return c;
}

// One request on a kept connection, its answer read whole: the head, and
// as many body bytes as Content-Length says, none for a 304 or a HEAD.
std::string askOn(int sock, const std::string& request) {
    ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    // Whatever has arrived by a timeout, an error or a close is returned as it is, so a caller
    // notices a broken exchange by the missing status line, not by a flag.
    std::string reply;
    char buffer[65536];
    for (;;) {
        const size_t end = reply.find("\r\n\r\n");
        if (end != std::string::npos) {
            // A 304 or an answer to HEAD may state the length of a body that is not sent. Waiting
            // for those bytes would only run into the poll timeout.
            const bool bodiless = reply.rfind("HTTP/1.1 304", 0) == 0 || request.rfind("HEAD", 0) == 0;
            const size_t at = reply.find("\r\nContent-Length: ");
            const size_t length =
                bodiless || at == std::string::npos ? 0 : std::stoul(reply.substr(at + 18));
            // The 4 is the blank line that ends the head: with it found at 100 and a length of 20,
            // the answer is whole at 124 bytes.
            if (reply.size() >= end + 4 + length) {
                return reply;
            }
        }
        pollfd waiting{sock, POLLIN, 0};
        // The 5 seconds bound each wait for more bytes, not the whole answer.
        if (::poll(&waiting, 1, 5000) <= 0) {
            return reply;
        }
        const ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return reply;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
}

TEST(LineMap, WhereAndMapTraceEveryLineOfEveryTree) {
    for (const OriginTree& tree : originTrees()) {
        // Declared before the server, so it is destroyed after it. Each tree gets a directory and
        // a server of its own, which also starts the console output afresh.
        ScratchDirectory scratch;
        for (const auto& [path, bytes] : tree.files) {
            writeFile(path, bytes);
        }
        // The oracle's lines are indexed from 0 while the service counts from 1, so line N is
        // expected[N - 1] throughout.
        const std::vector<OracleLine> expected = oracleMerge(tree.entry);
        MergerProcess server(scratch.path(), {tree.entry});
        ASSERT_TRUE(server.waitUntilServing()) << server.output();
        auto c = client();
        auto code = c.Get("/code");
        ASSERT_TRUE(code);
        // Fatal on a mismatch: all that follows looks lines up by their number in this text and
        // would only repeat the same failure.
        ASSERT_EQ(code->body, textOf(expected)) << tree.what;

        for (size_t line = 1; line <= expected.size(); ++line) {
            auto where = c.Get("/where?line=" + std::to_string(line));
            ASSERT_TRUE(where);
            EXPECT_EQ(where->status, 200);
            EXPECT_EQ(where->body, whereOf(expected[line - 1]) + "\n")
                << tree.what << ", line " << line;
        }
        // One past the end is a well-formed question without an answer, hence 404. Malformed
        // numbers get 400 in a later test.
        auto past = c.Get("/where?line=" + std::to_string(expected.size() + 1));
        ASSERT_TRUE(past);
        EXPECT_EQ(past->status, 404);
        EXPECT_EQ(past->body, "the merged text has " + std::to_string(expected.size()) + " lines\n");

        auto map = c.Get("/map");
        ASSERT_TRUE(map);
        EXPECT_EQ(map->get_header_value("Content-Type"), "application/json");
        const Json record = Json::parse(map->body);
        // The record carries the ETag of /code, which ties the map to the exact text it describes.
        EXPECT_EQ(record["etag"], code->get_header_value("ETag"));
        EXPECT_EQ(record["bytes"], code->body.size());
        EXPECT_EQ(record["lines"], expected.size());
        // The runs and the banners cover every line once, each as the
        // oracle has it.
        std::vector<std::string> traced(expected.size());
        // Banners go in before the runs. A banner is traced to the directive that opened its
        // section, as the parent's path and line, for example "main.c:3"; the entry file has no
        // parent and is named by its path alone.
        for (const Json& section : record["sections"]) {
            const size_t banner = section["bannerLine"];
            const std::string opener =
                section["parent"].is_null()
                    ? section["path"].get<std::string>()
                    : record["sections"][section["parent"].get<size_t>()]["path"]
                              .get<std::string>() +
                          ":" + std::to_string(section["directiveLine"].get<size_t>());
            // A banner is two lines long: bannerLine 1 fills slots 0 and 1. at() throws on a
            // number outside the text instead of writing past the vector.
            traced.at(banner - 1) = traced.at(banner) = opener;
        }
        for (const Json& run : record["runs"]) {
            const std::string path =
                record["sections"][run["section"].get<size_t>()]["path"].get<std::string>();
            for (size_t i = 0; i < run["count"].get<size_t>(); ++i) {
                std::string& slot = traced.at(run["line"].get<size_t>() - 1 + i);
                // The slot must still be empty, which also catches a run that overlaps a banner. A
                // line nobody covers stays empty and shows up in the comparison below.
                EXPECT_EQ(slot, "") << tree.what << ": a line in two runs";
                slot = path + ":" + std::to_string(run["sourceLine"].get<size_t>() + i);
            }
        }
        for (size_t line = 1; line <= expected.size(); ++line) {
            EXPECT_EQ(traced[line - 1], whereOf(expected[line - 1]))
                << tree.what << ", line " << line;
        }
        // Only /code speaks on the console.
        EXPECT_EQ(server.outputWithLines(2), kStartLine + kSuccessLine) << tree.what;
    }
}

// An error planted in each file of a tree is named by g++, through /lined,
// at that file and line.
TEST(LineMap, ACompilerNamesTheOriginalFilesThroughLined) {
    ScratchDirectory scratch;
    struct Planted {
        std::string path;   // as written
        std::string shown;  // the load path g++ names
        std::vector<std::string> lines;
    };
    // lib/a.h is included twice and has no guard, so the clean compile below passes only if its
    // function is merged once. "inner/c.h" is found relative to lib/b.h.
    std::vector<Planted> files = {
        {"main.cpp", "main.cpp",
         {"#include \"lib/a.h\"", "int m2 = 0;", "#include \"lib/b.h\"", "#include \"lib/a.h\"",
          "int main() { return a() + b(); }"}},
        {"lib/a.h", "./lib/a.h", {"inline int a() {", "  return 1;", "}"}},
        {"lib/b.h", "./lib/b.h",
         {"#include \"inner/c.h\"", "inline int b() {", "  return c();", "}"}},
        {"lib/inner/c.h", "./lib/inner/c.h", {"// c", "inline int c() { return 3; }"}},
    };
    // The planted line goes in before line atLine and so takes that number, pushing the rest down.
    // Every call rewrites all the files, which removes the previous plant.
    auto writeTree = [&](size_t plantIn, size_t atLine) {
        for (size_t f = 0; f < files.size(); ++f) {
            std::string text;
            for (size_t i = 0; i < files[f].lines.size(); ++i) {
                if (f == plantIn && i + 1 == atLine) {
                    text += "int planted_error = undeclared_name;\n";
                }
                text += files[f].lines[i] + "\n";
            }
            writeFile(files[f].path, text);
        }
    };
    // An index past the last file matches none, so this writes the tree without an error.
    writeTree(files.size(), 0);
    MergerProcess server(scratch.path(), {"main.cpp"});
    ASSERT_TRUE(server.waitUntilServing()) << server.output();
    auto c = client();
    {
        auto lined = c.Get("/lined");
        ASSERT_TRUE(lined);
        writeFile("clean.cpp", lined->body);
        // With -fsyntax-only g++ prints nothing when all is well, so any output, warnings
        // included, fails this. LC_ALL=C keeps the messages matched further down in English.
        EXPECT_EQ(runCommand("LC_ALL=C g++ -fsyntax-only clean.cpp 2>&1"), "");
    }
    // Pairs of file index and line, chosen around the places where numbering can slip: after an
    // include, after a repeated include, inside a function, before a file's first include, after a
    // nested one, and in the deepest file.
    const std::vector<std::pair<size_t, size_t>> plants = {{0, 2}, {0, 5}, {1, 2}, {2, 1},
                                                            {2, 3}, {3, 2}};
    for (const auto& [file, line] : plants) {
        writeTree(file, line);
        auto lined = c.Get("/lined");
        ASSERT_TRUE(lined);
        writeFile("lined.cpp", lined->body);
        const std::string errors = runCommand("LC_ALL=C g++ -fsyntax-only lined.cpp 2>&1");
        const std::string expected = files[file].shown + ":" + std::to_string(line) + ":";
        EXPECT_NE(errors.find(expected + "21: error: 'undeclared_name' was not declared"),
                  std::string::npos)
            << expected << "\n" << errors;
        // /code itself is untouched by it.
        auto code = c.Get("/code");
        ASSERT_TRUE(code);
        EXPECT_EQ(code->body.find("#line"), std::string::npos);
        // The merged file on disk holds the same bytes as the /code answer, so it has no #line
        // directives either.
        EXPECT_EQ(readFile("merge.cpp"), code->body);
    }
}

TEST(LineMap, EveryRouteRevalidatesByItsOwnTag) {
    ScratchDirectory scratch;
    writeFile("e.c", "#include \"a.h\"\nint e;\n");
    writeFile("a.h", "int a;\n");
    MergerProcess server(scratch.path(), {"e.c"});
    ASSERT_TRUE(server.waitUntilServing()) << server.output();
    auto c = client();
    auto first = c.Get("/code");
    ASSERT_TRUE(first);
    const std::string tag = first->get_header_value("ETag");
    // 34 characters are 32 and the two quotes, so the tag is sent without a W/ prefix; the
    // requests below add that themselves.
    ASSERT_EQ(tag.size(), 34u) << tag;
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");

    // A 304 says the length the text has (RFC 9110 section 8.6), and the
    // connection goes on.
    int sock = connectLoopback();
    ASSERT_GE(sock, 0);
    // The matching tag stands second, so the whole list has to be read, not just its first entry.
    const std::string same = askOn(sock, "GET /code HTTP/1.1\r\nHost: localhost\r\n"
                                         "If-None-Match: \"other\", " + tag + "\r\n\r\n");
    EXPECT_EQ(same.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << same;
    EXPECT_NE(same.find("\r\nETag: " + tag + "\r\n"), std::string::npos) << same;
    EXPECT_NE(same.find("\r\nContent-Length: " + std::to_string(first->body.size()) + "\r\n"),
              std::string::npos)
        << same;
    // If-None-Match compares weakly: a W/ prefix on the same tag still matches.
    const std::string weak = askOn(sock, "GET /code HTTP/1.1\r\nHost: localhost\r\n"
                                         "If-None-Match: W/" + tag + "\r\n\r\n");
    EXPECT_EQ(weak.rfind("HTTP/1.1 304", 0), 0u) << weak;
    const std::string any = askOn(sock, "HEAD /code HTTP/1.1\r\nHost: localhost\r\n"
                                        "If-None-Match: *\r\n\r\n");
    EXPECT_EQ(any.rfind("HTTP/1.1 304", 0), 0u) << any;
    // An unconditional GET on the same socket shows that the connection is still in step: unread
    // bytes of an earlier answer would come before this status line.
    const std::string after = askOn(sock, "GET /code HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u) << after;
    EXPECT_EQ(after.substr(after.find("\r\n\r\n") + 4), first->body);
    ::close(sock);

    // If-Range: the range only for the very text named.
    auto ranged = c.Get("/code", {{"Range", "bytes=0-3"}, {"If-Range", tag}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->body, first->body.substr(0, 4));
    // If-Range needs a strong match, unlike If-None-Match, so the weak form makes the service
    // ignore the range and send the whole text with 200.
    auto weakRange = c.Get("/code", {{"Range", "bytes=0-3"}, {"If-Range", "W/" + tag}});
    ASSERT_TRUE(weakRange);
    EXPECT_EQ(weakRange->status, 200);

    // A 304 is a fresh merge, never a stale text: an edit gets the new one.
    writeFile("a.h", "int a2;\n");
    auto changed = c.Get("/code", {{"If-None-Match", tag}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_NE(changed->get_header_value("ETag"), tag);
    EXPECT_NE(changed->body.find("int a2;"), std::string::npos);
    // The console says each text sent, not each check: two 200s, a 206, a
    // 200 that ignored its range, and the changed text.
    EXPECT_EQ(server.outputWithLines(6), kStartLine + kSuccessLine + kSuccessLine + kSuccessLine +
                                             kSuccessLine + kSuccessLine);

    for (const std::string path : {"/map", "/where?line=3", "/lined"}) {
        auto answer = c.Get(path);
        ASSERT_TRUE(answer) << path;
        const std::string own = answer->get_header_value("ETag");
        EXPECT_NE(own, "") << path;
        // Compared with the tag of the text after the edit, which is the text these routes now
        // describe.
        EXPECT_NE(own, changed->get_header_value("ETag")) << path;
        const RawReply again = rawExchange("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n"
                                           "Connection: close\r\nIf-None-Match: " + own +
                                           "\r\n\r\n");
        EXPECT_EQ(again.bytes.rfind("HTTP/1.1 304", 0), 0u) << path << "\n" << again.bytes;
        auto head = c.Head(path);
        ASSERT_TRUE(head) << path;
        EXPECT_EQ(head->status, 200) << path;
        EXPECT_EQ(head->body, "") << path;
        EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(answer->body.size()));
    }
    // The same text from other files: a map of its own.
    const std::string map = c.Get("/map")->get_header_value("ETag");
    std::filesystem::rename("a.h", "b.h");
    writeFile("e.c", "#include \"b.h\"\nint e;\n");
    const RawReply moved = rawExchange("GET /map HTTP/1.1\r\nHost: localhost\r\n"
                                       "Connection: close\r\nIf-None-Match: " + map + "\r\n\r\n");
    EXPECT_EQ(moved.bytes.rfind("HTTP/1.1 200", 0), 0u) << moved.bytes;
    EXPECT_EQ(moved.bytes.find(map), std::string::npos);

    // No number, zero (lines count from 1), a word, a negative, and a value too large for 64 bits.
    for (const std::string bad : {"/where", "/where?line=0", "/where?line=x", "/where?line=-1",
                                  "/where?line=99999999999999999999"}) {
        auto refused = c.Get(bad);
        ASSERT_TRUE(refused) << bad;
        EXPECT_EQ(refused->status, 400) << bad;
    }
    // Routes match exactly: a trailing slash or another letter case is a different path.
    EXPECT_EQ(c.Get("/map/")->status, 404);
    EXPECT_EQ(c.Get("/Where?line=1")->status, 404);
}

TEST(LineMap, AFailedMergeAnswersWithItsProblems) {
    ScratchDirectory scratch;
    writeFile("main.c", "#include \"a.h\" // why\n#include \"lib/deep.h\"\n");
    writeFile("lib/deep.h", "int d;\n\n#include \"gone.h\"\n");
    MergerProcess server(scratch.path(), {"main.c"});
    ASSERT_TRUE(server.waitUntilServing()) << server.output();
    auto c = client();
    // Asked three times so that the console check below can tell a warning given once from one
    // given with every answer.
    for (int i = 0; i < 3; ++i) {
        auto map = c.Get("/map");
        ASSERT_TRUE(map);
        // /map answers 200 even when the merge fails, because the failure is part of its record;
        // /where, /lined and /code answer 500.
        EXPECT_EQ(map->status, 200);
        const Json record = Json::parse(map->body);
        EXPECT_EQ(record["merged"], false);
        EXPECT_EQ(record["failure"], "Can't open file ./lib/gone.h");
        EXPECT_TRUE(record["runs"].empty());
        // a.h does not exist either, yet it is no cannot-open problem: the trailing comment makes
        // its line plain text, so it is never looked for.
        ASSERT_EQ(record["problems"].size(), 2u);
        EXPECT_EQ(record["problems"][0]["kind"], "near-miss");
        EXPECT_EQ(record["problems"][1]["kind"], "cannot-open");
        EXPECT_EQ(record["problems"][1]["path"], "./lib/deep.h");
        EXPECT_EQ(record["problems"][1]["line"], 3);
    }
    auto where = c.Get("/where?line=1");
    ASSERT_TRUE(where);
    EXPECT_EQ(where->status, 500);
    EXPECT_EQ(c.Get("/lined")->status, 500);
    // Checked before /code is asked for: the other routes leave no merged file behind after a
    // failure.
    EXPECT_FALSE(std::filesystem::exists("merge.cpp"));
    // The missing include is said with /code's failure line, not with
    // every /map; the near miss once for the life of the service. Console
    // lines are written by a thread of their own, so the answer may come
    // first.
    const std::string nearMiss =
        "main.c:1: warning: \"#include \"a.h\" // why\" is copied as text; only "
        "'#include \"PATH\"' at the start of a line is expanded\n"
        "main.c:1: note: start with -I . to read includes as a compiler does\n";
    EXPECT_EQ(server.errorsWithLines(2), nearMiss);
    EXPECT_EQ(c.Get("/code")->status, 500);
    EXPECT_EQ(server.errorsWithLines(3),
              nearMiss + "./lib/deep.h:3: cannot open \"gone.h\": No such file or directory\n");
    // Only the /code request adds a failure line here, although five requests before it met the
    // same failure.
    EXPECT_EQ(server.outputWithLines(2), kStartLine + "Exception : Can't open file ./lib/gone.h\n");
}

// Paths and lines that are not UTF-8 still make valid JSON.
TEST(LineMap, BytesThatAreNotUtf8StillMakeValidJson) {
    ScratchDirectory scratch;
    writeFile("e.c", "#include \"caf\xe9.h\"\n");
    // The tab after #include makes this a near miss, so the file it names need not exist.
    writeFile("caf\xe9.h", "#include\t\"x\xff.h\"\n");
    MergerProcess server(scratch.path(), {"e.c"});
    ASSERT_TRUE(server.waitUntilServing()) << server.output();
    auto c = client();
    auto map = c.Get("/map");
    ASSERT_TRUE(map);
    const Json record = Json::parse(map->body);
    // JSON must be UTF-8, so the lone byte e9 becomes the replacement character, ef bf bd. pathHex
    // keeps the real bytes, e9 among them, for whoever needs the exact name.
    EXPECT_EQ(record["sections"][1]["path"], "./caf\xef\xbf\xbd.h");
    EXPECT_EQ(record["sections"][1]["pathHex"], "2e2f636166e92e68");
    EXPECT_EQ(record["problems"][0]["kind"], "near-miss");
    auto where = c.Get("/where?line=5");
    ASSERT_TRUE(where);
    EXPECT_EQ(where->body, "./caf\xe9.h:1\n");
    EXPECT_EQ(where->get_header_value("Content-Type"), "text/plain");
}

}  // namespace
