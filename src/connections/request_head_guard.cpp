#include "connections/request_head_guard.hpp"

#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connections/connection_registry.hpp"
#include "io/memory_policy.hpp"

RequestHeadGuard::RequestHeadGuard(Limits limits) : limits(limits) {}

RequestHeadGuard::~RequestHeadGuard() { stop(); }

void RequestHeadGuard::watch() {
    std::lock_guard<std::mutex> lock(mutex);
    if (running) {
        return;
    }
    spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    placeholder.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    running = true;
    try {
        watcher = std::thread([this] { run(); });
    } catch (...) {
        running = false;
        throw;
    }
}

void RequestHeadGuard::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    stopping.notify_all();
    if (watcher.joinable()) {
        watcher.join();
    }
    spare.reset(-1);
    placeholder.reset(-1);
}

void RequestHeadGuard::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (running) {
        lock.unlock();
        scan();
        lock.lock();
        stopping.wait_for(lock, limits.period, [this] { return !running; });
    }
}

// Whatever the workers of cut connections buffered (a flood of header lines
// is many small blocks) is free once those connections are gone: it is
// handed back to the system instead of being left spread over the arenas.
void RequestHeadGuard::scan() {
    const int64_t overdue =
        ConnectionRegistry::now() -
        std::chrono::duration_cast<std::chrono::nanoseconds>(limits.headTime).count();
    connectionRegistry().forEachHeadBeingRead([&](ConnectionRegistry::Connection& connection) {
        if (connection.headSince.load() < overdue && !connection.cut.load() &&
            shutDown(connection.fd, connection.inode)) {
            connection.cut.store(true);
        }
    });
    if (connectionRegistry().takeCutGone()) {
        returnFreeMemory();
    }
}

// The library may have closed `fd` since its head began and the number may
// already belong to another connection. The spare number holds the socket it
// refers to while that is checked, so the shutdown reaches this connection or
// none; duplicating onto a number the guard owns needs no free descriptor.
bool RequestHeadGuard::shutDown(int fd, uint64_t inode) {
    if (spare.get() < 0 || placeholder.get() < 0 || ::dup3(fd, spare.get(), O_CLOEXEC) < 0) {
        return false;
    }
    struct stat info {};
    const bool same = ::fstat(spare.get(), &info) == 0 && info.st_ino == inode;
    if (same) {
        // The worker then reads the end of the stream and closes; with no
        // linger that close resets the connection, so the client learns at
        // once, instead of pushing into a window that never opens again.
        linger abort{1, 0};
        ::setsockopt(spare.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        ::shutdown(spare.get(), SHUT_RDWR);
    }
    // Lets go of the socket, so that the worker's close is its last.
    ::dup3(placeholder.get(), spare.get(), O_CLOEXEC);
    return same;
}
