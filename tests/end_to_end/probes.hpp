#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

// Small tools the end-to-end tests share: time, medians, whether the server
// has closed a socket, and a client that keeps probing the service.

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);
double median(std::vector<double> values);

// What a shell command prints on its standard output (2>&1 for the rest).
std::string runCommand(const std::string& command);

// Whether the server has closed or reset `sock`, without waiting.
bool closedByServer(int sock);

// A client of port 8080 from `source` (a loopback address; 127.0.0.1 when
// empty), reading answers whole.
httplib::Client clientFrom(const std::string& source);

// Normal GETs, one every 20 ms on a new connection, for as long as it lives:
// their latencies, and how many were not exactly `expected`.
class Prober {
public:
    explicit Prober(std::string expected, std::string source = "");
    ~Prober();
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;

    void finish();
    size_t count();
    size_t failed();
    double medianLatency();
    double slowestLatency();

private:
    const std::string expected;
    const std::string source;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<double> latencies;
    size_t failures = 0;
    std::thread thread;
};
