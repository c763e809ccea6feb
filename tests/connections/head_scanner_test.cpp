/*
 * Feeds HTTP request bytes to a HeadScanner and checks its verdict, the bytes it lets through and
 * the heads it counts as complete. A helper splits each stream into pieces and runs them through
 * one scanner, gathering what passed until a verdict ends the stream. A table of streams goes
 * through that helper at three piece sizes, so the same expectations hold wherever reads fall.
 * Further tests set a small byte bound per head and call the scanner directly to see its state
 * between two calls.
 */
#include "connections/head_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

struct Scanned {
    HeadScanner::Verdict verdict = HeadScanner::Verdict::Pass;
    // The bytes the library gets, over all the calls.
    std::string passed;
    // Read once after the last call, so heads completed before an early end still count.
    uint64_t heads = 0;
    bool inHead = false;
};

// Feeds `bytes` in pieces of `piece` bytes, as the library's reads would
// come, until a verdict ends the stream.
Scanned scanInPieces(const std::string& bytes, size_t piece,
                     HeadScanner::Limits limits = HeadScanner::Limits{}) {
    // One scanner serves all the pieces, since a line or head may begin in one and end in another.
    HeadScanner scanner(limits);
    Scanned scanned;
    // A `piece` of 0 would never advance, so callers pass at least 1. The last piece may be
    // shorter: 10 bytes in pieces of 7 give 7 and 3.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const std::string chunk = bytes.substr(at, piece);
        HeadScanner::Result result = scanner.scan(chunk.data(), chunk.size());
        scanned.verdict = result.verdict;
        // A cut adds nothing of its chunk, so this check comes before the append.
        if (result.verdict == HeadScanner::Verdict::Cut) {
            break;
        }
        // Appended before the EndBefore check, because that verdict can still let through the
        // front of its chunk.
        scanned.passed += chunk.substr(0, result.passed);
        if (result.verdict == HeadScanner::Verdict::EndBefore) {
            break;
        }
    }
    scanned.heads = scanner.headsEnded();
    scanned.inHead = scanner.inHead();
    return scanned;
}

// Leaves out the blank line that ends a head, so callers can append it or more lines.
std::string headers(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "X-" + std::to_string(i) + ": a\r\n";
    }
    return lines;
}

const std::string kGet = "GET /code HTTP/1.1\r\nHost: x\r\n\r\n";

struct Case {
    const char* what;
    std::string bytes;
    HeadScanner::Verdict verdict;
    // What the library gets before the stream ends: all of it, or at least
    // the bytes before the offending line and never that line's end.
    std::string passed;
    // Heads complete before the end: a fold in the second head still leaves 1.
    uint64_t heads;
};

