// End-to-end tests: the built merger as a real process, spoken to over
// loopback on port 8080 by a real HTTP client or by raw requests.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "merger_process.hpp"
#include "scratch.hpp"

namespace {

const std::string kStartLine = "Merger starter successfully\n";
const std::string kSuccessLine = "Code merged successfully\n";

// The worked example: shared headers, a repeated path text and a path text
// that reaches an already expanded file by another name.
std::string writeExampleTree() {
    writeFile("src/main.c",
              "#include <stdio.h>\n#include \"util.h\"\n#include \"net/conn.h\"\n"
              "#include \"util.h\"\nM5\n");
    writeFile("src/util.h", "U1\n");
    writeFile("src/net/conn.h", "#include \"../util.h\"\n#include \"util.h\"\nC3");
    return banner("main.c") + "#include <stdio.h>\n" + banner("util.h") + "U1\n" +
           banner("conn.h") + banner("util.h") + "U1\nC3\nM5\n";
}

size_t count(const std::string& text, const std::string& piece) {
    size_t found = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++found;
    }
    return found;
}

class Service : public ::testing::Test {
protected:
    void startOn(const std::string& entry) {
        server = std::make_unique<MergerProcess>(scratch.path(), std::vector<std::string>{entry});
        ASSERT_TRUE(server->waitUntilServing()) << server->output();
    }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", 8080);
        c.set_decompress(false);
        c.set_read_timeout(30, 0);
        return c;
    }

    void TearDown() override {
        if (HasFailure() && server) {
            std::printf("merger's standard error:\n%s\n", server->errors().substr(0, 4000).c_str());
        }
    }

    ScratchDirectory scratch;
    std::unique_ptr<MergerProcess> server;
};

TEST_F(Service, AnswersTheMergedTextAndWritesTheSideFile) {
    std::string expected = writeExampleTree();
    startOn("src/main.c");
    auto c = client();
    auto res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body, expected);
    EXPECT_EQ(readFile("merge.cpp"), expected);
    EXPECT_EQ(server->outputWithLines(2), kStartLine + kSuccessLine);

    // Every request reads the tree again.
    writeFile("src/util.h", "U2\n");
    res = c.Get("/code?x=1&y");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, banner("main.c") + "#include <stdio.h>\n" + banner("util.h") + "U2\n" +
                             banner("conn.h") + banner("util.h") + "U2\nC3\nM5\n");

    res = c.Head("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(count(server->outputWithLines(4), kSuccessLine), 3u);
}

struct RangeCase {
    std::string range;
    int status;
    std::string contentRange;  // empty: no such header
    std::string body;
};

