#include "connections/connection_gate.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connections/interposed.hpp"
#include "connections/socket_address.hpp"
#include "io/console.hpp"
#include "io/descriptor.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// While too few descriptors are free, accepting pauses this long each time.
constexpr std::chrono::milliseconds kPauseWhileFull{1};
// A shortage of the system's own (descriptors, socket buffers, memory) lasts
// longer than one connection: accepting pauses this long before it tries
// again, instead of spinning on the same error.
constexpr std::chrono::milliseconds kPauseOnShortage{50};
constexpr std::chrono::seconds kShortageReportEvery{1};
// The longest the gate sleeps without looking whether its listening socket
// still stands.
constexpr std::chrono::milliseconds kLookAtLeastEvery{1000};
constexpr int kAcceptsPerWake = 64;
constexpr int kEventsPerWait = 256;

using AcceptFunction = int (*)(int, sockaddr*, socklen_t*, int);

AcceptFunction libraryAccept4() {
    static const auto next = nextDefinitionOf<AcceptFunction>("accept4");
    return next;
}

// The peer's host alone: the port does not tell hosts apart.
std::string hostOf(const sockaddr_storage& peer) {
    std::optional<HostAndPort> parts = hostAndPortOf(peer);
    return parts ? parts->host : std::string();
}

uint64_t inodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

// Reset, not closed: a refusal leaves no TIME_WAIT behind, so a host that
// keeps trying costs the kernel nothing that lasts.
void resetConnection(int fd) {
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);
}

// The library's listening loop closes the listening socket, and so ends the
// service, on any accept error but EMFILE and EINTR. Linux hands a pending
// connection's own network error to accept (accept(2)), and a loaded machine
// runs short of descriptors, buffers or memory for a while: neither is the
// listening socket's end.
enum class AcceptError { NoneWaiting, ListeningSocketGone, Shortage, ThisConnection };

AcceptError classify(int error) {
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return AcceptError::NoneWaiting;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EFAULT:
            return AcceptError::ListeningSocketGone;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptError::Shortage;
        default:
            return AcceptError::ThisConnection;
    }
}

void reportShortage(int error) {
    static std::mutex mutex;
    static std::optional<Clock::time_point> lastReport;
    const auto now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (lastReport && now - *lastReport < kShortageReportEvery) {
            return;
        }
        lastReport = now;
    }
    printError(std::string("cannot accept connections for now: ") + std::strerror(error) +
               "; accepting again shortly");
}

// The library enqueues each connection on the thread that accepted it, right
// after accept returns.
thread_local ConnectionRegistry::Handle justAdmitted;

// A connection the gate has accepted and not yet handed over.
struct Pending {
    int fd = -1;
    uint64_t inode = 0;
    std::string host;
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    Clock::time_point since;
    ConnectionRegistry::Handle admitted;  // null while it waits for room
};

class Gate {
public:
    void open(int listening, GateLimits gateLimits) {
        std::lock_guard<std::mutex> lock(accepting);
        closeAll();
        limits = gateLimits;
        connectionRegistry().limitEachAddressTo(limits.perAddress);
        rlimit descriptors{};
        ::getrlimit(RLIMIT_NOFILE, &descriptors);
        descriptorLimit = descriptors.rlim_cur;
        listeningSocket.store(listening);
        if (listening < 0) {
            return;
        }
        const int flags = ::fcntl(listening, F_GETFL);
        callerWaits = (flags & O_NONBLOCK) == 0;
        // Accepted in batches here, never blocking inside accept itself.
        ::fcntl(listening, F_SETFL, flags | O_NONBLOCK);
        events.reset(::epoll_create1(EPOLL_CLOEXEC));
        wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        watch(wake.get(), EPOLLIN);
        watch(listening, EPOLLIN);
        connectionRegistry().onRelease([this] {
            if (waitingForRoom.load() > 0) {
                const uint64_t one = 1;
                [[maybe_unused]] ssize_t written = ::write(wake.get(), &one, sizeof(one));
            }
        });
    }

