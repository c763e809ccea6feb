// Merge and HTTP figures for generated trees, each shown as a ratio to the
// floor: `cat` of the same files, in the order the merge reads them, into one
// file. Runs are repeated and interleaved at random; medians are reported.
//
//   merger_bench [--bench_dir=DIR] [--report=NAME] [--merger=PATH] [Google Benchmark flags]
// --report runs only that report of those after the benchmarks: static,
// record, memory, idle-memory, page, keep-alive or throughput. --merger serves with
// another build of the merger, to set two builds' figures side by side.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "headless_browser.hpp"
#include "http_client.hpp"
#include "io/usable_cores.hpp"
#include "io/utf8.hpp"
#include "merge/line_origins.hpp"
#include "merge/merge.hpp"
#include "merger_process.hpp"
#include "trees.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kReferencePort = 8081;
// Longer than the service stays idle before it hands its memory back and
// its helper threads end (3 s and 2 s), with time for the kernel to take
// that memory back too.
constexpr std::chrono::seconds kIdleBeforeGet{5};
// Past the prepared servers' ports, kReferencePort + 1 and + 2.
constexpr int kRereadingPort = kReferencePort + 3;

struct Setup {
    fs::path base;
    std::map<std::string, Tree> trees;
    fs::path servingDirectory;  // the merger runs here, on "t/main.c"
    std::map<std::string, int> preparedPorts;  // reference servers of each text's size
};

Setup setup;