// Every answer is exactly the bytes its headers promise; a range the service
// does not serve is refused before any merge runs.
TEST_F(Service, AnswersEachByteRangeWithExactlyItsBytes) {
    writeFile("e.c", "0123456789\n");
    startOn("e.c");
    const std::string text = banner("e.c") + "0123456789\n";
    const size_t n = text.size();
    const std::string size = std::to_string(n);
    auto part = [&](size_t first, size_t last) {
        return RangeCase{"", 206,
                         "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size,
                         text.substr(first, last - first + 1)};
    };
    auto with = [](std::string range, RangeCase answer) {
        answer.range = std::move(range);
        return answer;
    };
    const RangeCase unsatisfiable{"", 416, "bytes */" + size, ""};
    const RangeCase refused{"", 416, "", ""};
    std::string manyRanges = "bytes=0-";
    for (int i = 0; i < 499; ++i) {
        manyRanges += ",0-";
    }
    const std::vector<RangeCase> cases = {
        with("bytes=0-999", part(0, n - 1)),
        with("bytes=3-9", part(3, 9)),
        with("bytes=0-0", part(0, 0)),
        with("bytes=" + std::to_string(n - 1) + "-", part(n - 1, n - 1)),
        with("bytes=5-", part(5, n - 1)),
        with("bytes=-5", part(n - 5, n - 1)),
        with("bytes=-999999", part(0, n - 1)),
        with("bytes=" + size + "-", unsatisfiable),
        with("bytes=" + size + "-" + std::to_string(n + 5), unsatisfiable),
        with("bytes=999999999-", unsatisfiable),
        with("bytes=9223372036854775807-", unsatisfiable),
        with("bytes=-0", unsatisfiable),
        with("bytes=5-3", refused),
        with("bytes=-", refused),
        with("bytes=", refused),
        with("bytes=0-5,7-9", refused),
        with("bytes=0-5,", refused),
        with(manyRanges, refused),
        with("bytes= 0-5", refused),
        with("bytes=x-5", refused),
        with("items=0-5", refused),
        with("bytes=99999999999999999999-", refused),
    };
    auto c = client();
    size_t merges = 0;
    for (const auto& expected : cases) {
        for (bool head : {false, true}) {
            httplib::Headers headers = {{"Range", expected.range}};
            auto res = head ? c.Head("/code", headers) : c.Get("/code", headers);
            const std::string what = (head ? "HEAD " : "GET ") + expected.range.substr(0, 40);
            ASSERT_TRUE(res) << what;
            EXPECT_EQ(res->status, expected.status) << what;
            EXPECT_EQ(res->get_header_value("Content-Range"), expected.contentRange) << what;
            EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(expected.body.size()))
                << what;
            EXPECT_EQ(res->body, head ? "" : expected.body) << what;
            merges += expected.status == 206 || !expected.contentRange.empty() ? 1 : 0;
        }
    }
    // A validator the service never gave cannot match: the whole text.
    auto res = c.Get("/code", {{"Range", "bytes=0-3"}, {"If-Range", "\"v1\""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, text);
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    ++merges;
    EXPECT_EQ(count(server->outputWithLines(1 + merges), kSuccessLine), merges);
}

// merge.cpp is written while the answer is sent; whoever has the whole
// answer, of any kind, finds merge.cpp holding the text it came from. A text
// of some megabytes takes long enough to write for a missed wait to show.
TEST_F(Service, AnAnswerEndsOnlyOnceMergeCppHoldsItsText) {
    std::string lines;
    while (lines.size() < (16u << 20)) {
        lines += "int filler_line_of_the_big_file = 12345;\n";
    }
    auto roundOf = [](const std::string& side) {
        const size_t at = side.find("round");
        return at == std::string::npos ? std::string("no round")
                                       : side.substr(at, side.find('\n', at) - at);
    };
    startOn("e.c");
    auto c = client();
    const std::vector<httplib::Headers> asks = {
        {}, {{"Range", "bytes=0-0"}}, {{"Range", "bytes=-1"}}, {{"Range", "bytes=999999999-"}}};
    int round = 0;
    for (const auto& headers : asks) {
        for (bool head : {false, true}) {
            const std::string text = "round " + std::to_string(++round) + "\n" + lines;
            writeFile("e.c", text);
            auto res = head ? c.Head("/code", headers) : c.Get("/code", headers);
            ASSERT_TRUE(res) << round;
            const std::string side = readFile("merge.cpp");
            // Not EXPECT_EQ: a diff of two such texts would take minutes.
            EXPECT_TRUE(side == banner("e.c") + text)
                << (head ? "HEAD " : "GET ") << (headers.empty() ? "" : headers.begin()->second)
                << ": merge.cpp holds " << roundOf(side);
        }
    }
}

TEST_F(Service, LeavesOtherPathsToTheLibrary) {
    writeExampleTree();
    startOn("src/main.c");
    auto c = client();
    for (const char* path : {"/code/", "/Code", "/codes", "/index.html", "/map/", "/merge.cpp"}) {
        auto res = c.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
    auto res = c.Post("/code", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(server->outputWithLines(1), kStartLine);
    EXPECT_FALSE(std::filesystem::exists("merge.cpp"));
}

TEST_F(Service, AnswersAMissingSourceWith500AndKeepsTheSideFile) {
    writeFile("merge.cpp", "an earlier text\n");
    startOn("src/main.c");
    auto c = client();
    auto res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(server->outputWithLines(2), kStartLine + "Exception : Can't open file src/main.c\n");

    writeFile("src/main.c", "#include \"gone/x.h\"\n");
    res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(count(server->outputWithLines(3), "Exception : Can't open file src/gone/x.h\n"), 1u);
    EXPECT_EQ(readFile("merge.cpp"), "an earlier text\n");

    std::string expected = writeExampleTree();
    res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, expected);
}

TEST_F(Service, ServesWhateverTheTreeHolds) {
    std::string longDirective = "#include \"" + std::string(10 * 1024 * 1024, 'q');
    std::string bigFile(200 * 1024 * 1024, 'w');
    for (size_t at = 99; at < bigFile.size(); at += 100) {
        bigFile[at] = '\n';
    }
    writeFile("long.c", longDirective + "\n" + std::string("\0\xff\xfe\x80", 4) + "\n");
    writeFile("big.c", bigFile);
    writeFile("dir.c", "#include \"folder\"\n");
    std::filesystem::create_directory("folder");
    writeFile("loop.c", "#include \"loop\"\n");
    std::filesystem::create_symlink("loop", "loop");
    writeFile("entry.c", "#include \"long.c\"\n#include \"dir.c\"\n#include \"big.c\"\n");
    startOn("entry.c");
    auto c = client();

    auto res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == banner("entry.c") + banner("long.c") + longDirective + "\n" +
                                 std::string("\0\xff\xfe\x80", 4) + "\n" + banner("dir.c") +
                                 banner("folder") + banner("big.c") + bigFile)
        << res->body.size() << " bytes";

    writeFile("entry.c", "#include \"loop.c\"\n");
    res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(count(server->outputWithLines(3), "Exception : Can't open file ./loop\n"), 1u);

    res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_TRUE(portIsOpen());
}

// The media type is text/plain; only a text that is valid UTF-8 (ASCII is)
// says so, and the bytes are never touched.
TEST_F(Service, NamesTheCharsetOnlyOfValidUtf8) {
    struct Case {
        const char* what;
        std::string source;
        std::string type;
    };
    const Case cases[] = {
        {"ASCII", "int x;\n", "text/plain; charset=utf-8"},
        {"UTF-8", "// caf\xc3\xa9 \xe2\x80\x93 na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac\n",
         "text/plain; charset=utf-8"},
        {"Latin-1", "// caf\xe9 na\xefve\n", "text/plain"},
        {"UTF-8 but one stray byte", "// caf\xc3\xa9\n// \xff\n", "text/plain"},
    };
    startOn("e.c");
    auto c = client();
    for (const auto& test : cases) {
        writeFile("e.c", test.source);
        for (const char* range : {"", "bytes=0-3"}) {
            httplib::Headers headers;
            if (*range != '\0') {
                headers.emplace("Range", range);
            }
            auto res = c.Get("/code", headers);
            ASSERT_TRUE(res) << test.what;
            EXPECT_EQ(res->get_header_value("Content-Type"), test.type) << test.what << range;
            const std::string whole = banner("e.c") + test.source;
            EXPECT_EQ(res->body, *range != '\0' ? whole.substr(0, 4) : whole) << test.what;
        }
    }
}

// An include line saved with CRLF line ends is copied through as it is, and
// said once per file, however often the tree is fetched.
TEST_F(Service, SaysOncePerFileWhenAnIncludeLineEndsInACarriageReturn) {
    writeFile("e.c", "#include \"a.h\"\r\nint x;\r\n#include \"b.h\"\r\n#include \"c.h\"\n");
    writeFile("c.h", "int c;\r\n#include \"d.h\"\r\n");
    startOn("e.c");
    auto c = client();
    for (int i = 0; i < 3; ++i) {
        auto res = c.Get("/code");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, banner("e.c") + "#include \"a.h\"\r\nint x;\r\n#include \"b.h\"\r\n" +
                                 banner("c.h") + "int c;\r\n#include \"d.h\"\r\n");
    }
    const std::string advice =
        ": warning: include line ends in a carriage return and is copied as text (save the file "
        "with LF line ends)\n";
    EXPECT_EQ(server->errorsWithLines(2), "e.c:1" + advice + "./c.h:2" + advice);
}

