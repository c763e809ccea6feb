// End-to-end tests of the Host check: a request for a name that is not this
// machine's (a web page's, after a DNS rebinding) gets no byte of the text,
// runs no merge and writes no console line, on both library versions.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "merger_process.hpp"
#include "scratch.hpp"

namespace {

const std::string kStartLine = "Merger starter successfully\n";
const std::string kSuccessLine = "Code merged successfully\n";
const std::string kRefusedBody =
    "This service answers only for this machine's own names: use "
    "http://localhost:8080/code, or this machine's address from another one\n";

// A reply that does not open with an HTTP/1.1 status line leaves status at 0, which matches none
// of the expected 200, 400 or 403, so a lost or garbled answer fails the comparison.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

Answer parse(const std::string& bytes) {
    Answer answer;
    // The first blank line parts head from body. Without one, substr(0, npos) takes the whole
    // reply as the head and the body stays empty.
    const size_t end = bytes.find("\r\n\r\n");
    // The search stops before the last header's own CRLF, so it is put back; a lookup such as
    // "Content-Type: text/plain\r\n" then matches even when that header comes last.
    answer.head = bytes.substr(0, end) + "\r\n";  // each header line with its end
    answer.body = end == std::string::npos ? "" : bytes.substr(end + 4);
    if (bytes.rfind("HTTP/1.1 ", 0) == 0) {
        // "HTTP/1.1 " is 9 characters long, so the three digits start at offset 9: "HTTP/1.1 403
        // ..." gives 403.
        answer.status = std::stoi(bytes.substr(9, 3));
    }
    return answer;
}

std::string hostName() {
    // The array is zeroed and its last byte is withheld from gethostname, so the name ends in a
    // null even if it was cut to fit.
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

// One request and what it must get. Cases with no Host line, or with two, are written out as brace
// lists; host() builds those with exactly one.
struct Case {
    std::string what;
    std::string hostLines;  // the Host header lines as sent, each with its CRLF
    int status;
    // Empty where no stderr line is expected, as for the 400s and 200s.
    std::string said;       // the name on the stderr line of a 403
    // Last and defaulted, so that only the HTTP/1.0 case has to name it.
    std::string version = "HTTP/1.1";
};

Case host(std::string what, const std::string& value, int status, std::string said = "") {
    return {std::move(what), "Host: " + value + "\r\n", status, std::move(said)};
}

TEST(HostCheck, AnswersOnlyThisMachinesNamesAndAddresses) {
    ScratchDirectory scratch;
    writeFile("main.c", "#include \"lib/secret.h\"\nint main() { return secret; }\n");
    writeFile("lib/secret.h", "int secret = 42;\n");
    // The include is the first line of main.c and is expanded in place, so the two banners follow
    // each other directly. The header's text comes next, then the rest of main.c.
    const std::string text = banner("main.c") + banner("secret.h") +
                             "int secret = 42;\nint main() { return secret; }\n";
    MergerProcess server(scratch.path(), {"main.c"});
    ASSERT_TRUE(server.waitUntilServing()) << server.output();

    const std::string longName(1000, 'a');
    // The name is expected in lower case and without a numeric port, and a long one as its first
    // 100 characters and "...". A port that is not a number stays part of the name, as in
    // "localhost:http".
    const std::vector<Case> refused = {
        host("a foreign name", "attacker.example", 403, "attacker.example"),
        host("the same with a port", "Attacker.Example:8080", 403, "attacker.example"),
        host("localhost as a subdomain", "localhost.attacker.example", 403,
             "localhost.attacker.example"),
        host("a subdomain of localhost's lookalike", "evil.localhost.attacker.com", 403,
             "evil.localhost.attacker.com"),
        host("a long name", longName + ".example", 403, std::string(100, 'a') + "..."),
        host("bytes past ASCII", "caf\xc3\xa9.example", 403, "caf\xc3\xa9.example"),
        host("a port that is not a number", "localhost:http", 403, "localhost:http"),
        host("an empty value", "", 400),
        {"two Host headers", "Host: localhost\r\nHost: localhost\r\n", 400, ""},
        {"two Host headers, one foreign", "Host: localhost\r\nhost: attacker.example\r\n", 400,
         ""},
        host("a name of 10 KB", std::string(10240, 'b') + ".example", 400),
        host("a control byte", "local\x01host", 400),
        host("an escape byte", "attacker\x1b[2J.example", 400),
    };
    const std::vector<Case> allowed = {
        {"no Host, HTTP/1.0", "", 200, "", "HTTP/1.0"},
        {"no Host, HTTP/1.1", "", 200, ""},
        host("localhost", "localhost", 200),
        host("localhost in capitals with a dot", "LOCALHOST.", 200),
        host("localhost with a port", "localhost:8080", 200),
        host("a subdomain of localhost", "app.localhost:8080", 200),
        host("an IPv4 address with a port", "127.0.0.1:80", 200),
        host("an IPv4 address in short form", "127.1", 200),
        host("an IPv4 address in hex", "0x7f.1", 200),
        host("an IPv6 address", "[::1]:8080", 200),
        host("the machine's name", hostName(), 200),
    };

    // Requests go out as raw bytes because the cases need control over the Host lines themselves:
    // none, two, or one with control bytes in it.
    auto ask = [](const Case& c, const std::string& path) {
        const std::string request = "GET " + path + " " + c.version + "\r\n" + c.hostLines +
                                    "Connection: close\r\n\r\n";
        // A 400 of the library's may leave the connection open: its answer
        // has come by then.
        return parse(rawExchange(request, c.status == 400 ? 1 : 5).bytes);
    };
    std::string expectedErrors;
    for (const Case& c : refused) {
        // An unknown path must be refused just like /code, with the case's 403 or 400 and not a
        // 404, so the Host check has to come before routing.
        for (const std::string path : {"/code", "/code?again", "/nothing"}) {
            const Answer answer = ask(c, path);
            EXPECT_EQ(answer.status, c.status) << c.what << " " << path;
            // Both the header's name and its text contain "secret", so a leak of either the banner
            // or the code would be found.
            EXPECT_EQ(answer.body.find("secret"), std::string::npos) << c.what;
            EXPECT_NE(answer.head.find("X-Content-Type-Options: nosniff"), std::string::npos)
                << c.what << "\n" << answer.head;
            if (c.status == 403) {
                EXPECT_EQ(answer.body, kRefusedBody) << c.what;
                EXPECT_NE(answer.head.find("Content-Type: text/plain\r\n"), std::string::npos);
            }
        }
        const std::string line = "merger: refused a request for host \"" + c.said + "\":";
        // A name is reported once, however often it is asked for: the first two cases make six
        // requests under one name and add a single line here. Lines are kept in the order of first
        // refusal, which the comparison below depends on.
        if (!c.said.empty() && expectedErrors.find(line) == std::string::npos) {
            expectedErrors += line + " not a name of this machine (a web page of that name may "
                                     "have had it point here); use http://localhost:8080/code, "
                                     "or this machine's address from another one\n";
        }
    }
    // Nothing was merged: no console line, no merge.cpp.
    EXPECT_EQ(server.errorsWithLines(5), expectedErrors);
    EXPECT_EQ(server.output(), kStartLine);
    // This has to be checked before the allowed requests run, since those do write merge.cpp.
    EXPECT_FALSE(std::filesystem::exists("merge.cpp"));

    size_t merges = 0;
    for (const Case& c : allowed) {
        const Answer answer = ask(c, "/code");
        EXPECT_EQ(answer.status, 200) << c.what;
        EXPECT_EQ(answer.body, text) << c.what;
        EXPECT_NE(answer.head.find("X-Content-Type-Options: nosniff"), std::string::npos)
            << c.what;
        ++merges;
    }
    // One success line per allowed request: the 11 cases make 12 lines with the start line. The
    // call is given that count because a console line may arrive after its answer.
    EXPECT_EQ(server.outputWithLines(1 + merges), kStartLine + [&] {
        std::string lines;
        for (size_t i = 0; i < merges; ++i) {
            lines += kSuccessLine;
        }
        return lines;
    }());
    EXPECT_EQ(readFile("merge.cpp"), text);
    // The allowed requests must add nothing to stderr, so the text expected after the refusals
    // still holds.
    EXPECT_EQ(server.errors(), expectedErrors);
}

}  // namespace
