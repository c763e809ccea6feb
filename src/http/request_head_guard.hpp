#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <dirent.h>

// Bounds what a connection can cost the service before its request head is
// complete. The HTTP library buffers a request line or header line however
// long it grows, keeps every header line, and resets its read timeout with
// each byte, so one client could hold a worker and any amount of memory.
//
// A watcher thread looks at the service's connected sockets every few
// milliseconds. The kernel counts the bytes each one has received (TCP_INFO);
// the service tells the guard whenever a request head is complete. A
// connection is reset when, since its last complete head, it has sent more
// than `headBytes`, or has been sending for longer than `headTime`. Answers
// sent and idle keep-alive connections are never counted: only bytes received
// after the last complete head are.
class RequestHeadGuard {
public:
    struct Limits {
        uint64_t headBytes = 64 * 1024;
        std::chrono::milliseconds headTime{10000};
        std::chrono::milliseconds period{10};
    };

    explicit RequestHeadGuard(Limits limits);
    ~RequestHeadGuard();
    RequestHeadGuard(const RequestHeadGuard&) = delete;
    RequestHeadGuard& operator=(const RequestHeadGuard&) = delete;

    // Starts watching the connections accepted on local `port`.
    void watch(int port);
    void stop();

    // The two ends of a connection, as the library's Request names them.
    struct Ends {
        std::string remoteAddress;
        int remotePort = -1;
        std::string localAddress;
        int localPort = -1;
        bool operator<(const Ends& other) const {
            return std::tie(remoteAddress, remotePort, localAddress, localPort) <
                   std::tie(other.remoteAddress, other.remotePort, other.localAddress,
                            other.localPort);
        }
        bool operator==(const Ends& other) const { return !(*this < other) && !(other < *this); }
    };

    // A request head on this connection is complete. Called on the worker
    // that serves the connection: before the request is handled, and again
    // once it is answered, which also counts the heads the library answers
    // by itself (a range it cannot parse, a malformed header).
    void noteRequestHead(const Ends& connection);

private:
    using Clock = std::chrono::steady_clock;

    struct HeadsSeen {
        uint64_t count = 0;
        Clock::time_point last;
    };

    struct Connection {
        uint64_t inode = 0;   // tells a reused descriptor from the socket it was
        bool served = false;  // a connection of the service, not another socket
        Ends peer;
        uint64_t headsSeen = 0;
        uint64_t baseline = 0;  // bytes received up to the last complete head
        bool pending = false;   // bytes have come since then
        Clock::time_point pendingSince;
        bool cut = false;
        uint64_t generation = 0;  // the last scan that saw it
    };

    void run();
    void scan();
    template <typename Visit>
    void forEachSocket(Visit visit);
    bool look(int fd, uint64_t inode, Clock::time_point now);
    bool dropClosedConnections();
    void check(int fd, Connection* connection, Clock::time_point now);
    bool identify(int fd, Connection* connection) const;
    uint64_t headsFrom(const Ends& peer);
    void forgetPeersGoneBefore(Clock::time_point moment);
    bool shutDown(int fd, const Connection& connection);

    const Limits limits;
    int port = -1;

    std::mutex mutex;
    std::condition_variable stopping;
    bool running = false;
    std::map<Ends, HeadsSeen> heads;

    // The watcher's own. Its descriptors are opened once, when it starts, so
    // that it can act however short of descriptors the process is: the
    // directory it lists, and a spare number to hold a socket while it is
    // checked, with a placeholder to put back in its place.
    DIR* descriptors = nullptr;
    int spare = -1;
    int placeholder = -1;
    std::map<int, Connection> connections;  // by descriptor
    uint64_t generation = 0;
    Clock::time_point lastForget;
    std::thread watcher;
};