// Both library versions keep a connection for 100 requests.
TEST_F(Service, KeepsAConnectionFor100Requests) {
    writeFile("e.c", "int x;\n");
    startOn("e.c");
    int sock = connectLoopback();
    ASSERT_GE(sock, 0);
    const std::string request = "GET /code HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string expected = banner("e.c") + "int x;\n";
    std::string pending;
    int answered = 0, closing = 0;
    char buffer[65536];
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(::send(sock, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()))
            << "request " << i;
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos ||
               pending.size() < end + 4 + expected.size()) {
            ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
            ASSERT_GT(n, 0) << "connection closed after " << answered << " answers";
            pending.append(buffer, static_cast<size_t>(n));
        }
        const std::string head = pending.substr(0, end);
        EXPECT_EQ(pending.substr(end + 4, expected.size()), expected);
        pending.erase(0, end + 4 + expected.size());
        ++answered;
        closing += head.find("Connection: close") != std::string::npos ? 1 : 0;
        if (i < 99) {
            EXPECT_EQ(head.find("Connection: close"), std::string::npos) << "answer " << i + 1;
        }
    }
    ::close(sock);
    EXPECT_EQ(answered, 100);
    EXPECT_LE(closing, 1);
}

TEST_F(Service, NeverCompressesTheAnswer) {
    // Large and repetitive: exactly what the library would compress.
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "int value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    }
    writeFile("e.c", text);
    startOn("e.c");
    auto c = client();
    for (const char* encoding : {"gzip, deflate, br, zstd", "gzip", "br"}) {
        auto res = c.Get("/code", {{"Accept-Encoding", encoding}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_FALSE(res->has_header("Content-Encoding")) << encoding;
        EXPECT_EQ(res->body, banner("e.c") + text) << encoding;
    }
}

TEST_F(Service, AnswersConcurrentRequestsWithWholeTexts) {
    std::string expected = writeExampleTree();
    std::string bulk;
    for (int i = 0; i < 50000; ++i) {
        bulk += "line " + std::to_string(i) + "\n";
    }
    writeFile("src/util.h", bulk);
    expected = banner("main.c") + "#include <stdio.h>\n" + banner("util.h") + bulk +
               banner("conn.h") + banner("util.h") + bulk + "C3\nM5\n";
    startOn("src/main.c");
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            auto c = client();
            for (int j = 0; j < 5; ++j) {
                auto res = c.Get("/code");
                if (res && res->status == 200 && res->body == expected) {
                    ++good;
                }
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(good.load(), 80);
    EXPECT_EQ(readFile("merge.cpp"), expected);
    // Every console line whole.
    std::string output = server->outputWithLines(81);
    EXPECT_EQ(output.size(), kStartLine.size() + 80 * kSuccessLine.size());
    EXPECT_EQ(count(output, kSuccessLine), 80u);
}

struct Refusal {
    const char* what;
    std::string head;  // the request up to and including the blank line
    std::string expectedStatus;
};

TEST_F(Service, RefusesBodiesWithoutBufferingThem) {
    std::string text(1024 * 1024, 'r');
    for (size_t at = 79; at < text.size(); at += 80) {
        text[at] = '\n';
    }
    text.back() = '\n';
    writeFile("e.c", text);
    startOn("e.c");
    const std::vector<Refusal> refusals = {
        {"GET with a length", "GET /code HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000\r\n\r\n",
         "413"},
        {"GET chunked", "GET /code HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400"},
        {"POST gzip chunked",
         "POST /code HTTP/1.1\r\nHost: localhost\r\nContent-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         "400"},
        {"POST without a length", "POST /other HTTP/1.1\r\nHost: localhost\r\n\r\n", "413"},
        {"PUT with a length", "PUT /code HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000\r\n\r\n",
         "413"},
    };
    long before = server->residentKilobytes();
    for (const auto& refusal : refusals) {
        // The refusal, and the connection closed right after it.
        RawReply reply = rawExchange(refusal.head, 3);
        EXPECT_EQ(reply.bytes.substr(0, 12), "HTTP/1.1 " + refusal.expectedStatus) << refusal.what;
        EXPECT_TRUE(reply.closedByServer) << refusal.what;

        // The head again, then 100 MB of body bytes without a line feed:
        // buffered anywhere, they would show in the server's memory.
        int sock = connectLoopback();
        ASSERT_GE(sock, 0);
        ::send(sock, refusal.head.data(), refusal.head.size(), MSG_NOSIGNAL);
        std::string filler(1024 * 1024, 'z');
        for (int mb = 0; mb < 100; ++mb) {
            if (::send(sock, filler.data(), filler.size(), MSG_NOSIGNAL) <= 0) {
                break;
            }
        }
        ::close(sock);
    }
    auto c = client();
    auto res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), banner("e.c").size() + text.size());
    long after = server->residentKilobytes();
    if (kResidentSizeIsMeaningful) {
        EXPECT_LT(after - before, 20 * 1024)
            << "before " << before << " kB, after " << after << " kB";
    }
    EXPECT_EQ(server->outputWithLines(2), kStartLine + kSuccessLine);
}

// Heads whose framing a peer could read otherwise: refused with 400 and a
// close, so that a body written as a second request is never answered.
TEST_F(Service, RefusesAmbiguousFramingAndReadsNothingAfterIt) {
    writeFile("e.c", "int x;\n");
    startOn("e.c");
    const std::string smuggled = "GET /code HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    const std::vector<std::pair<const char*, std::string>> heads = {
        {"space before the colon", "Content-Length : " + std::to_string(smuggled.size()) + "\r\n"},
        {"tab before the colon", "Content-Length\t: " + std::to_string(smuggled.size()) + "\r\n"},
        {"two lengths", "Content-Length: 0\r\n" + length},
        {"two equal lengths", "Content-Length: 0\r\nContent-Length: 0\r\n"},
        {"length and chunked", length + "Transfer-Encoding: chunked\r\n"},
        {"chunked, space before the colon", "Transfer-Encoding : chunked\r\n"},
        {"chunked, lower case", "transfer-encoding: chunked\r\n"},
        {"identity", "Transfer-Encoding: identity\r\n"},
        {"a folded line", "Transfer-Encoding:\r\n chunked\r\n"},
        {"a line folded with a tab", "X-A: a\r\n\tTransfer-Encoding: chunked\r\n"},
        {"an empty length", "Content-Length:\r\n"},
        {"a blank length", "Content-Length: \t\r\n"},
        {"101 header lines", [] {
             std::string lines;
             for (int i = 0; i < 100; ++i) {
                 lines += "X-" + std::to_string(i) + ": a\r\n";
             }
             return lines;
         }()},
    };
    for (const auto& [what, headers] : heads) {
        RawReply reply =
            rawExchange("GET /code HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n" + smuggled, 3);
        EXPECT_EQ(reply.bytes.substr(0, 12), "HTTP/1.1 400") << what;
        EXPECT_EQ(count(reply.bytes, "HTTP/1.1"), 1u) << what << ": " << reply.bytes;
        EXPECT_TRUE(reply.closedByServer) << what;
    }
    // None of them ran a merge.
    EXPECT_EQ(server->outputWithLines(2, 0.5), kStartLine);
}

TEST_F(Service, IdleAndSlowConnectionsLeaveWorkersForOthers) {
    std::string expected = writeExampleTree();
    startOn("src/main.c");
    const std::string request = "GET /code HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<int> idle, slow;
    // Keep-alive connections that got their answer and then stay silent.
    for (int i = 0; i < 64; ++i) {
        int sock = connectLoopback(8080, loopbackSource(i / 32));
        ASSERT_GE(sock, 0);
        ASSERT_EQ(::send(sock, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        idle.push_back(sock);
    }
    // Clients that trickle their request line, one byte every 2 s.
    for (int i = 0; i < 32; ++i) {
        int sock = connectLoopback(8080, loopbackSource(2));
        ASSERT_GE(sock, 0);
        slow.push_back(sock);
    }
    std::atomic<bool> done{false};
    std::thread trickle;
    // Whatever way the test leaves, the trickle stops and the sockets close.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        done = true;
        if (trickle.joinable()) {
            trickle.join();
        }
        for (int sock : idle) {
            ::close(sock);
        }
        for (int sock : slow) {
            ::close(sock);
        }
    }};
    trickle = std::thread([&] {
        for (size_t sent = 0; !done && sent < request.size(); ++sent) {
            for (int sock : slow) {
                ::send(sock, request.data() + sent, 1, MSG_NOSIGNAL);
            }
            for (int tick = 0; tick < 20 && !done; ++tick) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    double slowest = 0;
    for (int i = 0; i < 10; ++i) {
        auto start = std::chrono::steady_clock::now();
        httplib::Client c("127.0.0.1", 8080);
        c.set_read_timeout(10, 0);
        auto res = c.Get("/code");
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        slowest = std::max(slowest, seconds);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, expected);
    }
    std::printf("slowest of 10 requests beside 64 idle and 32 slow connections: %.1f ms\n",
                slowest * 1000);
    // Starved of workers, a request waits for the keep-alive timeout (seconds).
    EXPECT_LT(slowest, 2.0);
}

// With the library's backlog of 5, connections beyond it in a burst are not
// taken into the accept queue: the client's SYN is retried after a second.
// The time to connect shows it, however fast the server then answers.
TEST_F(Service, AcceptsABurstOfConnectionsWithoutRetries) {
    std::string expected = writeExampleTree();
    startOn("src/main.c");
    constexpr int kClients = 128;
    const std::string request = "GET /code HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::vector<double> connectSeconds(kClients, 0);
    std::vector<RawReply> replies(kClients);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            ++ready;
            while (!go) {
                std::this_thread::yield();
            }
            auto start = std::chrono::steady_clock::now();
            int sock = connectLoopback(8080, loopbackSource(i / 32));
            connectSeconds[i] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (sock >= 0) {
                replies[i] = exchangeOn(sock, request, 30);
            }
        });
    }
    while (ready < kClients) {
        std::this_thread::yield();
    }
    go = true;
    for (auto& t : clients) {
        t.join();
    }
    for (int i = 0; i < kClients; ++i) {
        const std::string& bytes = replies[i].bytes;
        EXPECT_EQ(bytes.substr(0, 12), "HTTP/1.1 200") << i;
        EXPECT_TRUE(bytes.size() > expected.size() &&
                    bytes.compare(bytes.size() - expected.size(), expected.size(), expected) == 0)
            << i;
    }
    double slowest = *std::max_element(connectSeconds.begin(), connectSeconds.end());
    std::printf("slowest connect of %d at once: %.1f ms\n", kClients, slowest * 1000);
    EXPECT_LT(slowest, 0.9) << "a connection waited for a SYN retry";
}

