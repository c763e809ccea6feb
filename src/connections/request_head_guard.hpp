#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "io/descriptor.hpp"

// Bounds how long a request head may take. The HTTP library resets its read
// timeout with each byte, so a client sending a head a byte at a time could
// hold a worker for ever. The head scanner of each connection stamps when its
// worker read a head's first byte (the time a connection waits for a worker
// is not counted); a watcher thread resets every connection whose head is
// still not complete `headTime` later. Answers sent and idle keep-alive
// connections are never counted. It also hands back to the system what the
// workers of cut connections buffered, once they are gone.
class RequestHeadGuard {
public:
    struct Limits {
        std::chrono::milliseconds headTime{10000};
        std::chrono::milliseconds period{10};
    };

    explicit RequestHeadGuard(Limits limits);
    ~RequestHeadGuard();
    RequestHeadGuard(const RequestHeadGuard&) = delete;
    RequestHeadGuard& operator=(const RequestHeadGuard&) = delete;

    // Starts watching the service's connections.
    void watch();
    void stop();

private:
    void run();
    void scan();
    bool shutDown(int fd, uint64_t inode);

    const Limits limits;
    std::mutex mutex;
    std::condition_variable stopping;
    bool running = false;
    // The watcher's own, opened once when it starts, so that it can act
    // however short of descriptors the process is: a spare number to hold a
    // socket while it is checked, and a placeholder to put back in its place.
    Descriptor spare;
    Descriptor placeholder;
    std::thread watcher;
};
