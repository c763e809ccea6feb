#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Every connection the service has taken, from its accept to its close: the
// one table that the gate counts addresses in, the head guard reads and the
// draining of idle connections picks from. A connection is known by its
// descriptor and its socket's inode, since a closed number comes back for the
// next connection before the old one's release may have run.
class ConnectionRegistry {
public:
    using Clock = std::chrono::steady_clock;

    // What the others know of one connection. The times are set by the worker
    // that serves it and read by the guard and the drainer.
    struct Connection {
        int fd = -1;
        uint64_t inode = 0;
        std::string host;
        // Since when its worker has been reading a request head, in
        // nanoseconds of Clock; 0 while no head is being read.
        std::atomic<int64_t> headSince{0};
        // Since when its worker has been waiting for the next request; 0
        // while it is not waiting. Set to 0 only under the registry's lock.
        std::atomic<int64_t> idleSince{0};
        // Cut for its head: what its worker held is handed back once it ends.
        std::atomic<bool> cut{false};
        bool drained = false;  // under the registry's lock
    };
    using Handle = std::shared_ptr<Connection>;

    explicit ConnectionRegistry(size_t perAddress);
    void limitEachAddressTo(size_t connections);

    // Counts the connection for its host, unless that host has its share.
    // A connection still registered under the same number was closed.
    Handle admit(int fd, uint64_t inode, const std::string& host);
    // Its worker has closed it. A later connection on the same number is
    // told apart by its inode and stays counted.
    void release(int fd, uint64_t inode);
    size_t countOf(const std::string& host) const;
    size_t size() const;

    // The worker waits for the next request on `connection` until it leaves
    // that wait; only then may it close the descriptor.
    static void enterIdle(Connection& connection);
    void leaveIdle(Connection& connection);

    // Ends the wait of the connection idle the longest, of `host` or of any
    // host when it is empty: its worker sees the end of the stream and
    // closes it. False when none is idle. Only a connection idle for
    // `kIdleLongEnough` is taken: one that has just been answered may
    // have its next request on the way, which would meet a closed
    // connection.
    static constexpr std::chrono::milliseconds kIdleLongEnough{100};
    bool drainLongestIdle(const std::string& host = {});
    // Since when the longest idle connection that may be drained has waited;
    // 0 when none.
    int64_t longestIdleSince() const;

    // Called, under the registry's lock, for each connection whose worker
    // is reading a head.
    void forEachHeadBeingRead(const std::function<void(Connection&)>& visit) const;
    // Whether a connection cut for its head has been released since the
    // last call.
    bool takeCutGone() { return cutGone.exchange(false); }

    // Called after every release, on the releasing thread.
    void onRelease(std::function<void()> callback);

    static int64_t now();

private:
    struct Host {
        size_t count = 0;
        std::vector<Handle> connections;
    };

    void forget(int fd);
    bool drain(Connection& connection);

    size_t perAddress;
    mutable std::mutex mutex;
    std::unordered_map<int, Handle> byDescriptor;
    std::unordered_map<std::string, Host> byHost;
    std::function<void()> released;
    std::atomic<bool> cutGone{false};
};

// The service's own registry.
ConnectionRegistry& connectionRegistry();
