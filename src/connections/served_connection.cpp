#include "connections/served_connection.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

#include "connections/interposed.hpp"

namespace {

// The library polls an idle connection this often (both versions).
constexpr int kLibraryPollsEvery = 10;
// The wait ends a little after the library's own keep-alive time, so that the
// library finds that time over when the wait returns.
constexpr std::chrono::milliseconds kPastKeepAlive{20};

using PollFunction = int (*)(pollfd*, nfds_t, int);
using ReceiveFunction = ssize_t (*)(int, void*, size_t, int);

PollFunction libraryPoll() {
    static const auto next = nextDefinitionOf<PollFunction>("poll");
    return next;
}

ReceiveFunction libraryReceive() {
    static const auto next = nextDefinitionOf<ReceiveFunction>("recv");
    return next;
}

thread_local ServedConnection* serving = nullptr;

}  // namespace

ServedConnection::ServedConnection(ConnectionRegistry::Handle connection, Limits limits)
    : connection(std::move(connection)), limits(limits), scanner(limits.heads), outer(serving) {
    serving = this;
}

ServedConnection::~ServedConnection() {
    serving = outer;
    connection->headSince.store(0);
    connectionRegistry().release(connection->fd, connection->inode);
}

ServedConnection* ServedConnection::current() { return serving; }

// The library's keep-alive wait, and only it, polls for reading with a timeout
// this short, between two heads.
bool ServedConnection::isWaitForNextRequest(int timeout) const {
    return timeout > 0 && timeout <= kLibraryPollsEvery && !scanner.inHead() && !ended;
}

int ServedConnection::waitForNextRequest(pollfd* socket) {
    ConnectionRegistry::Connection& self = *connection;
    if (self.idleSince.load() == 0) {
        ConnectionRegistry::enterIdle(self);
    }
    const auto idleSince = ConnectionRegistry::Clock::time_point(
        std::chrono::nanoseconds(self.idleSince.load()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        idleSince + limits.keepAlive + kPastKeepAlive - ConnectionRegistry::Clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    const int ready = libraryPoll()(socket, 1, static_cast<int>(left.count()));
    if (ready != 0) {
        connectionRegistry().leaveIdle(self);
    }
    return ready;
}

void ServedConnection::noteHead() {
    if (!scanner.inHead()) {
        connection->headSince.store(0);
    } else if (connection->headSince.load() == 0 || scanner.headsEnded() != headsEnded) {
        // A head's clock starts with its first byte read, not with its
        // arrival: time spent waiting for a worker is not sending.
        connection->headSince.store(ConnectionRegistry::now());
    }
    headsEnded = scanner.headsEnded();
}

long ServedConnection::receive(void* buffer, unsigned long size, int flags) {
    if (ended) {
        return 0;
    }
    const ssize_t got = libraryReceive()(connection->fd, buffer, size, flags);
    if (got <= 0) {
        return got;
    }
    const HeadScanner::Result result =
        scanner.scan(static_cast<const char*>(buffer), static_cast<size_t>(got));
    switch (result.verdict) {
        case HeadScanner::Verdict::Pass:
            noteHead();
            return got;
        case HeadScanner::Verdict::EndBefore:
            ended = true;
            connection->headSince.store(0);
            return static_cast<long>(result.passed);
        case HeadScanner::Verdict::Cut:
            break;
    }
    // Reset rather than closed: the client learns at once, instead of
    // pushing into a window that never opens again.
    ended = true;
    connection->headSince.store(0);
    connection->cut.store(true);
    linger abort{1, 0};
    ::setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::shutdown(connection->fd, SHUT_RDWR);
    errno = ECONNRESET;
    return -1;
}

MERGER_INTERPOSED int poll(pollfd* fds, nfds_t count, int timeout) {
    PollFunction next = libraryPoll();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    ServedConnection* served = ServedConnection::current();
    if (served != nullptr && count == 1 && fds[0].fd == served->fd()) {
        // The end of the stream given to the library is there to read at
        // once, whatever the kernel still holds. A look without waiting is
        // the library asking whether the peer is still there, which the
        // kernel answers: it is, for the answer to be written.
        if (served->hasEnded() && (fds[0].events & POLLIN) != 0 && timeout != 0) {
            fds[0].revents = POLLIN;
            return 1;
        }
        if (fds[0].events == POLLIN && served->isWaitForNextRequest(timeout)) {
            return served->waitForNextRequest(fds);
        }
    }
    return next(fds, count, timeout);
}

MERGER_INTERPOSED ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    ReceiveFunction next = libraryReceive();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    ServedConnection* served = ServedConnection::current();
    if (served != nullptr && fd == served->fd() && (flags & MSG_PEEK) == 0) {
        return served->receive(buffer, size, flags);
    }
    return next(fd, buffer, size, flags);
}
