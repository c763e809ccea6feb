/*
 * Builds the line before taking the lock, so that callers hold each other up only for the write
 * and flush.
 */
#include "console.hpp"

#include <iostream>
#include <mutex>
#include <string>

void printLine(std::string_view text) {
    static std::mutex outputMutex;
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}