    bool gates(int fd) const { return fd >= 0 && fd == listeningSocket.load(); }

    // What the library's accept gets: the next connection that has spoken.
    int accept(int listening, sockaddr* address, socklen_t* length) {
        std::lock_guard<std::mutex> lock(accepting);
        for (;;) {
            if (!ready.empty()) {
                return handOver(address, length);
            }
            if (gone) {
                errno = EBADF;
                return -1;
            }
            epoll_event happened[kEventsPerWait];
            const int count =
                ::epoll_wait(events.get(), happened, kEventsPerWait, callerWaits ? timeout() : 0);
            const Clock::time_point now = Clock::now();
            for (int i = 0; i < count; ++i) {
                const int fd = happened[i].data.fd;
                if (fd == listening) {
                    acceptWaiting(listening, now);
                } else if (fd == wake.get()) {
                    uint64_t value = 0;
                    [[maybe_unused]] ssize_t got = ::read(wake.get(), &value, sizeof(value));
                    admitWaiting(now);
                } else {
                    spoke(fd);
                }
            }
            expire(now);
            resumeListening(listening, now);
            if (count == 0 && ::fcntl(listening, F_GETFD) < 0) {
                gone = true;
            }
            if (!callerWaits && ready.empty()) {
                errno = EAGAIN;
                return -1;
            }
        }
    }

private:
    void watch(int fd, uint32_t what) {
        epoll_event event{};
        event.events = what;
        event.data.fd = fd;
        ::epoll_ctl(events.get(), EPOLL_CTL_ADD, fd, &event);
    }

    int timeout() const {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + kLookAtLeastEvery;
        if (!silent.empty()) {
            next = std::min(next, silent.front().since + limits.silentFor);
        }
        if (!waiting.empty()) {
            next = std::min(next, waiting.front().since + limits.waitForRoom);
        }
        if (listeningPaused) {
            next = std::min(next, listeningResumes);
        }
        if (!waiting.empty()) {
            next = std::min(next, nextDrain);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        return static_cast<int>(std::max<int64_t>(left.count(), 0));
    }

    int handOver(sockaddr* address, socklen_t* length) {
        Pending next = std::move(ready.front());
        ready.pop_front();
        justAdmitted = next.admitted;
        if (address != nullptr && length != nullptr) {
            std::memcpy(address, &next.peer, std::min<size_t>(*length, next.peerLength));
            *length = next.peerLength;
        }
        return next.fd;
    }

    // Whether a descriptor is free below the limit less the reserve. The
    // kernel always hands out the lowest free number, so a duplicate's
    // number says how full the table is.
    bool roomForAConnection(int listening) const {
        int probe = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
        if (probe < 0) {
            return false;
        }
        ::close(probe);
        return static_cast<rlim_t>(probe) + static_cast<rlim_t>(limits.reservedDescriptors) <
               descriptorLimit;
    }

    void pauseListening(int listening, Clock::time_point until) {
        if (!listeningPaused) {
            ::epoll_ctl(events.get(), EPOLL_CTL_DEL, listening, nullptr);
            listeningPaused = true;
        }
        listeningResumes = until;
    }

    void resumeListening(int listening, Clock::time_point now) {
        if (listeningPaused && now >= listeningResumes) {
            listeningPaused = false;
            watch(listening, EPOLLIN);
        }
    }

    void acceptWaiting(int listening, Clock::time_point now) {
        for (int i = 0; i < kAcceptsPerWake; ++i) {
            if (!roomForAConnection(listening)) {
                closeLongestIdle();
                pauseListening(listening, now + kPauseWhileFull);
                return;
            }
            Pending pending;
            pending.peerLength = sizeof(pending.peer);
            pending.fd = libraryAccept4()(listening, reinterpret_cast<sockaddr*>(&pending.peer),
                                          &pending.peerLength, SOCK_CLOEXEC);
            if (pending.fd < 0) {
                const int error = errno;
                switch (classify(error)) {
                    case AcceptError::NoneWaiting:
                        return;
                    case AcceptError::ListeningSocketGone:
                        gone = true;
                        return;
                    case AcceptError::Shortage:
                        reportShortage(error);
                        pauseListening(listening, now + kPauseOnShortage);
                        return;
                    case AcceptError::ThisConnection:
                        continue;
                }
            }
            pending.inode = inodeOf(pending.fd);
            pending.host = hostOf(pending.peer);
            pending.since = now;
            take(std::move(pending));
        }
    }

    void take(Pending pending) {
        pending.admitted =
            connectionRegistry().admit(pending.fd, pending.inode, pending.host);
        if (pending.admitted != nullptr) {
            holdUntilItSpeaks(std::move(pending));
            return;
        }
        size_t& count = waitingOf[pending.host];
        if (count >= limits.perAddress) {
            resetConnection(pending.fd);
            return;
        }
        // Counted as waiting before it asks again, so that a release
        // between the two wakes the gate.
        ++count;
        ++waitingForRoom;
        pending.admitted =
            connectionRegistry().admit(pending.fd, pending.inode, pending.host);
        if (pending.admitted != nullptr) {
            stopWaiting(pending.host);
            holdUntilItSpeaks(std::move(pending));
            return;
        }
        connectionRegistry().drainLongestIdle(pending.host);
        if (waiting.empty()) {
            nextDrain = pending.since + ConnectionRegistry::kIdleLongEnough;
        }
        waiting.push_back(std::move(pending));
    }

    void holdUntilItSpeaks(Pending pending) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        event.data.fd = pending.fd;
        if (::epoll_ctl(events.get(), EPOLL_CTL_ADD, pending.fd, &event) != 0) {
            // No room in the set (a system limit): the library waits for it.
            ready.push_back(std::move(pending));
            return;
        }
        silent.push_back({pending.fd, pending.inode, pending.since});
        held.emplace(pending.fd, std::move(pending));
    }

