#include "io/console.hpp"

#include <chrono>
#include <deque>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "io/worker_thread.hpp"
#include "io/write_all.hpp"

namespace {

// What a blocked console may keep queued: some two thousand lines. A single
// line is always taken when nothing is queued, whatever its length.
constexpr size_t kBacklogBytes = 64 * 1024;
// After a write the writer waits this long for more lines before it sleeps
// until a line wakes it: a busy service then wakes it once per pause for all
// the lines of that time, instead of once per line from every request.
constexpr std::chrono::milliseconds kPause{5};

struct Line {
    int fd;
    std::string text;
};

// One writer for both streams, so that lines stay whole and in order when
// standard output and standard error are one pipe or one terminal: no other
// thread ever writes between two of its writes. Consecutive lines for one
// stream go out in one write.
class Console {
public:
    void put(int fd, std::string text) {
        WorkerThread::Lock lock = writer.lock();
        if (!writer.started() && !startWriter()) {
            // No thread to be had (a task limit): the line is written here,
            // in order behind whatever was queued, rather than lost.
            queue.push_back({fd, std::move(text)});
            while (!queue.empty()) {
                writeAll(queue.front().fd, queue.front().text);
                queue.pop_front();
            }
            queuedBytes = 0;
            return;
        }
        if (!queue.empty() && queuedBytes + text.size() > kBacklogBytes) {
            ++(fd == STDOUT_FILENO ? droppedOutput : droppedErrors);
            return;
        }
        queuedBytes += text.size();
        queue.push_back({fd, std::move(text)});
        if (asleep) {
            writer.wake();
        }
    }

    // Waits until every queued line is written, for up to `within`.
    bool drain(std::chrono::milliseconds within) {
        WorkerThread::Lock lock = writer.lock();
        hurry = true;
        writer.wake();
        const bool drained = !writer.started() || writer.waitFor(lock, within, [this] {
            return queue.empty() && !inWrite;
        });
        hurry = false;
        return drained;
    }

private:
    bool startWriter() {
        try {
            writer.start([this](WorkerThread::Lock& lock) { run(lock); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // What is queued when the console ends is written before the thread
    // returns.
    void run(WorkerThread::Lock& lock) {
        for (;;) {
            if (queue.empty() && !writer.stopping()) {
                writer.wake();  // for a drain
                writer.waitFor(lock, kPause, [this] { return writer.stopping() || hurry; });
            }
            if (queue.empty() && !writer.stopping()) {
                asleep = true;
                writer.wait(lock, [this] { return !queue.empty() || writer.stopping(); });
                asleep = false;
            }
            if (queue.empty()) {
                return;
            }
            const int fd = queue.front().fd;
            std::string batch;
            while (!queue.empty() && queue.front().fd == fd) {
                batch.append(queue.front().text);
                queuedBytes -= queue.front().text.size();
                queue.pop_front();
            }
            inWrite = true;
            lock.unlock();
            // A stream that fails (closed, full disk) has no one to tell.
            writeAll(fd, batch);
            lock.lock();
            inWrite = false;
            if (queue.empty()) {
                reportDropped(&droppedOutput, "standard output");
                reportDropped(&droppedErrors, "standard error");
            }
        }
    }

    // Once the console drains, what it dropped meanwhile is said on stderr.
    void reportDropped(size_t* dropped, const char* stream) {
        if (*dropped == 0) {
            return;
        }
        std::string report = "merger: " + std::to_string(*dropped) + " lines of " + stream +
                             " were dropped while it was blocked\n";
        *dropped = 0;
        queuedBytes += report.size();
        queue.push_back({STDERR_FILENO, std::move(report)});
    }

    std::deque<Line> queue;
    size_t queuedBytes = 0;
    size_t droppedOutput = 0;
    size_t droppedErrors = 0;
    bool asleep = false;  // waiting for a line to wake it
    bool inWrite = false;
    bool hurry = false;   // someone waits for the queue to drain
    WorkerThread writer;
};

Console& console() {
    static Console instance;
    return instance;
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

void keepStandardDescriptorsOpen() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) {
            continue;
        }
        // open takes the lowest free number, which is this one.
        int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void printLine(std::string_view text) { console().put(STDOUT_FILENO, withLineFeed("", text)); }

void printError(std::string_view text) {
    console().put(STDERR_FILENO, withLineFeed("merger: ", text));
}

void printAtSourceLine(std::string_view path, size_t line, std::string_view text) {
    std::string location;
    location.reserve(path.size() + 24);
    location.append(path).append(":").append(std::to_string(line)).append(": ");
    console().put(STDERR_FILENO, withLineFeed(location, text));
}

bool drainConsole(std::chrono::milliseconds within) { return console().drain(within); }