class CommandLine : public ::testing::Test {
protected:
    ScratchDirectory scratch;
};

const std::string kUsageLine = "You must provide the entry file as first argument\n";

TEST_F(CommandLine, WantsOneEntryAndIncludeFoldersOnly) {
    writeFile("lib/x.h", "int x;\n");
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"a.c", "b.c"}, {"-I", "lib"}, {"a.c", "-I"}, {"-x", "a.c"}, {"-Ilib", "--"},
             {"--", "a.c", "b.c"}}) {
        MergerProcess merger(scratch.path(), arguments);
        EXPECT_EQ(merger.waitForExit(), 1);
        EXPECT_EQ(merger.output(), kUsageLine);
        EXPECT_EQ(merger.errors(), "merger: usage: merger [-I DIR]... ENTRY\n");
        EXPECT_FALSE(portIsOpen());
    }
}

TEST_F(CommandLine, RefusesAnIncludeFolderItCannotRead) {
    writeFile("plain.txt", "not a folder\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-I", "gone", "a.c"}, "merger: cannot read include folder gone: No such file or directory\n"},
        {{"a.c", "-Iplain.txt"}, "merger: cannot read include folder plain.txt: not a folder\n"},
    };
    for (const auto& [arguments, said] : cases) {
        MergerProcess merger(scratch.path(), arguments);
        EXPECT_EQ(merger.waitForExit(), 1);
        EXPECT_EQ(merger.output(), "");
        EXPECT_EQ(merger.errors(), said);
        EXPECT_FALSE(portIsOpen());
    }
}

