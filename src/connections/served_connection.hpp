#pragma once

#include <chrono>

#include "connections/connection_registry.hpp"
#include "connections/head_scanner.hpp"

// A connection while a worker serves it, on that worker's thread. The
// library's calls on its socket pass through here: each byte received goes
// through the connection's head scanner, and the library's wait for the next
// request, a poll every 10 ms for as long as the keep-alive time, becomes one
// wait that wakes for the request, the end of that time, or a drain. An idle
// connection then costs its worker's memory, no processor time.
class ServedConnection {
public:
    struct Limits {
        HeadScanner::Limits heads;
        std::chrono::seconds keepAlive{5};
    };

    ServedConnection(ConnectionRegistry::Handle connection, Limits limits);
    // Releases the connection, which the library has closed by then.
    ~ServedConnection();
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    // The connection served on the calling thread, if any.
    static ServedConnection* current();

    int fd() const { return connection->fd; }
    bool hasEnded() const { return ended; }
    bool isWaitForNextRequest(int timeout) const;
    int waitForNextRequest(struct pollfd* socket);
    long receive(void* buffer, unsigned long size, int flags);

private:
    void noteHead();

    ConnectionRegistry::Handle connection;
    const Limits limits;
    HeadScanner scanner;
    uint64_t headsEnded = 0;
    bool ended = false;  // the stream ends here for the library
    ServedConnection* outer;
};