void runCat(const Tree& tree) {
    std::vector<std::string> arguments{"cat"};
    for (const auto& file : tree.readOrder) {
        arguments.push_back((tree.root / file).string());
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (setup.base / "floor.out").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) {
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Points the running merger at `tree`: its entry is t/main.c, and t is a
// symbolic link swapped atomically into place.
void serveTree(const Tree& tree) {
    fs::path link = setup.servingDirectory / "t";
    fs::path fresh = setup.servingDirectory / "t.new";
    fs::remove(fresh);
    fs::create_directory_symlink(tree.root, fresh);
    fs::rename(fresh, link);
}

// Edits one byte of the last file the merge reads, in place, so that the
// next merge's text differs from the last one.
void editOneByte(const Tree& tree) {
    static char next = 'a';
    next = next == 'a' ? 'b' : 'a';
    int fd = ::open((tree.root / tree.readOrder.back()).c_str(), O_WRONLY | O_CLOEXEC);
    // Offset 20 of the first line is inside its letters: no directive changes.
    if (fd < 0 || ::pwrite(fd, &next, 1, 20) != 1) {
        std::abort();
    }
    ::close(fd);
}

// The edit of a "changed" run, outside the timed part.
void editUntimedIf(bool changed, benchmark::State& state, const Tree& tree) {
    if (changed) {
        state.PauseTiming();
        editOneByte(tree);
        state.ResumeTiming();
    }
}

bool curlFound() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

// One whole curl process fetching /code into a file, as a user would.
void runCurl(int port, const std::string& out = (setup.base / "curl.out").string()) {
    std::vector<std::string> arguments{"curl", "-s", "-o", out,
                                       "http://127.0.0.1:" + std::to_string(port) + "/code"};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
        std::abort();
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void benchCurl(benchmark::State& state, const std::string& name, bool changed) {
    const Tree& tree = setup.trees.at(name);
    serveTree(tree);
    for (auto _ : state) {
        editUntimedIf(changed, state, tree);
        runCurl(8080);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

// curl fetching a text of the same size that costs its server nothing: the
// least any server could make a whole curl take.
void benchCurlPrepared(benchmark::State& state, const std::string& name) {
    const Tree& tree = setup.trees.at(name);
    for (auto _ : state) {
        runCurl(setup.preparedPorts.at(name));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

void benchFloor(benchmark::State& state, const std::string& name) {
    const Tree& tree = setup.trees.at(name);
    for (auto _ : state) {
        runCat(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

void benchMerge(benchmark::State& state, const std::string& name, bool changed) {
    const Tree& tree = setup.trees.at(name);
    fs::current_path(tree.root);
    for (auto _ : state) {
        editUntimedIf(changed, state, tree);
        benchmark::DoNotOptimize(merge(tree.entry));
    }
    fs::current_path(setup.base);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

// The merge that answers /code records where each line came from; the
// same merge without the record, side by side, shows what recording costs.
// Neither writes merge.cpp.
void benchMergeRecording(benchmark::State& state, const std::string& name, bool recorded) {
    const Tree& tree = setup.trees.at(name);
    fs::current_path(tree.root);
    for (auto _ : state) {
        editUntimedIf(true, state, tree);
        LineOrigins origins;
        benchmark::DoNotOptimize(mergedTextOf(tree.entry, recorded ? &origins : nullptr));
    }
    fs::current_path(setup.base);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

// Counting the lines of a record, once per merge that /map, /where or
// /lined is asked about.
void benchResolve(benchmark::State& state, const std::string& name) {
    const Tree& tree = setup.trees.at(name);
    fs::current_path(tree.root);
    LineOrigins origins;
    const MergedText text = mergedTextOf(tree.entry, &origins);
    fs::current_path(setup.base);
    for (auto _ : state) {
        benchmark::DoNotOptimize(origins.resolve(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

// What a merge's record holds in memory beside its text, as the allocator
// counts it.
size_t allocatedBytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

void reportRecordMemory() {
    std::printf("\nMemory a merge's record of line origins holds beside its text:\n");
    for (const char* name : {"typical", "large", "wide", "deep"}) {
        const Tree& tree = setup.trees.at(name);
        fs::current_path(tree.root);
        auto origins = std::make_unique<LineOrigins>();
        const MergedText text = mergedTextOf(tree.entry, origins.get());
        const size_t withText = allocatedBytes();
        origins.reset();
        const size_t textAlone = allocatedBytes();
        fs::current_path(setup.base);
        const double record = static_cast<double>(withText - textAlone);
        std::printf("  %-8s text %.1f MB, record %.1f KB = %.2f %% of the text   (target <= 3 %%)\n",
                    name, text.size() / 1048576.0, record / 1024.0,
                    100.0 * record / static_cast<double>(text.size()));
    }
}

// The charset check runs over every merged text before it is answered.
void benchUtf8(benchmark::State& state, const std::string& name) {
    const Tree& tree = setup.trees.at(name);
    fs::current_path(tree.root);
    const std::string merged = merge(tree.entry).str();
    fs::current_path(setup.base);
    for (auto _ : state) {
        benchmark::DoNotOptimize(isValidUtf8(merged));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * merged.size()));
}

void benchHttp(benchmark::State& state, const std::string& name, const std::string& headers,
               bool changed) {
    const Tree& tree = setup.trees.at(name);
    serveTree(tree);
    for (auto _ : state) {
        editUntimedIf(changed, state, tree);
        if (getOnce(8080, "/code", headers) < tree.bytes) {
            state.SkipWithError("short answer");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

// Keeps the median of each benchmark for the ratio table at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> medians;  // milliseconds
};

void printRatio(const RatioReporter& reporter, const std::string& what, const std::string& measured,
                const std::string& reference, const std::string& target) {
    auto m = reporter.medians.find(measured);
    auto r = reporter.medians.find(reference);
    if (m == reporter.medians.end() || r == reporter.medians.end()) {
        return;
    }
    std::printf("  %-44s %9.2f ms / %9.2f ms = %5.2f   (target %s)\n", what.c_str(), m->second,
                r->second, m->second / r->second, target.c_str());
}

void reportMemory(const MergerProcess& server) {
    std::printf("\nPeak resident size of the server during one GET /code of a changed tree:\n");
    for (const char* name : {"large", "wide"}) {
        const Tree& tree = setup.trees.at(name);
        serveTree(tree);
        getOnce(8080, "/code");
        editOneByte(tree);
        // What the last merge left free goes back once the service is idle.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        server.resetPeakResident();
        size_t merged = getOnce(8080, "/code");
        long peak = server.statusKilobytes("VmHWM");
        double mergedKb = static_cast<double>(merged) / 1024.0;
        std::printf("  %-6s text %.1f MB, peak %.1f MB = %.2f x the text   (target <= 1.3)\n", name,
                    mergedKb / 1024.0, peak / 1024.0, static_cast<double>(peak) / mergedKb);
    }

    const Tree& tree = setup.trees.at("large");
    serveTree(tree);
    size_t merged = 0;
    std::vector<long> resident;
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

size_t descriptorsOf(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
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
    std::printf(
        "\nMemory above idle (%.1f MB idle, on the typical tree):\n"
        "  10 GET /code of the large tree, each after an edit: peak %.1f MB = %.2f x the text "
        "of %.1f MB above idle   (target <= 1.05)\n",
        idle / 1024.0, peak / 1024.0, static_cast<double>(peak - idle) / textKb, textKb / 1024.0);
    std::printf("  (resident before them, the large tree merged once and idle 8 s: %.1f MB)\n",
                before / 1024.0);

    static const Tree busy = writeNestedTree(setup.base / "two-hundred", 200, 2 * 1000 * 1000);
    serveTree(busy);
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            KeepAliveClient client(8080);
            while (!stop) {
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
    const long loaded = server.residentKilobytes();
    stop = true;
    editor.join();
    for (auto& client : clients) {
        client.join();
    }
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

// A tree of 1,000,000 lines, 50 MB, in 100 files.
Tree writePageTree(const fs::path& root) {
    Tree tree{root, "main.c", {"main.c"}, 0};
    std::string entry;
    for (int file = 0; file < 100; ++file) {
        const std::string name = "part" + std::to_string(file) + ".h";
        entry += "#include \"" + name + "\"\n";
        std::string text;
        text.reserve(10000 * 52);
        for (int line = 0; line < 10000; ++line) {
            std::string row = "int value_" + std::to_string(file) + "_" + std::to_string(line) +
                              " = " + std::to_string(line) + "; //";
            row.resize(49, ' ');
            text += row + "\n";
        }
        std::ofstream(root / name, std::ios::binary) << text;
        tree.readOrder.push_back(name);
        tree.bytes += text.size();
    }
    std::ofstream(root / "main.c", std::ios::binary) << entry;
    return tree;
}

// The page at "/" on a 50 MB text of 1,000,000 lines in headless chromium:
// how long until its first screen shows the text, and how long a jump to a
// line takes until that line is drawn.
void reportPageTimings() {
    if (HeadlessBrowser::binary().empty()) {
        std::printf("\nPage timings: no chromium on the PATH\n");
        return;
    }
    fs::create_directories(setup.base / "page");
    const Tree tree = writePageTree(setup.base / "page");
    serveTree(tree);
    const size_t size = getOnce(8080, "/code");
    std::vector<double> firstScreens, jumps;
    for (int round = 0; round < 3; ++round) {
        HeadlessBrowser browser;
        const std::string tab = browser.openTab();
        const auto start = std::chrono::steady_clock::now();
        browser.navigate(tab, "http://localhost:8080/", 30);
        // Drawn, with the origins beside the lines: the text and its map.
        // Line 5 is the first file's first line.
        const auto giveUp = start + std::chrono::seconds(30);
        while (!browser
                    .evaluate(tab,
                              "!!document.querySelector('#lines .line[data-line=\"5\"] .origin')"
                              "?.textContent")
                    .get<bool>()) {
            if (std::chrono::steady_clock::now() > giveUp) {
                std::printf("\nPage timings: the page did not show the text within 30 s\n");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        firstScreens.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (int jump = 0; jump < 20; ++jump) {
            const size_t line = 1 + (static_cast<size_t>(jump) * 48611 + 7) % 1000000;
            // From the submit to the frame after the line is drawn.
            jumps.push_back(
                browser
                    .evaluate(tab,
                              "new Promise(done => { const started = performance.now();"
                              " document.getElementById('jump-to').value = '" +
                                  std::to_string(line) +
                                  "'; document.getElementById('jump').requestSubmit();"
                                  " requestAnimationFrame(() => requestAnimationFrame(() => "
                                  "done(document.querySelector('.line.current[data-line=\"" +
                                  std::to_string(line) +
                                  "\"]') ? performance.now() - started : -1))); })")
                    .get<double>() /
                1000);
        }
    }
    std::sort(firstScreens.begin(), firstScreens.end());
    std::sort(jumps.begin(), jumps.end());
    std::printf(
        "\nThe page at / on a text of %.1f MB and 1,000,000 lines, headless chromium, 3 loads:\n"
        "  first screen (text and map fetched, decoded, drawn): median %.2f s, slowest %.2f s"
        "   (target <= 2 s)\n"
        "  jump to a line, until the frame that shows it: median %.1f ms, slowest %.1f ms of %zu"
        "   (target <= 200 ms)\n",
        static_cast<double>(size) / 1048576.0, firstScreens[1], firstScreens.back(),
        jumps[jumps.size() / 2] * 1000, jumps.back() * 1000, jumps.size());
}

// The reference server on `port`, answering with a text of `size` bytes;
// nothing when it does not start. `mode` and `rest` are its optional
// arguments.
std::unique_ptr<MergerProcess> startReference(const std::string& binary, int port, size_t size,
                                              const std::string& mode = "",
                                              const std::vector<std::string>& rest = {}) {
    std::vector<std::string> arguments{std::to_string(port), std::to_string(size)};
    if (!mode.empty()) {
        arguments.push_back(mode);
    }
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    auto reference = std::make_unique<MergerProcess>(setup.base, arguments, binary);
    if (!reference->waitUntilServing(10, port)) {
        std::printf("reference server did not start\n");
        return nullptr;
    }
    return reference;
}

struct KeepAliveFigures {
    double median, p90;  // round trips, seconds
    double cpu;          // the server's processor time per request, seconds
};

// Round trips of keep-alive GETs on loopback, and the processor time the
// server spent on each: the request's cost to the server, sending included.
KeepAliveFigures keepAliveFigures(const MergerProcess& server, int port, int requests) {
    KeepAliveClient client(port);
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
    return {times[times.size() / 2], times[times.size() * 9 / 10], cpu};
}

void reportKeepAliveLatency(const MergerProcess& server, const std::string& referenceBinary) {
    const Tree& tree = setup.trees.at("typical");
    serveTree(tree);
    const size_t size = getOnce(8080, "/code");
    auto reference = startReference(referenceBinary, kReferencePort, size);
    // The floor: the same files opened, stat-ed, read and closed, as the
    // merge does, and a text of the same size sent, with nothing else.
    auto rereading = startReference(referenceBinary, kRereadingPort, size, "reread",
                                    [&] {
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

double requestsPerSecond(int port, double seconds, int clients) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            KeepAliveClient client(port);
            while (!stop) {
                if (client.get("/code") > 0) {
                    ++done;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    return static_cast<double>(done) / seconds;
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
    std::sort(merger.begin(), merger.end());
    std::sort(fixed.begin(), fixed.end());
    std::printf("  merger %.0f req/s, fixed string %.0f req/s: ratio %.2f   (target >= 0.4)\n",
                merger[1], fixed[1], merger[1] / fixed[1]);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double secondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What reading a tree's files costs with every processor on it and nothing
// else to do: each file opened, stat-ed, read with read(2) and closed, a file
// larger than its share split into parts read with pread(2), into buffers
// already faulted in, by threads already running. No merge can have its
// text, and so its first byte, sooner. Median of 11 rounds, in seconds.
double filesReadAloneSeconds(const Tree& tree, unsigned threads) {
    struct Part {
        std::string path;
        size_t offset;
        size_t length;
        char* into;
    };
    size_t total = 0;
    for (const std::string& file : tree.readOrder) {
        total += fs::file_size(tree.root / file);
    }
    const size_t share = std::max<size_t>(size_t(1) << 20, total / threads);
    std::vector<std::vector<char>> buffers;
    std::vector<Part> parts;
    for (const std::string& file : tree.readOrder) {
        const size_t size = fs::file_size(tree.root / file);
        // Touched once, so that no round pays the kernel for fresh pages.
        buffers.emplace_back(size + 1, 'x');
        for (size_t offset = 0; offset == 0 || offset < size; offset += share) {
            parts.push_back({(tree.root / file).string(), offset, std::min(share, size - offset),
                             buffers.back().data() + offset});
        }
    }
    std::atomic<int> round{0};
    std::atomic<size_t> next{0};
    std::atomic<unsigned> done{0};
    std::atomic<bool> failed{false};
    auto readParts = [&] {
        for (size_t at; (at = next++) < parts.size();) {
            const Part& part = parts[at];
            const int fd = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            const ssize_t got = fd < 0 || ::fstat(fd, &info) != 0 ? -1
                                : part.offset == 0 ? ::read(fd, part.into, part.length)
                                                   : ::pread(fd, part.into, part.length,
                                                             static_cast<off_t>(part.offset));
            if (got != static_cast<ssize_t>(part.length)) {
                failed = true;
            }
            ::close(fd);
        }
    };
    // This thread reads too: one more spinning thread than processors
    // would lose whole time slices.
    std::vector<std::thread> readers;
    for (unsigned reader = 1; reader < threads; ++reader) {
        readers.emplace_back([&] {
            for (int seen = 0;;) {
                int now;
                while ((now = round.load()) == seen) {
                }
                if (now < 0) {
                    return;
                }
                seen = now;
                readParts();
                ++done;
            }
        });
    }
    std::vector<double> rounds;
    for (int turn = 1; turn <= 12; ++turn) {
        next = 0;
        done = 0;
        const auto start = std::chrono::steady_clock::now();
        round = turn;
        readParts();
        while (done.load() < threads - 1) {
        }
        // The first round warms what the kernel caches of the paths.
        if (turn > 1) {
            rounds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    round = -1;
    for (std::thread& reader : readers) {
        reader.join();
    }
    return failed ? 0 : median(rounds);
}

// A user fetches the text again after an edit, seconds after the last
// fetch: by then the service has handed its memory back and its helper
// threads have ended, and this GET pays for both. The reference server
// keeps everything. Medians of 3, each after kIdleBeforeGet of quiet.
void printFirstByteAfterIdle(const char* tree) {
    std::vector<double> merger, fixed;
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(kIdleBeforeGet);
        merger.push_back(timedGetOnce(8080, "/code").firstByteSeconds);
        fixed.push_back(timedGetOnce(kReferencePort, "/code").firstByteSeconds);
    }
    std::printf("  %-8s %-9s          first byte %8.2f ms / %8.2f ms   (after %lld s idle)\n", tree,
                "unchanged", median(merger) * 1e3, median(fixed) * 1e3,
                static_cast<long long>(kIdleBeforeGet.count()));
}

// The merger against a static server of the same text: the reference
// server, which sends a text of that size from memory with no work and no
// copy, so no static file server is faster. Whole curl processes to
// /dev/null and the time to the first byte of a fresh connection, in pairs
// taken in random order, medians of 11; the tree unchanged (as between two
// saves) and changed (one byte edited before each request, untimed).
void reportAgainstStaticServer(const std::string& referenceBinary) {
    std::printf(
        "\nGET /code against a static server of the same text, %u processors, medians of 11 "
        "pairs:\n",
        std::thread::hardware_concurrency());
    std::mt19937 coin(7);
    struct Row {
        const char* tree;
        const char* target;
    };
    for (const Row& row : {Row{"typical", "<= 1.05"}, Row{"large", "<= 1.2"},
                           Row{"wide", "<= 1.1"}, Row{"chain", "no slower than before"}}) {
        const Tree& tree = setup.trees.at(row.tree);
        serveTree(tree);
        const size_t size = getOnce(8080, "/code");
        auto reference = startReference(referenceBinary, kReferencePort, size, "prepared");
        if (!reference || size == 0) {
            return;
        }
        for (bool changed : {false, true}) {
            std::vector<double> merger, fixed, mergerFirst, fixedFirst;
            for (int pair = -2; pair < 11; ++pair) {
                if (changed) {
                    editOneByte(tree);
                }
                double m = 0, f = 0;
                const bool mergerFirstInPair = coin() % 2 == 0;
                for (int turn = 0; turn < 2; ++turn) {
                    if ((turn == 0) == mergerFirstInPair) {
                        m = secondsOf([] { runCurl(8080, "/dev/null"); });
                    } else {
                        f = secondsOf([] { runCurl(kReferencePort, "/dev/null"); });
                    }
                }
                if (changed) {
                    editOneByte(tree);
                }
                const TimedGet mt = timedGetOnce(8080, "/code");
                const TimedGet ft = timedGetOnce(kReferencePort, "/code");
                if (pair >= 0) {
                    merger.push_back(m);
                    fixed.push_back(f);
                    mergerFirst.push_back(mt.firstByteSeconds);
                    fixedFirst.push_back(ft.firstByteSeconds);
                }
            }
            const double ratio = median(merger) / median(fixed);
            std::printf(
                "  %-8s %-9s %6.1f MB: curl to /dev/null %8.2f ms / %8.2f ms = %5.2f   (target %s)\n"
                "  %-8s %-9s          first byte %8.2f ms / %8.2f ms%s\n",
                row.tree, changed ? "changed" : "unchanged", size / 1e6, median(merger) * 1e3,
                median(fixed) * 1e3, ratio, changed ? "-" : row.target, "", "",
                median(mergerFirst) * 1e3, median(fixedFirst) * 1e3,
                std::string(row.tree) == "large" && !changed ? "   (target <= 6 ms)" : "");
        }
        if (std::string(row.tree) == "large" || std::string(row.tree) == "wide") {
            printFirstByteAfterIdle(row.tree);
        }
        if (std::string(row.tree) != "chain") {
            // Of the processors this may run on, one is left to the rest of
            // the machine: a spinning thread that loses its processor holds
            // a round up for a whole time slice, which on a small tree is
            // most of what a round measures.
            const unsigned threads =
                static_cast<unsigned>(std::max<size_t>(2, usableCores()) - 1);
            std::printf(
                "  %-8s %-9s          %zu %s read alone, %u %s %8.2f ms   (and nothing else: "
                "no first byte can come sooner)\n",
                "", "", tree.readOrder.size(), tree.readOrder.size() == 1 ? "file" : "files",
                threads, threads == 1 ? "thread" : "threads",
                filesReadAloneSeconds(tree, threads) * 1e3);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    std::string baseFlag = "--bench_dir=";
    std::string reportFlag = "--report=";
    fs::path base = fs::temp_directory_path() / "merger-bench";
    std::string onlyReport;
    std::string mergerBinary = MERGER_BINARY;
    const std::string mergerFlag = "--merger=";
    for (auto it = arguments.begin(); it != arguments.end();) {
        std::string argument = *it;
        if (argument.rfind(baseFlag, 0) == 0) {
            base = argument.substr(baseFlag.size());
            it = arguments.erase(it);
        } else if (argument.rfind(mergerFlag, 0) == 0) {
            mergerBinary = argument.substr(mergerFlag.size());
            it = arguments.erase(it);
        } else if (argument.rfind(reportFlag, 0) == 0) {
            onlyReport = argument.substr(reportFlag.size());
            it = arguments.erase(it);
        } else {
            ++it;
        }
    }
    // Defaults that give medians of interleaved runs; flags given later win.
    static std::string repetitions = "--benchmark_repetitions=9";
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    static std::string aggregates = "--benchmark_report_aggregates_only=true";
    static std::string minTime = "--benchmark_min_time=0.5";
    static std::string color = "--benchmark_color=false";
    arguments.insert(arguments.begin() + 1, {repetitions.data(), interleave.data(),
                                             aggregates.data(), minTime.data(), color.data()});
    int count = static_cast<int>(arguments.size());

    fs::remove_all(base);
    fs::create_directories(base);
    base = fs::canonical(base);
    setup.base = base;
    std::printf("Writing trees under %s ...\n", base.c_str());
    std::fflush(stdout);
    setup.trees["typical"] = writeNestedTree(base / "typical", 40, 300 * 1000);
    setup.trees["large"] = writeNestedTree(base / "large", 2000, 50 * 1000 * 1000);
    setup.trees["large-doubled"] = writeNestedTree(base / "large-doubled", 4000, 100 * 1000 * 1000);
    setup.trees["deep"] = writeChain(base / "deep", 10000);
    setup.trees["wide"] = writeSingleFile(base / "wide", 100 * 1000 * 1000);
    // Kept out of the benchmarks' table: only the report against a static
    // server reads it.
    Tree chain = writeChain(base / "chain", 100000);
    chain.entry = "main.c";
    std::ofstream(base / "chain" / "main.c") << "#include \"c0.h\"\n";
    chain.readOrder.insert(chain.readOrder.begin(), "main.c");
    // The served entry is main.c in every tree; the merge benchmark takes
    // wide.c itself.
    std::ofstream(base / "wide" / "main.c") << "#include \"wide.c\"\n";
    setup.servingDirectory = base / "serving";
    fs::create_directories(setup.servingDirectory);
    serveTree(setup.trees.at("large"));

    fs::path binaryDirectory = fs::canonical("/proc/self/exe").parent_path();
    MergerProcess server(setup.servingDirectory, {"t/main.c"}, mergerBinary);
    if (!server.waitUntilServing()) {
        std::printf("merger did not start: %s\n", server.output().c_str());
        return 1;
    }

    for (const auto& entry : setup.trees) {
        const std::string& name = entry.first;
        benchmark::RegisterBenchmark(("floor/" + name).c_str(), benchFloor, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("merge/" + name).c_str(), benchMerge, name, true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("merge-unchanged/" + name).c_str(), benchMerge, name, false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (const char* name : {"typical", "large", "wide", "deep"}) {
        for (bool recorded : {false, true}) {
            benchmark::RegisterBenchmark(
                ((recorded ? "merge-recorded/" : "merge-unrecorded/") + std::string(name)).c_str(),
                benchMergeRecording, name, recorded)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("resolve/" + std::string(name)).c_str(), benchResolve, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    const bool curl = curlFound();
    std::vector<std::unique_ptr<MergerProcess>> preparedServers;
    for (const char* name : {"large", "wide"}) {
        if (!curl) {
            break;
        }
        serveTree(setup.trees.at(name));
        const size_t size = getOnce(8080, "/code");
        const int port = kReferencePort + 1 + static_cast<int>(preparedServers.size());
        preparedServers.push_back(
            startReference((binaryDirectory / "reference_server").string(), port, size, "prepared"));
        if (!preparedServers.back()) {
            return 1;
        }
        setup.preparedPorts[name] = port;
        benchmark::RegisterBenchmark((std::string("curl-prepared/") + name).c_str(),
                                     benchCurlPrepared, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("curl/") + name).c_str(), benchCurl, name, true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("curl-unchanged/") + name).c_str(), benchCurl,
                                     name, false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("utf8-check/large", benchUtf8, "large")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (const char* name : {"typical", "large"}) {
        benchmark::RegisterBenchmark((std::string("http/") + name).c_str(), benchHttp, name, "",
                                     true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("http-unchanged/") + name).c_str(), benchHttp,
                                     name, "", false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("http-browser/") + name).c_str(), benchHttp, name,
                                     "Accept-Encoding: gzip, deflate, br, zstd\r\n", true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }

    benchmark::Initialize(&count, arguments.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf(
        "\nRatios of medians (floor: cat of the same files into one file; changed: one "
        "byte of one file edited before each request):\n");
    // A whole curl of `name`, changed and unchanged, against `reference`.
    auto curlRows = [&](const std::string& name, const std::string& reference,
                        const std::string& changedTarget, const std::string& unchangedTarget) {
        printRatio(reporter, "curl/" + name + " (changed) : " + reference, "curl/" + name,
                   reference, changedTarget);
        printRatio(reporter, "curl-unchanged/" + name + " : " + reference,
                   "curl-unchanged/" + name, reference, unchangedTarget);
    };
    curlRows("large", "floor/large", "<= 1.2", "<= 1.0");
    curlRows("wide", "floor/wide", "<= 2.0", "<= 1.5");
    std::printf(
        "\nThe least a whole curl can take: a text of the same size that costs its server "
        "nothing (prepared):\n");
    for (const std::string name : {"large", "wide"}) {
        const std::string prepared = "curl-prepared/" + name;
        printRatio(reporter, prepared + " : floor", prepared, "floor/" + name, "-");
        curlRows(name, prepared, "-", "-");
    }
    std::printf("\n");
    for (const auto& entry : setup.trees) {
        printRatio(reporter, "merge/" + entry.first + " (changed) : floor", "merge/" + entry.first,
                   "floor/" + entry.first, entry.first == "large" ? "<= 2.0" : "-");
        printRatio(reporter, "merge-unchanged/" + entry.first + " : floor",
                   "merge-unchanged/" + entry.first, "floor/" + entry.first, "-");
    }
    printRatio(reporter, "http/large (changed) : floor", "http/large", "floor/large", "<= 2.5");
    printRatio(reporter, "http-unchanged/large : floor", "http-unchanged/large", "floor/large",
               "-");
    printRatio(reporter, "http/typical (changed) : floor", "http/typical", "floor/typical", "-");
    printRatio(reporter, "utf8-check/large : merge/large", "utf8-check/large", "merge/large",
               "a few ms at most");
    printRatio(reporter, "http-browser/large : http/large", "http-browser/large", "http/large",
               "<= 1.1");
    printRatio(reporter, "http-browser/typical : http/typical", "http-browser/typical",
               "http/typical", "<= 1.1");
    printRatio(reporter, "merge/large-doubled : merge/large", "merge/large-doubled", "merge/large",
               "<= 2.2");
    printRatio(reporter, "floor/large-doubled : floor/large", "floor/large-doubled", "floor/large",
               "-");

    std::printf("\n");
    for (const char* name : {"typical", "large", "wide", "deep"}) {
        const std::string tree = name;
        printRatio(reporter, "merge-recorded/" + tree + " : merge-unrecorded/" + tree,
                   "merge-recorded/" + tree, "merge-unrecorded/" + tree, "<= 1.03");
        printRatio(reporter, "resolve/" + tree + " : merge-recorded/" + tree, "resolve/" + tree,
                   "merge-recorded/" + tree, "-");
    }
    setup.trees["chain"] = chain;
    const std::string referenceBinary = (binaryDirectory / "reference_server").string();
    const std::vector<std::pair<std::string, std::function<void()>>> reports = {
        {"static", [&] { reportAgainstStaticServer(referenceBinary); }},
        {"record", [&] { reportRecordMemory(); }},
        {"memory", [&] { reportMemory(server); }},
        {"idle-memory", [&] { reportMemoryAboveIdle(server); }},
        {"page", [&] { reportPageTimings(); }},
        {"keep-alive", [&] { reportKeepAliveLatency(server, referenceBinary); }},
        {"throughput", [&] { reportThroughput(referenceBinary); }},
    };
    for (const auto& [name, report] : reports) {
        if (onlyReport.empty() || onlyReport == name) {
            report();
        }
    }
    benchmark::Shutdown();
    server.stop();
    fs::remove_all(base);
    return 0;
}
