#include "probes.hpp"

#include <cstdio>

#include <algorithm>

#include <poll.h>
#include <sys/socket.h>

#include "merger_process.hpp"

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the middle two: 1, 2, 3, 4 gives 3.
    return values.empty() ? 0 : values[values.size() / 2];
}

bool closedByServer(int sock) {
    pollfd waiting{sock, POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0) {
        return false;
    }
    char byte;
    // A waiting byte is consumed, so a caller that needs the answer must not ask here.
    return ::recv(sock, &byte, 1, MSG_DONTWAIT) <= 0;
}

httplib::Client clientFrom(const std::string& source) {
    httplib::Client client("127.0.0.1", 8080);
    client.set_decompress(false);
    client.set_read_timeout(60, 0);
    if (!source.empty()) {
        // Captured by copy, since the callback runs when the client connects, after this function
        // has returned.
        client.set_socket_options([source](int sock) { bindToSource(sock, source); });
    }
    return client;
}

Prober::Prober(std::string expected, std::string source)
    : expected(std::move(expected)), source(std::move(source)) {
    thread = std::thread([this] {
        while (!stop) {
            auto start = Clock::now();
            auto client = clientFrom(this->source);
            client.set_read_timeout(20, 0);
            auto res = client.Get("/code");
            std::lock_guard<std::mutex> lock(mutex);
            latencies.push_back(secondsSince(start));
            failures += res && res->status == 200 && res->body == this->expected ? 0 : 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

Prober::~Prober() { finish(); }

void Prober::finish() {
    stop = true;
    // The loop tests stop between requests, so join waits for the one under way; joinable lets the
    // destructor call finish again.
    if (thread.joinable()) {
        thread.join();
    }
}

size_t Prober::count() {
    std::lock_guard<std::mutex> lock(mutex);
    return latencies.size();
}

size_t Prober::failed() {
    std::lock_guard<std::mutex> lock(mutex);
    return failures;
}

double Prober::medianLatency() {
    std::lock_guard<std::mutex> lock(mutex);
    return median(latencies);
}

double Prober::slowestLatency() {
    std::lock_guard<std::mutex> lock(mutex);
    return latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
}

std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, n);
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return output;
}