TEST_F(CommandLine, HelpAloneShowsTheForm) {
    MergerProcess merger(scratch.path(), {"--help"});
    EXPECT_EQ(merger.waitForExit(), 0);
    EXPECT_EQ(merger.output(), kUsageLine + "usage: merger [-I DIR]... ENTRY\n");
    // A file of that name is an entry like any other.
    writeFile("--help", "int help;\n");
    MergerProcess entry(scratch.path(), {"--help"});
    ASSERT_TRUE(entry.waitUntilServing()) << entry.output();
    httplib::Client c("127.0.0.1", 8080);
    auto res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, banner("--help") + "int help;\n");
}

TEST_F(CommandLine, TakesIncludeFoldersAnywhereAndSaysHowItReads) {
    writeFile("one/x.h", "int one;\n");
    writeFile("two/y.h", "int two;\n");
    writeFile("-m.c", "#include <x.h>\n#include <y.h>\n");
    MergerProcess merger(scratch.path(), {"-Ione", "-I", "two", "--", "-m.c"});
    ASSERT_TRUE(merger.waitUntilServing()) << merger.output();
    EXPECT_EQ(merger.errorsWithLines(1),
              "merger: includes are read as a compiler reads them: \"PATH\" beside the "
              "including file, then in one, two; <PATH> in one, two only\n");
    httplib::Client c("127.0.0.1", 8080);
    auto res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, banner("-m.c") + banner("x.h") + "int one;\n" + banner("y.h") +
                             "int two;\n");
}

