#pragma once

#include <cstddef>
#include <cstdint>

// Follows the request heads in the bytes a connection receives, as they reach
// the HTTP library, so that what a head may cost is settled before the
// library parses it. The route takes no body, so after each head's empty line
// the next byte begins the next head.
//
// Two things are refused, as framing that another reader could take otherwise
// or as a cost out of all proportion to the bytes:
// - a header line that begins with a space or a tab (an obsolete line fold,
//   RFC 9112 section 5.2), a control byte other than a tab in a header line
//   (a carriage return but before its line feed), a Content-Length or a Host
//   with no value, and more than `headerLines` header lines: the bytes
//   before the offending line are passed on, and then the stream ends, so
//   the library answers 400 and the connection closes with nothing after it
//   read. The library versions differ on each of these;
// - more than `headBytes` in one head: the connection is cut.
class HeadScanner {
public:
    struct Limits {
        uint64_t headBytes = 64 * 1024;
        // As many as the later library versions take; the earlier one keeps
        // every header line, at many times its size.
        size_t headerLines = 100;
    };

    enum class Verdict { Pass, EndBefore, Cut };
    struct Result {
        Verdict verdict = Verdict::Pass;
        // With EndBefore: how many of the bytes are passed on before the end.
        size_t passed = 0;
    };

    explicit HeadScanner(Limits limits) : limits(limits) {}

    Result scan(const char* bytes, size_t size);

    // Some bytes of a head have come and its empty line has not.
    bool inHead() const { return started; }
    // Heads whose empty line has come.
    uint64_t headsEnded() const { return ended; }

private:
    bool endOfLine(size_t lineStart, Result* result);

    const Limits limits;
    bool started = false;
    uint64_t ended = 0;
    uint64_t headBytes = 0;
    size_t line = 0;        // 0 is the request line
    size_t lineLength = 0;  // bytes of the current line before its '\n'
    char last = 0;          // the line's last byte so far
    // The line's header name so far, in lower case (as much as fits, and
    // how long it is), whether its colon has come, and whether a byte other
    // than a blank has come after that.
    char name[16] = {};
    size_t nameLength = 0;
    bool colonSeen = false;
    bool hasValue = false;
};
