#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

// Console lines. Each is queued whole and written, in order, by one writer
// thread for both streams, so a stream that nobody reads (a full pipe, a
// terminal paused with Ctrl-S) never holds up a request, and lines stay whole
// when both streams are one pipe. While the console stays blocked its backlog
// is bounded; lines beyond it are counted, and the count is reported on
// standard error once it drains. Whatever is queued when the process ends is
// written before it exits.

// Opens /dev/null onto whichever of descriptors 0, 1 and 2 is closed, so that
// no socket or file opened later takes one of their numbers and receives
// console lines. Called first thing, before anything opens a descriptor.
void keepStandardDescriptorsOpen();

// `text` and a line feed on standard output.
void printLine(std::string_view text);

// "merger: ", `text` and a line feed on standard error.
void printError(std::string_view text);

// "PATH:LINE: ", `text` and a line feed on standard error, as compilers say
// what they found at a line of a source.
void printAtSourceLine(std::string_view path, size_t line, std::string_view text);

// Waits until every queued line has been written, for at most `within`: a
// stream that nobody reads must not hold up a stop. False when time ran out.
bool drainConsole(std::chrono::milliseconds within);
