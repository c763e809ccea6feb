/*
 * Measures the merger under load over loopback and prints its figures beside those of reference
 * servers. Both reports serve the typical tree, fetch it once from port 8080 to learn the answer's
 * size, and start a reference server with that size. Merger and references are then measured in
 * alternating rounds, and the middle round is printed. The merger must already be answering on
 * port 8080; if a reference server does not start, the report ends without its figures.
 */
#include "reports.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_setup.hpp"
#include "http_client.hpp"

namespace fs = std::filesystem;

namespace {

// keepAliveFigures fills this by position, so the order of the fields must match its return
// statement.
struct KeepAliveFigures {
    double median, p90;  // round trips, seconds
    double cpu;          // the server's processor time per request, seconds
};

// Round trips of keep-alive GETs on loopback, and the processor time the
// server spent on each: the request's cost to the server, sending included.
KeepAliveFigures keepAliveFigures(const MergerProcess& server, int port, int requests) {
    KeepAliveClient client(port);
    // One request goes ahead of both clocks, so that connecting and the first answer after a
    // switch of trees stay out of the figures.
    client.get("/code");
    std::vector<double> times;
    const double cpuBefore = server.cpuSeconds();
    for (int i = 0; i < requests; ++i) {
        auto start = std::chrono::steady_clock::now();
        client.get("/code");
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double cpu = (server.cpuSeconds() - cpuBefore) / requests;
    std::sort(times.begin(), times.end());
    // With 1000 requests these are the sorted entries 500 and 900. At least one request is needed,
    // both for the division above and for these indexes.
    return {times[times.size() / 2], times[times.size() * 9 / 10], cpu};
}

// Every client thread holds its own connection and sends its next request as soon as the last is
// answered, so the number of clients is also the number of requests in flight.
double requestsPerSecond(int port, double seconds, int clients) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // The threads use done, stop and port by reference, which is sound only because they are
        // joined before this function returns.
        threads.emplace_back([&] {
            KeepAliveClient client(port);
            while (!stop) {
                // A failed request returns 0 and is not counted, so errors lower the rate instead
                // of raising it.
                if (client.get("/code") > 0) {
                    ++done;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The flag is read only between requests, so a request already under way is still finished
    // before its thread ends.
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    return static_cast<double>(done) / seconds;
}

}  // namespace

void reportKeepAliveLatency(const MergerProcess& server, const std::string& referenceBinary) {
    const Tree& tree = setup.trees.at("typical");
    serveTree(tree);
    const size_t size = getOnce(8080, "/code");
    auto reference = startReference(referenceBinary, kReferencePort, size);
    // The floor: the same files opened, stat-ed, read and closed, as the
    // merge does, and a text of the same size sent, with nothing else.
    auto rereading = startReference(referenceBinary, kRereadingPort, size, "reread",
                                    [&] {
                                        // The lambda is called on the spot to build the list:
                                        // first the folder, reached through the served link, then
                                        // the files in the order a merge reads them.
                                        std::vector<std::string> folderAndFiles{
                                            (setup.servingDirectory / "t").string()};
                                        folderAndFiles.insert(folderAndFiles.end(),
                                                              tree.readOrder.begin(),
                                                              tree.readOrder.end());
                                        return folderAndFiles;
                                    }());
    if (!reference || !rereading) {
        return;
    }
    // Rounds taken in turns, so all servers see the same machine; nine of
    // them, since a shared machine's speed can drift by a third within seconds.
    std::vector<KeepAliveFigures> merger, fixed, floor;
    for (int round = 0; round < 9; ++round) {
        merger.push_back(keepAliveFigures(server, 8080, 1000));
        fixed.push_back(keepAliveFigures(*reference, kReferencePort, 1000));
        floor.push_back(keepAliveFigures(*rereading, kRereadingPort, 1000));
    }
    // Sorts a copy of the rounds by one field and turns its middle value from seconds into
    // milliseconds: 0.0004 becomes 0.4. Each field is sorted on its own, so the printed processor
    // time and round trip may come from different rounds, and the printed p90 is the median of
    // nine p90s.
    auto middle = [](std::vector<KeepAliveFigures> figures, double KeepAliveFigures::*field) {
        std::sort(figures.begin(), figures.end(),
                  [field](const auto& a, const auto& b) { return a.*field < b.*field; });
        return figures[figures.size() / 2].*field * 1000;
    };
    std::printf(
        "\nTypical tree, unchanged, one keep-alive client, medians of 9 x 1000 requests:\n"
        "  merger: server time %.3f ms per request (processor, sending included)   (target <= "
        "0.5 ms)\n"
        "          round trip median %.3f ms, p90 %.3f ms\n"
        "  fixed string of the same size: server time %.3f ms, round trip median %.3f ms\n"
        "  floor, the same %zu files read again and a text of that size sent: server time %.3f "
        "ms, round trip median %.3f ms\n"
        "  merger : floor, server time %.2f\n",
        middle(merger, &KeepAliveFigures::cpu), middle(merger, &KeepAliveFigures::median),
        middle(merger, &KeepAliveFigures::p90), middle(fixed, &KeepAliveFigures::cpu),
        middle(fixed, &KeepAliveFigures::median), tree.readOrder.size(),
        middle(floor, &KeepAliveFigures::cpu), middle(floor, &KeepAliveFigures::median),
        middle(merger, &KeepAliveFigures::cpu) / middle(floor, &KeepAliveFigures::cpu));
}

void reportThroughput(const std::string& referenceBinary) {
    const Tree& tree = setup.trees.at("typical");
    serveTree(tree);
    size_t size = getOnce(8080, "/code");
    auto reference = startReference(referenceBinary, kReferencePort, size);
    if (!reference) {
        return;
    }
    std::printf(
        "\nThroughput, typical tree (%zu bytes), 8 keep-alive clients, medians of 3 x 2 s:\n",
        size);
    std::vector<double> merger, fixed;
    for (int round = 0; round < 3; ++round) {
        merger.push_back(requestsPerSecond(8080, 2, 8));
        fixed.push_back(requestsPerSecond(kReferencePort, 2, 8));
    }
    // Three rounds were taken, so after sorting, index 1 is the median. Each list is sorted alone,
    // and the ratio is therefore one of medians, not the median of per-round ratios.
    std::sort(merger.begin(), merger.end());
    std::sort(fixed.begin(), fixed.end());
    std::printf("  merger %.0f req/s, fixed string %.0f req/s: ratio %.2f   (target >= 0.4)\n",
                merger[1], fixed[1], merger[1] / fixed[1]);
}
