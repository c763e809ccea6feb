#include "io/console.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "io/write_all.hpp"

namespace {

// What a blocked stream may keep queued: some two thousand console lines.
// A single line is always taken when nothing is queued, whatever its length.
constexpr size_t kBacklogBytes = 64 * 1024;

class ConsoleStream {
public:
    // Dropped lines are reported on `reports` (this stream itself when null).
    ConsoleStream(int fd, const char* name, ConsoleStream* reports)
        : fd(fd), name(name), reports(reports != nullptr ? reports : this) {}

    ~ConsoleStream() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        if (writer.joinable()) {
            writer.join();
        }
    }

    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;

    void put(std::string line) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!writer.joinable()) {
            writer = std::thread([this] { run(); });
        }
        if (!queue.empty() && queuedBytes + line.size() > kBacklogBytes) {
            ++dropped;
            return;
        }
        queuedBytes += line.size();
        queue.push_back(std::move(line));
        changed.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !queue.empty() || stopping; });
            if (queue.empty()) {
                return;
            }
            std::string batch;
            batch.reserve(queuedBytes);
            for (const auto& line : queue) {
                batch.append(line);
            }
            queue.clear();
            queuedBytes = 0;
            lock.unlock();
            // A stream that fails (closed, full disk) has no one to tell.
            writeAll(fd, batch);
            lock.lock();
            if (dropped > 0 && queue.empty()) {
                std::string report = "merger: " + std::to_string(dropped) + " lines of " + name +
                                     " were dropped while it was blocked\n";
                dropped = 0;
                if (reports == this) {
                    queuedBytes += report.size();
                    queue.push_back(std::move(report));
                } else {
                    lock.unlock();
                    reports->put(std::move(report));
                    lock.lock();
                }
            }
        }
    }

    const int fd;
    const char* const name;
    ConsoleStream* const reports;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    size_t queuedBytes = 0;
    size_t dropped = 0;
    bool stopping = false;
    std::thread writer;
};

ConsoleStream& standardError() {
    static ConsoleStream stream(STDERR_FILENO, "standard error", nullptr);
    return stream;
}

// Built after standard error, so it is destroyed first and its last report
// still finds standard error's writer.
ConsoleStream& standardOutput() {
    static ConsoleStream stream(STDOUT_FILENO, "standard output", &standardError());
    return stream;
}

std::string withLineFeed(std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix);
    line.append(text);
    line.push_back('\n');
    return line;
}

}  // namespace

void printLine(std::string_view text) { standardOutput().put(withLineFeed("", text)); }

void printError(std::string_view text) { standardError().put(withLineFeed("merger: ", text)); }
