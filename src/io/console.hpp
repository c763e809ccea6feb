#pragma once

#include <string_view>

// Console lines. Each is queued whole and written, in order, by a writer
// thread of its stream, so a stream that nobody reads (a full pipe, a terminal
// paused with Ctrl-S) never holds up a request. While a stream stays blocked
// its backlog is bounded; lines beyond it are counted, and the count is
// reported on standard error once the stream drains. Whatever is queued when
// the process ends is written before it exits.

// `text` and a line feed on standard output.
void printLine(std::string_view text);

// "merger: ", `text` and a line feed on standard error.
void printError(std::string_view text);
