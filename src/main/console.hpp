#pragma once

#include <string_view>

// Writes `text` and a line feed to standard output as one piece and flushes,
// so lines from concurrent requests never mix.
void printLine(std::string_view text);
