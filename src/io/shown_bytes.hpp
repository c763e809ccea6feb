#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

// Bytes that came from outside (a source's line or path, a request's header)
// as a terminal line may show them: tabs, carriage returns and other control
// bytes written as C escapes, so nothing reaches the terminal as a control
// and a line shows as typed.
std::string shownBytes(std::string_view bytes);

// Remembers which keys were said already, up to `capacity` of them: a key is
// first at most once, and past the capacity nothing is first any more, so
// keys that outsiders choose cannot grow it without end.
class SaidOnce {
public:
    explicit SaidOnce(size_t capacity) : capacity(capacity) {}

    bool first(std::string key) {
        std::lock_guard<std::mutex> lock(mutex);
        return said.size() < capacity && said.insert(std::move(key)).second;
    }

    // Whether it has stopped remembering.
    bool full() {
        std::lock_guard<std::mutex> lock(mutex);
        return said.size() >= capacity;
    }

private:
    const size_t capacity;
    std::mutex mutex;
    std::set<std::string> said;
};