    // A held connection has sent something, or has closed.
    void spoke(int fd) {
        auto found = held.find(fd);
        if (found == held.end()) {
            return;
        }
        Pending pending = std::move(found->second);
        held.erase(found);
        ::epoll_ctl(events.get(), EPOLL_CTL_DEL, fd, nullptr);
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            ready.push_back(std::move(pending));
            return;
        }
        // Closed, or failed, before a single byte: nothing to answer.
        forget(pending);
    }

    void forget(const Pending& pending) {
        ::close(pending.fd);
        connectionRegistry().release(pending.fd, pending.inode);
    }

    void admitWaiting(Clock::time_point now) {
        for (auto it = waiting.begin(); it != waiting.end();) {
            it->admitted = connectionRegistry().admit(it->fd, it->inode, it->host);
            if (it->admitted == nullptr) {
                ++it;
                continue;
            }
            stopWaiting(it->host);
            Pending pending = std::move(*it);
            it = waiting.erase(it);
            if (pending.since + limits.silentFor <= now) {
                forget(pending);
            } else {
                holdUntilItSpeaks(std::move(pending));
            }
        }
    }

    void stopWaiting(const std::string& host) {
        auto count = waitingOf.find(host);
        if (count != waitingOf.end() && --count->second == 0) {
            waitingOf.erase(count);
        }
        --waitingForRoom;
    }

    struct Silent {
        int fd;
        uint64_t inode;
        Clock::time_point since;
    };

    // The held connection still silent the longest, dropping the entries of
    // those that have spoken or gone since.
    const Silent* longestSilent() {
        while (!silent.empty()) {
            auto found = held.find(silent.front().fd);
            if (found != held.end() && found->second.inode == silent.front().inode) {
                return &silent.front();
            }
            silent.pop_front();
        }
        return nullptr;
    }

    void closeSilent(const Silent& oldest) {
        auto found = held.find(oldest.fd);
        Pending pending = std::move(found->second);
        held.erase(found);
        ::epoll_ctl(events.get(), EPOLL_CTL_DEL, pending.fd, nullptr);
        forget(pending);
    }

    // Makes room by closing the connection that has waited the longest for a
    // request: a silent one held here, or one idle between requests.
    void closeLongestIdle() {
        const Silent* oldest = longestSilent();
        const int64_t idleSince = connectionRegistry().longestIdleSince();
        const int64_t silentSince =
            oldest == nullptr
                ? 0
                : std::chrono::duration_cast<std::chrono::nanoseconds>(
                      oldest->since.time_since_epoch())
                      .count();
        if (oldest != nullptr && (idleSince == 0 || silentSince <= idleSince)) {
            const Silent copy = *oldest;
            silent.pop_front();
            closeSilent(copy);
        } else if (idleSince != 0) {
            connectionRegistry().drainLongestIdle();
        }
    }

    void expire(Clock::time_point now) {
        while (const Silent* oldest = longestSilent()) {
            if (oldest->since + limits.silentFor > now) {
                break;
            }
            const Silent copy = *oldest;
            silent.pop_front();
            closeSilent(copy);
        }
        while (!waiting.empty() && waiting.front().since + limits.waitForRoom <= now) {
            resetConnection(waiting.front().fd);
            stopWaiting(waiting.front().host);
            waiting.pop_front();
        }
        // A host's connections that were busy when one of its next ones
        // came may have gone idle since.
        if (!waiting.empty() && now >= nextDrain) {
            for (const auto& host : waitingOf) {
                connectionRegistry().drainLongestIdle(host.first);
            }
            nextDrain = now + ConnectionRegistry::kIdleLongEnough;
        }
    }

    void closeAll() {
        for (auto& entry : held) {
            forget(entry.second);
        }
        held.clear();
        silent.clear();
        for (Pending& pending : waiting) {
            resetConnection(pending.fd);
        }
        waiting.clear();
        waitingOf.clear();
        waitingForRoom = 0;
        for (Pending& pending : ready) {
            forget(pending);
        }
        ready.clear();
        listeningPaused = false;
        gone = false;
        events.reset(-1);
        connectionRegistry().onRelease(nullptr);
        wake.reset(-1);
    }

    std::atomic<int> listeningSocket{-1};
    GateLimits limits{};
    rlim_t descriptorLimit = 0;
    bool callerWaits = true;

    // The accepting thread's own.
    std::mutex accepting;
    Descriptor events;
    Descriptor wake;
    std::unordered_map<int, Pending> held;  // admitted, silent so far
    std::deque<Silent> silent;              // held, in the order accepted
    std::deque<Pending> waiting;            // for room at their address
    std::unordered_map<std::string, size_t> waitingOf;
    std::atomic<size_t> waitingForRoom{0};
    Clock::time_point nextDrain;  // for the hosts of those waiting
    std::deque<Pending> ready;  // to hand over
    bool listeningPaused = false;
    Clock::time_point listeningResumes;
    bool gone = false;
};

Gate& gate() {
    static Gate instance;
    return instance;
}

int gatedAccept(int listening, sockaddr* address, socklen_t* length, int flags) {
    AcceptFunction accept4 = libraryAccept4();
    if (accept4 == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (!gate().gates(listening)) {
        return accept4(listening, address, length, flags);
    }
    return gate().accept(listening, address, length);
}

}  // namespace

void openConnectionGate(int listeningSocket, GateLimits limits) {
    gate().open(listeningSocket, limits);
}

ConnectionRegistry::Handle takeAdmittedConnection() {
    ConnectionRegistry::Handle taken = std::move(justAdmitted);
    justAdmitted = nullptr;
    return taken;
}

MERGER_INTERPOSED int accept(int fd, sockaddr* address, socklen_t* length) {
    return gatedAccept(fd, address, length, 0);
}

MERGER_INTERPOSED int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    return gatedAccept(fd, address, length, flags);
}
