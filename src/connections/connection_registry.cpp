/*
 * Indexes each admitted connection twice under one mutex, by descriptor and by host, and keeps the
 * two in step: admit fills both, forget empties both. Workers mark their waits through enterIdle
 * and leaveIdle, and the drain methods compare those times to pick a victim. Draining only shuts
 * the socket down; the entry stays counted until release, or until admit meets the same descriptor
 * number again.
 */
#include "connections/connection_registry.hpp"

#include <algorithm>

#include <sys/socket.h>

ConnectionRegistry::ConnectionRegistry(size_t perAddress) : perAddress(perAddress) {}

void ConnectionRegistry::limitEachAddressTo(size_t connections) {
    std::lock_guard<std::mutex> lock(mutex);
    // Lowering the limit closes nothing: a host already above it is just refused until its count
    // falls below.
    perAddress = connections;
}

int64_t ConnectionRegistry::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Clock::now().time_since_epoch())
        .count();
}

ConnectionRegistry::Handle ConnectionRegistry::admit(int fd, uint64_t inode,
                                                     const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex);
    // Must come before the count is read and before the reference into byHost is taken, since
    // forget can lower that count or erase that host. With a limit of 64, a host at 64 whose old
    // entry had this number drops to 63 and is admitted.
    forget(fd);
    Host& counted = byHost[host];
    if (counted.count >= perAddress) {
        // The lookup above created the entry, so with a limit of 0 each refused host would leave
        // an empty one behind.
        if (counted.count == 0) {
            byHost.erase(host);
        }
        return nullptr;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->inode = inode;
    connection->host = host;
    ++counted.count;
    counted.connections.push_back(connection);
    byDescriptor[fd] = connection;
    return connection;
}

void ConnectionRegistry::release(int fd, uint64_t inode) {
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = byDescriptor.find(fd);
        if (found != byDescriptor.end() && found->second->inode == inode) {
            // Read before forget, which invalidates the iterator.
            if (found->second->cut.load()) {
                cutGone.store(true);
            }
            forget(fd);
        }
        // Copied under the lock but called after it, so the callback may use the registry without
        // deadlock. It runs even when no entry matched.
        callback = released;
    }
    if (callback) {
        callback();
    }
}

void ConnectionRegistry::forget(int fd) {
    auto found = byDescriptor.find(fd);
    if (found == byDescriptor.end()) {
        return;
    }
    // This copy keeps the connection alive once the table drops its own handle; the host lookup
    // and the removal below still need it.
    const Handle connection = found->second;
    byDescriptor.erase(found);
    auto host = byHost.find(connection->host);
    if (host == byHost.end()) {
        return;
    }
    auto& list = host->second.connections;
    list.erase(std::remove(list.begin(), list.end(), connection), list.end());
    if (--host->second.count == 0) {
        byHost.erase(host);
    }
}

size_t ConnectionRegistry::countOf(const std::string& host) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = byHost.find(host);
    return found == byHost.end() ? 0 : found->second.count;
}

size_t ConnectionRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return byDescriptor.size();
}

void ConnectionRegistry::enterIdle(Connection& connection) {
    connection.idleSince.store(now());
}

void ConnectionRegistry::leaveIdle(Connection& connection) {
    // Waits out a drain in progress, so shutdown cannot hit a number the worker has since closed.
    std::lock_guard<std::mutex> lock(mutex);
    connection.idleSince.store(0);
}

// Under the lock, a connection still idle is one whose worker is inside its
// wait, so its descriptor is open and its own.
bool ConnectionRegistry::drain(Connection& connection) {
    if (connection.drained || connection.idleSince.load() == 0) {
        return false;
    }
    // Set once, so later searches pass over this connection and pick another.
    connection.drained = true;
    ::shutdown(connection.fd, SHUT_RDWR);
    return true;
}

namespace {

// At 5,000 ms on the clock the bound is 4,900 ms: idle since 4,850 qualifies, since 4,950 does
// not.
int64_t idleLongEnoughBefore() {
    return ConnectionRegistry::now() -
           std::chrono::duration_cast<std::chrono::nanoseconds>(
               ConnectionRegistry::kIdleLongEnough)
               .count();
}

}  // namespace

bool ConnectionRegistry::drainLongestIdle(const std::string& host) {
    const int64_t before = idleLongEnoughBefore();
    std::lock_guard<std::mutex> lock(mutex);
    Connection* longest = nullptr;
    auto consider = [&](const Handle& candidate) {
        const int64_t since = candidate->idleSince.load();
        if (since != 0 && since <= before && !candidate->drained &&
            (longest == nullptr || since < longest->idleSince.load())) {
            longest = candidate.get();
        }
    };
    if (host.empty()) {
        for (const auto& entry : byDescriptor) {
            consider(entry.second);
        }
    } else if (auto found = byHost.find(host); found != byHost.end()) {
        for (const Handle& candidate : found->second.connections) {
            consider(candidate);
        }
    }
    return longest != nullptr && drain(*longest);
}

int64_t ConnectionRegistry::longestIdleSince() const {
    const int64_t before = idleLongEnoughBefore();
    std::lock_guard<std::mutex> lock(mutex);
    int64_t longest = 0;
    for (const auto& entry : byDescriptor) {
        const int64_t since = entry.second->idleSince.load();
        if (since != 0 && since <= before && !entry.second->drained &&
            (longest == 0 || since < longest)) {
            longest = since;
        }
    }
    return longest;
}

void ConnectionRegistry::forEachHeadBeingRead(
    const std::function<void(Connection&)>& visit) const {
    // Held through the visits, so visit must not call a method that takes this lock.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : byDescriptor) {
        if (entry.second->headSince.load() != 0) {
            visit(*entry.second);
        }
    }
}

void ConnectionRegistry::onRelease(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    released = std::move(callback);
}

ConnectionRegistry& connectionRegistry() {
    // A limit of 0 refuses every connection until limitEachAddressTo raises it.
    static ConnectionRegistry registry(0);
    return registry;
}