TEST(HeadScanner, PassesHeadsAndEndsTheStreamBeforeAmbiguousFraming) {
    // The fold shows only at the first byte of the next line, so the Transfer-Encoding line itself
    // is expected to have passed.
    const std::string folded = "GET /code HTTP/1.1\r\nTransfer-Encoding:\r\n";
    // Stops short of the blank line, so each case adds its own header and then ends the head.
    const std::string valueless = "GET /code HTTP/1.1\r\nHost: x\r\n";
    // The NUL case needs its `s` suffix: as a plain literal it would stop at the NUL and lose the
    // rest of the line.
    const std::vector<Case> cases = {
        {"one head", kGet, HeadScanner::Verdict::Pass, kGet, 1},
        {"pipelined heads", kGet + kGet + "GET /", HeadScanner::Verdict::Pass,
         kGet + kGet + "GET /", 2},
        {"a folded line", folded + " chunked\r\n\r\n0\r\n\r\n", HeadScanner::Verdict::EndBefore,
         folded, 0},
        {"a folded line with a tab", folded + "\tchunked\r\n\r\n",
         HeadScanner::Verdict::EndBefore, folded, 0},
        {"a fold after a complete head", kGet + folded + " x\r\n", HeadScanner::Verdict::EndBefore,
         kGet + folded, 1},
        {"an empty Content-Length", valueless + "Content-Length:\r\n\r\nGET /",
         HeadScanner::Verdict::EndBefore, valueless, 0},
        {"a blank Content-Length in capitals", valueless + "CONTENT-LENGTH: \t \r\n\r\n",
         HeadScanner::Verdict::EndBefore, valueless, 0},
        {"a Content-Length of 0", valueless + "Content-Length: 0\r\n\r\n",
         HeadScanner::Verdict::Pass, valueless + "Content-Length: 0\r\n\r\n", 1},
        {"a longer name that begins the same", valueless + "Content-Lengths:\r\n\r\n",
         HeadScanner::Verdict::Pass, valueless + "Content-Lengths:\r\n\r\n", 1},
        {"an empty Host", "GET /code HTTP/1.1\r\nHost:\r\n\r\n", HeadScanner::Verdict::EndBefore,
         "GET /code HTTP/1.1\r\n", 0},
        {"a blank Host", "GET /code HTTP/1.1\r\nhost:  \r\n\r\n", HeadScanner::Verdict::EndBefore,
         "GET /code HTTP/1.1\r\n", 0},
        {"an empty header of another name", valueless + "Hosts:\r\nX:\r\n\r\n",
         HeadScanner::Verdict::Pass, valueless + "Hosts:\r\nX:\r\n\r\n", 1},
        {"a control byte in a value", valueless + "X-A: a\x01b\r\n\r\n",
         HeadScanner::Verdict::EndBefore, valueless, 0},
        {"a delete byte in a value", valueless + "X-A: a\x7f\r\n\r\n",
         HeadScanner::Verdict::EndBefore, valueless, 0},
        {"a carriage return inside a line", valueless + "X-A: a\rb\r\n\r\n",
         HeadScanner::Verdict::EndBefore, valueless, 0},
        {"a NUL in a name", valueless + "X\0A: a\r\n\r\n"s, HeadScanner::Verdict::EndBefore,
         valueless, 0},
        {"tabs and bytes past ASCII", valueless + "X-A: a\tb \xc3\xa9\r\n\r\n",
         HeadScanner::Verdict::Pass, valueless + "X-A: a\tb \xc3\xa9\r\n\r\n", 1},
        {"a blank in the request line", "GET  /code HTTP/1.1\r\n\r\n", HeadScanner::Verdict::Pass,
         "GET  /code HTTP/1.1\r\n\r\n", 1},
        {"100 header lines", "GET / HTTP/1.1\r\n" + headers(100) + "\r\n",
         HeadScanner::Verdict::Pass, "GET / HTTP/1.1\r\n" + headers(100) + "\r\n", 1},
        {"101 header lines", "GET / HTTP/1.1\r\n" + headers(101) + "\r\n",
         HeadScanner::Verdict::EndBefore, "GET / HTTP/1.1\r\n" + headers(100), 0},
        {"100 lines in each of two heads",
         "GET / HTTP/1.1\r\n" + headers(100) + "\r\nGET / HTTP/1.1\r\n" + headers(100) + "\r\n",
         HeadScanner::Verdict::Pass,
         "GET / HTTP/1.1\r\n" + headers(100) + "\r\nGET / HTTP/1.1\r\n" + headers(100) + "\r\n",
         2},
    };
    for (const Case& c : cases) {
        // Whole, and a byte at a time: where the reads split the stream
        // never changes what the library gets.
        for (size_t piece : {c.bytes.size(), size_t(1), size_t(7)}) {
            Scanned scanned = scanInPieces(c.bytes, piece);
            EXPECT_EQ(scanned.verdict, c.verdict) << c.what << ", pieces of " << piece;
            if (c.verdict == HeadScanner::Verdict::Pass) {
                EXPECT_EQ(scanned.passed, c.passed) << c.what << ", pieces of " << piece;
            } else {
                // What passed must be an unaltered prefix of the input. Its exact length is left
                // open, as it depends on the pieces.
                EXPECT_EQ(c.bytes.compare(0, scanned.passed.size(), scanned.passed), 0) << c.what;
                EXPECT_GE(scanned.passed.size(), c.passed.size()) << c.what << ", " << piece;
                // Part of the offending line may pass, but not its newline. With an empty
                // Content-Length, 29 bytes come before the line; a byte at a time, its 15 visible
                // characters may follow before the line proves empty.
                EXPECT_EQ(scanned.passed.find('\n', c.passed.size()), std::string::npos)
                    << c.what << ", pieces of " << piece;
            }
            EXPECT_EQ(scanned.heads, c.heads) << c.what << ", pieces of " << piece;
        }
    }
}

TEST(HeadScanner, CutsAHeadOverItsBytesAndCountsEachHeadAfresh) {
    HeadScanner::Limits small;
    small.headBytes = 64;
    // 85 bytes with no line end, so the bound of 64 must apply inside an unfinished line. In
    // pieces of 3 it is crossed at the 22nd, with 66 bytes.
    const std::string line = "GET /" + std::string(80, 'a');
    EXPECT_EQ(scanInPieces(line, line.size(), small).verdict, HeadScanner::Verdict::Cut);
    EXPECT_EQ(scanInPieces(line, 3, small).verdict, HeadScanner::Verdict::Cut);
    // Every head may have the bound, however many came before it.
    const std::string head = "GET / HTTP/1.1\r\n" + std::string(40, 'h') + ": v\r\n\r\n";
    // The head is 63 bytes, just within the bound; a longer one would make the Pass expected below
    // wrong.
    ASSERT_LE(head.size(), 64u);
    std::string many;
    for (int i = 0; i < 10; ++i) {
        many += head;
    }
    // 630 bytes in all, far over 64, so the count must restart at each head. Pieces of 5 do not
    // line up with 63: the 13th holds the last 3 bytes of one head and the first 2 of the next.
    Scanned scanned = scanInPieces(many, 5, small);
    EXPECT_EQ(scanned.verdict, HeadScanner::Verdict::Pass);
    EXPECT_EQ(scanned.heads, 10u);
}

TEST(HeadScanner, KnowsWhenAHeadIsBeingRead) {
    HeadScanner scanner(HeadScanner::Limits{});
    EXPECT_FALSE(scanner.inHead());
    // Stops in the middle of the version, so the state must survive until the next call.
    scanner.scan("GET / HT", 8);
    EXPECT_TRUE(scanner.inHead());
    scanner.scan("TP/1.1\r\n\r\n", 10);
    EXPECT_FALSE(scanner.inHead());
    EXPECT_EQ(scanner.headsEnded(), 1u);
}

}  // namespace
