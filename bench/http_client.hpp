#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// A minimal HTTP/1.1 client for load: one keep-alive connection, GET only,
// reads each answer fully by its Content-Length.
class KeepAliveClient {
public:
    explicit KeepAliveClient(int port);
    ~KeepAliveClient();
    KeepAliveClient(const KeepAliveClient&) = delete;
    KeepAliveClient& operator=(const KeepAliveClient&) = delete;

    // The body size of a 200 answer to GET `target`, or 0 on any failure
    // (the connection is then opened again on the next call).
    // With `firstByte`, when the answer's first byte came.
    size_t get(const std::string& target, const std::string& extraHeaders = "",
               std::chrono::steady_clock::time_point* firstByte = nullptr);

private:
    bool reconnect();
    int port;
    int sock = -1;
    std::string buffer;
};

// One GET on a fresh connection, as curl would do it.
size_t getOnce(int port, const std::string& target, const std::string& extraHeaders = "");

// The same, timed: from before the connection is made to the first byte of
// the answer, and to its last.
struct TimedGet {
    size_t bytes;  // of a 200 answer's body; 0 on any failure
    double firstByteSeconds;
    double wholeSeconds;
};
TimedGet timedGetOnce(int port, const std::string& target);
