/*
 * Prints what merging costs in memory, seen from two sides. For the record of line origins it
 * merges in this process and asks the allocator before and after freeing the record. For the
 * service it sends GETs to port 8080 and reads the server's resident size, peak, threads and
 * descriptors from outside. The pauses matter as much as the requests: they let memory from
 * earlier work go back before a baseline is read, so shortening them would shift the figures.
 */
#include "reports.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <malloc.h>

#include "bench_setup.hpp"
#include "http_client.hpp"
#include "merge/line_origins.hpp"
#include "merge/merge.hpp"

namespace fs = std::filesystem;

namespace {

// What a merge's record holds in memory beside its text, as the allocator
// counts it.
size_t allocatedBytes() {
    // Large blocks are mapped on their own and counted in hblkhd, not in uordblks, so both are
    // needed to see a big text or record.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Counts the entries of the process's fd folder in /proc. Errors do not throw: a folder that
// cannot be opened gives 0, and a failure on the way ends the count early.
size_t descriptorsOf(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace

void reportRecordMemory() {
    std::printf("\nMemory a merge's record of line origins holds beside its text:\n");
    for (const char* name : {"typical", "large", "wide", "deep"}) {
        const Tree& tree = setup.trees.at(name);
        fs::current_path(tree.root);
        // The record lives on the heap so that it can be freed alone, while the text stays alive
        // through both readings. If the allocator reports 10,300,000 bytes with it and 10,000,000
        // without, the record held 300,000.
        auto origins = std::make_unique<LineOrigins>();
        const MergedText text = mergedTextOf(tree.entry, origins.get());
        const size_t withText = allocatedBytes();
        origins.reset();
        const size_t textAlone = allocatedBytes();
        // The working directory belongs to the whole process, so it is put back before the next
        // tree.
        fs::current_path(setup.base);
        const double record = static_cast<double>(withText - textAlone);
        std::printf("  %-8s text %.1f MB, record %.1f KB = %.2f %% of the text   (target <= 3 %%)\n",
                    name, text.size() / 1048576.0, record / 1024.0,
                    100.0 * record / static_cast<double>(text.size()));
    }
}

void reportMemory(const MergerProcess& server) {
    std::printf("\nPeak resident size of the server during one GET /code of a changed tree:\n");
    for (const char* name : {"large", "wide"}) {
        const Tree& tree = setup.trees.at(name);
        serveTree(tree);
        // This first GET has the server merge the tree once; the edit after it makes the measured
        // GET merge again rather than meet an unchanged tree.
        getOnce(8080, "/code");
        editOneByte(tree);
        // What the last merge left free goes back once the service is idle.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        // The reset comes after the pause, so the peak starts from the settled size and not from
        // the first merge.
        server.resetPeakResident();
        size_t merged = getOnce(8080, "/code");
        long peak = server.statusKilobytes("VmHWM");
        double mergedKb = static_cast<double>(merged) / 1024.0;
        // Both sides are in kilobytes, and the peak is the whole resident size, not just its
        // growth: 12288 KB for a text of 10240 KB gives 1.20.
        std::printf("  %-6s text %.1f MB, peak %.1f MB = %.2f x the text   (target <= 1.3)\n", name,
                    mergedKb / 1024.0, peak / 1024.0, static_cast<double>(peak) / mergedKb);
    }

    const Tree& tree = setup.trees.at("large");
    serveTree(tree);
    size_t merged = 0;
    std::vector<long> resident;
    // No edits here: the same unchanged tree is fetched 40 times, so growth from one request to
    // the next would show as memory being kept.
    for (int i = 0; i < 40; ++i) {
        merged = getOnce(8080, "/code");
        resident.push_back(server.residentKilobytes());
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const long idle = server.residentKilobytes();
    double mergedKb = static_cast<double>(merged) / 1024.0;
    std::printf("\nMemory, 40 sequential GET /code of the large tree (merged text %.1f MB):\n",
                mergedKb / 1024.0);
    std::printf(
        "  resident after request 1, 10, 20, 40:  %.1f, %.1f, %.1f, %.1f MB; 6 s later %.1f "
        "MB\n",
        resident[0] / 1024.0, resident[9] / 1024.0, resident[19] / 1024.0, resident[39] / 1024.0,
        idle / 1024.0);
}

// What the service holds beyond its idle size: at its peak over 10 GETs of
// the large tree, each after an edit, against the text; and 8 s after a load
// of 16 clients on a 200-file tree being edited, against idle.
void reportMemoryAboveIdle(const MergerProcess& server) {
    const Tree& small = setup.trees.at("typical");
    serveTree(small);
    getOnce(8080, "/code");
    // Past the idle trim and the readers' idle life.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    // The baseline for both halves of this report, taken on the typical tree.
    const long idle = server.residentKilobytes();
    const long idleThreads = server.statusKilobytes("Threads");
    const size_t idleDescriptors = descriptorsOf(server.pid());

    const Tree& large = setup.trees.at("large");
    serveTree(large);
    getOnce(8080, "/code");
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const long before = server.residentKilobytes();
    server.resetPeakResident();
    size_t text = 0;
    for (int i = 0; i < 10; ++i) {
        editOneByte(large);
        text = getOnce(8080, "/code");
    }
    const long peak = server.statusKilobytes("VmHWM");
    const double textKb = static_cast<double>(text) / 1024.0;
    // The peak is set against the idle size on the typical tree, so whatever the server keeps for
    // the large tree counts too. With 10 MB idle, a peak of 110 MB and a text of 100 MB, the ratio
    // is 1.00.
    std::printf(
        "\nMemory above idle (%.1f MB idle, on the typical tree):\n"
        "  10 GET /code of the large tree, each after an edit: peak %.1f MB = %.2f x the text "
        "of %.1f MB above idle   (target <= 1.05)\n",
        idle / 1024.0, peak / 1024.0, static_cast<double>(peak - idle) / textKb, textKb / 1024.0);
    std::printf("  (resident before them, the large tree merged once and idle 8 s: %.1f MB)\n",
                before / 1024.0);

    // Being static, the tree is written on the first call only and reused by later ones.
    static const Tree busy = writeNestedTree(setup.base / "two-hundred", 200, 2 * 1000 * 1000);
    serveTree(busy);
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            KeepAliveClient client(8080);
            while (!stop) {
                // The comparison yields 1 for an answer with a body and 0 for a failure, so only
                // good answers are added.
                answers += client.get("/code") > 0;
            }
        });
    }
    std::thread editor([&] {
        while (!stop) {
            editOneByte(busy);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(20));
    // Read before stop is set, while the clients and the editor are still at work.
    const long loaded = server.residentKilobytes();
    stop = true;
    editor.join();
    for (auto& client : clients) {
        client.join();
    }
    // Back to the tree of the idle reading, once all threads are joined; otherwise the difference
    // would include what another tree makes the server hold.
    serveTree(small);
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const long after = server.residentKilobytes();
    std::printf(
        "  16 clients for 20 s on a 200-file tree edited every 20 ms (%ld answers): %.1f MB "
        "under load, %.1f MB 8 s after = %+.1f MB from idle   (target within 4 MB)\n"
        "  threads %ld idle, %ld after; descriptors %zu idle, %zu after\n",
        answers.load(), loaded / 1024.0, after / 1024.0, (after - idle) / 1024.0, idleThreads,
        server.statusKilobytes("Threads"), idleDescriptors, descriptorsOf(server.pid()));
}
