#include "http/request_head_guard.hpp"
#include "http/socket_address.hpp"
#include "io/memory_policy.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long the head count of a peer is kept after its connection was last
// seen: a head may be noted before the watcher first sees its connection.
constexpr std::chrono::seconds kForgetPeersAfter{2};

// Both ends of a connected socket, written as the library writes them.
bool endsOf(int fd, RequestHeadGuard::Ends* ends) {
    sockaddr_storage remote{}, local{};
    socklen_t remoteLength = sizeof(remote), localLength = sizeof(local);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        return false;
    }
    std::optional<HostAndPort> remoteEnd = hostAndPortOf(remote);
    std::optional<HostAndPort> localEnd = hostAndPortOf(local);
    if (!remoteEnd || !localEnd) {
        return false;
    }
    *ends = {std::move(remoteEnd->host), remoteEnd->port, std::move(localEnd->host),
             localEnd->port};
    return true;
}

bool bytesReceived(int fd, uint64_t* bytes) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        return false;
    }
    *bytes = info.tcpi_bytes_received;
    return true;
}

}  // namespace

RequestHeadGuard::RequestHeadGuard(Limits limits) : limits(limits) {}

RequestHeadGuard::~RequestHeadGuard() { stop(); }

void RequestHeadGuard::watch(int localPort) {
    std::lock_guard<std::mutex> lock(mutex);
    if (running) {
        return;
    }
    descriptors = ::opendir("/proc/self/fd");
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    port = localPort;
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
    if (descriptors != nullptr) {
        ::closedir(descriptors);
        descriptors = nullptr;
    }
    for (int* fd : {&spare, &placeholder}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void RequestHeadGuard::noteRequestHead(const Ends& connection) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) {
        return;
    }
    HeadsSeen& seen = heads[connection];
    ++seen.count;
    seen.last = Clock::now();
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

// One look at every connection of the service. Whatever the workers of cut
// connections buffered (a flood of header lines is many small blocks) is free
// once those connections are gone: it is handed back to the system instead of
// being left spread over the arenas.
void RequestHeadGuard::scan() {
    const Clock::time_point now = Clock::now();
    ++generation;
    bool cutOneGone = false;
    forEachSocket([&](int fd, uint64_t inode) { cutOneGone |= look(fd, inode, now); });
    cutOneGone |= dropClosedConnections();
    if (cutOneGone) {
        returnFreeMemory();
    }
    if (now - lastForget > kForgetPeersAfter) {
        lastForget = now;
        forgetPeersGoneBefore(now - kForgetPeersAfter);
    }
}

template <typename Visit>
void RequestHeadGuard::forEachSocket(Visit visit) {
    DIR* directory = descriptors;
    if (directory == nullptr) {
        return;
    }
    ::rewinddir(directory);
    while (dirent* entry = ::readdir(directory)) {
        char* end = nullptr;
        long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == ::dirfd(directory)) {
            continue;
        }
        int fd = static_cast<int>(number);
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) {
            visit(fd, static_cast<uint64_t>(info.st_ino));
        }
    }
}

// A descriptor is known by its number and its socket's inode, so one that was
// closed and reused for another connection starts afresh. True when that
// replaced a connection the guard had cut.
bool RequestHeadGuard::look(int fd, uint64_t inode, Clock::time_point now) {
    Connection& connection = connections[fd];
    bool replacedACut = false;
    if (connection.generation == 0 || connection.inode != inode) {
        replacedACut = connection.cut;
        connection = Connection{};
        connection.inode = inode;
        connection.served = identify(fd, &connection);
    }
    connection.generation = generation;
    if (connection.served && !connection.cut) {
        check(fd, &connection, now);
    }
    return replacedACut;
}

// Forgets the connections this scan did not see; true when one was cut.
bool RequestHeadGuard::dropClosedConnections() {
    bool droppedACut = false;
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->second.generation == generation) {
            ++it;
            continue;
        }
        droppedACut = droppedACut || it->second.cut;
        it = connections.erase(it);
    }
    return droppedACut;
}

void RequestHeadGuard::check(int fd, Connection* connection, Clock::time_point now) {
    uint64_t received = 0;
    if (!bytesReceived(fd, &received)) {
        return;
    }
    uint64_t count = headsFrom(connection->peer);
    if (count != connection->headsSeen) {
        connection->headsSeen = count;
        connection->baseline = received;
        connection->pending = false;
    }
    if (received > connection->baseline && !connection->pending) {
        connection->pending = true;
        connection->pendingSince = now;
    }
    bool overBudget = received - connection->baseline > limits.headBytes;
    bool overTime = connection->pending && now - connection->pendingSince > limits.headTime;
    if ((overBudget || overTime) && shutDown(fd, *connection)) {
        connection->cut = true;
    }
}

bool RequestHeadGuard::identify(int fd, Connection* connection) const {
    int listening = 0;
    socklen_t length = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening) {
        return false;
    }
    return endsOf(fd, &connection->peer) && connection->peer.localPort == port;
}

uint64_t RequestHeadGuard::headsFrom(const Ends& peer) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = heads.find(peer);
    return found == heads.end() ? 0 : found->second.count;
}

void RequestHeadGuard::forgetPeersGoneBefore(Clock::time_point moment) {
    std::set<Ends> alive;
    for (const auto& entry : connections) {
        if (entry.second.served) {
            alive.insert(entry.second.peer);
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = heads.begin(); it != heads.end();) {
        if (it->second.last < moment && alive.count(it->first) == 0) {
            it = heads.erase(it);
        } else {
            ++it;
        }
    }
}

// The library may have closed `fd` since the scan and the number may already
// belong to another connection. The spare number holds the socket it refers
// to while that is checked, so the shutdown reaches this connection or none;
// duplicating onto a number the guard owns needs no free descriptor.
bool RequestHeadGuard::shutDown(int fd, const Connection& connection) {
    if (spare < 0 || placeholder < 0 || ::dup3(fd, spare, O_CLOEXEC) < 0) {
        return false;
    }
    struct stat info {};
    Ends peer;
    bool same = ::fstat(spare, &info) == 0 && info.st_ino == connection.inode &&
                endsOf(spare, &peer) && peer == connection.peer;
    if (same) {
        // The worker then reads the end of the stream and closes; with no
        // linger that close resets the connection, so the client learns at
        // once, instead of pushing into a window that never opens again.
        linger abort{1, 0};
        ::setsockopt(spare, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        ::shutdown(spare, SHUT_RDWR);
    }
    // Lets go of the socket, so that the worker's close is its last.
    ::dup3(placeholder, spare, O_CLOEXEC);
    return same;
}
