#include "http/connection_gate.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/socket_address.hpp"
#include "io/console.hpp"

namespace {

// While too few descriptors are free, accepting pauses this long each time.
constexpr std::chrono::milliseconds kPauseWhileFull{1};
// A shortage of the system's own (descriptors, socket buffers, memory) lasts
// longer than one connection: accepting pauses this long before it tries
// again, instead of spinning on the same error.
constexpr std::chrono::milliseconds kPauseOnShortage{50};
constexpr std::chrono::seconds kShortageReportEvery{1};

using AcceptFunction = int (*)(int, sockaddr*, socklen_t*, int);

AcceptFunction libraryAccept4() {
    static const auto real = reinterpret_cast<AcceptFunction>(::dlsym(RTLD_NEXT, "accept4"));
    return real;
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

class Gate {
public:
    void open(int listening, GateLimits gateLimits) {
        std::lock_guard<std::mutex> lock(mutex);
        limits = gateLimits;
        rlimit descriptors{};
        ::getrlimit(RLIMIT_NOFILE, &descriptors);
        descriptorLimit = descriptors.rlim_cur;
        listeningSocket.store(listening);
    }

    bool gates(int fd) const { return fd >= 0 && fd == listeningSocket.load(); }

    // Whether a descriptor is free below the limit less the reserve. The
    // kernel always hands out the lowest free number, so a duplicate's
    // number says how full the table is.
    bool roomForAConnection(int listening) const {
        // Closed at once, and nothing in this process forks, so the missing
        // close-on-exec flag never matters.
        int probe = ::dup(listening);
        if (probe < 0) {
            return false;
        }
        ::close(probe);
        return static_cast<rlim_t>(probe) + static_cast<rlim_t>(limits.reservedDescriptors) <
               descriptorLimit;
    }

    // Counts `fd` for its peer's address, unless that address has enough.
    bool admit(int fd, const sockaddr_storage& peer, uint64_t inode) {
        const std::string host = hostOf(peer);
        std::lock_guard<std::mutex> lock(mutex);
        forget(fd);
        size_t& count = perHost[host];
        if (count >= limits.perAddress) {
            return false;
        }
        ++count;
        admitted[fd] = {host, inode};
        return true;
    }

    // The connection's worker has closed it. The number may already belong
    // to a newer connection, which the inode tells apart.
    void release(int fd, uint64_t inode) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = admitted.find(fd);
        if (found != admitted.end() && found->second.inode == inode) {
            forget(fd);
        }
    }

private:
    struct Admitted {
        std::string host;
        uint64_t inode;
    };

    void forget(int fd) {
        auto found = admitted.find(fd);
        if (found == admitted.end()) {
            return;
        }
        if (--perHost[found->second.host] == 0) {
            perHost.erase(found->second.host);
        }
        admitted.erase(found);
    }

    std::atomic<int> listeningSocket{-1};
    GateLimits limits{};
    rlim_t descriptorLimit = 0;
    std::mutex mutex;
    std::unordered_map<int, Admitted> admitted;
    std::unordered_map<std::string, size_t> perHost;
};

Gate& gate() {
    static Gate instance;
    return instance;
}

// The library enqueues each connection on the thread that accepted it, right
// after accept returns.
thread_local AdmittedConnection justAdmitted;

// The library's listening loop closes the listening socket, and so ends the
// service, on any accept error but EMFILE and EINTR. Linux hands a pending
// connection's own network error to accept (accept(2)), and a loaded machine
// runs short of descriptors, buffers or memory for a while: neither is the
// listening socket's end, so both come back as EINTR, on which the loop
// simply waits for the next connection.
enum class AcceptError { ListeningSocketGone, Shortage, ThisConnection };

AcceptError classify(int error) {
    switch (error) {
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
    static std::chrono::steady_clock::time_point lastReport;
    static bool reported = false;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (reported && now - lastReport < kShortageReportEvery) {
            return;
        }
        reported = true;
        lastReport = now;
    }
    printError(std::string("cannot accept connections for now: ") + std::strerror(error) +
               "; accepting again shortly");
}

// Returns -1 with errno set for the library's listening loop.
int afterFailedAccept() {
    const int error = errno;
    switch (classify(error)) {
        case AcceptError::ListeningSocketGone:
            break;
        case AcceptError::Shortage:
            reportShortage(error);
            std::this_thread::sleep_for(kPauseOnShortage);
            errno = EINTR;
            break;
        case AcceptError::ThisConnection:
            errno = EINTR;
            break;
    }
    return -1;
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
    // The library tries again after EMFILE, at once or nearly (the versions
    // differ): the wait for a closed connection is paced here.
    if (!gate().roomForAConnection(listening)) {
        std::this_thread::sleep_for(kPauseWhileFull);
        errno = EMFILE;
        return -1;
    }
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        int fd = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength, flags);
        if (fd < 0) {
            return afterFailedAccept();
        }
        const uint64_t inode = inodeOf(fd);
        if (!gate().admit(fd, peer, inode)) {
            // Reset, not closed: the refusal leaves no TIME_WAIT behind, so a
            // host that keeps trying costs the kernel nothing that lasts.
            linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            ::close(fd);
            continue;
        }
        justAdmitted = {fd, inode};
        if (address != nullptr && length != nullptr) {
            std::memcpy(address, &peer, std::min<size_t>(*length, peerLength));
            *length = peerLength;
        }
        return fd;
    }
}

}  // namespace

void openConnectionGate(int listeningSocket, GateLimits limits) {
    gate().open(listeningSocket, limits);
}

AdmittedConnection takeAdmittedConnection() {
    AdmittedConnection taken = justAdmitted;
    justAdmitted = {};
    return taken;
}

void releaseConnection(const AdmittedConnection& connection) {
    if (connection.fd >= 0) {
        gate().release(connection.fd, connection.inode);
    }
}

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
    return gatedAccept(fd, address, length, 0);
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    return gatedAccept(fd, address, length, flags);
}