const std::string kPortTaken = "merger: cannot listen on 0.0.0.0:8080: Address already in use\n";

TEST_F(CommandLine, SaysWhenThePortIsTakenAndEndsWithStatus0) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    writeFile("e.c", "int x;\n");
    {
        MergerProcess merger(scratch.path(), {"e.c"});
        EXPECT_EQ(merger.waitForExit(), 0);
        EXPECT_EQ(merger.output(), kStartLine);
        EXPECT_EQ(merger.errors(), kPortTaken);
    }
    ::close(holder);
}

TEST_F(CommandLine, OneInstanceOwnsThePort) {
    writeFile("a/e.c", "tree A\n");
    writeFile("b/e.c", "tree B\n");
    MergerProcess first(scratch.path() / "a", {"e.c"});
    ASSERT_TRUE(first.waitUntilServing()) << first.output();
    MergerProcess second(scratch.path() / "b", {"e.c"});
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_EQ(second.output(), kStartLine);
    EXPECT_EQ(second.errors(), kPortTaken);
    for (int i = 0; i < 10; ++i) {
        httplib::Client c("127.0.0.1", 8080);
        auto res = c.Get("/code");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, banner("e.c") + "tree A\n");
    }

    // Right after a stop, with connections of the old instance still in
    // TIME_WAIT, a new one binds.
    first.stop();
    MergerProcess again(scratch.path() / "b", {"e.c"});
    ASSERT_TRUE(again.waitUntilServing()) << again.output();
    httplib::Client c("127.0.0.1", 8080);
    auto res = c.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, banner("e.c") + "tree B\n");
}

}  // namespace
