/*
 * Registers the Google Benchmark cases, runs them and prints ratios of their medians beside target
 * values. registerBenchmarks comes first and needs the trees in setup and the merger answering on
 * port 8080, because it fetches texts to size the prepared servers. Names tie the two halves
 * together: RatioReporter stores a median under its benchmark's name, and runBenchmarks looks it
 * up by the same string. A benchmark renamed on one side only loses its row silently, since
 * printRatio skips pairs it cannot find.
 */
#include "merge_benchmarks.hpp"

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_setup.hpp"
#include "http_client.hpp"
#include "io/utf8.hpp"
#include "merge/line_origins.hpp"
#include "merge/merge.hpp"

namespace fs = std::filesystem;

namespace {

// Times a whole curl process against the running merger. The tree is put in place before the loop,
// and with changed set, each iteration's edit happens while the clock is paused.
void benchCurl(benchmark::State& state, const std::string& name, bool changed) {
    const Tree& tree = setup.trees.at(name);
    serveTree(tree);
    for (auto _ : state) {
        editUntimedIf(changed, state, tree);
        runCurl(8080);
    }
    // The library divides this total by the measured time: 20 iterations over a tree of 10,000,000
    // bytes count as 200,000,000 bytes. The tree's own size is used, not the answer's, so rates of
    // different benchmarks on one tree can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

// curl fetching a text of the same size that costs its server nothing: the
// least any server could make a whole curl take.
void benchCurlPrepared(benchmark::State& state, const std::string& name) {
    const Tree& tree = setup.trees.at(name);
    for (auto _ : state) {
        // The port must have been recorded for this tree, or at() throws; registerBenchmarks
        // records it before it registers this benchmark. The prepared server has to be alive still
        // when the loop runs.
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
    // The merge runs inside the tree's root. The change holds for the whole process, so it is
    // undone after the loop, before other benchmarks run.
    fs::current_path(tree.root);
    for (auto _ : state) {
        editUntimedIf(changed, state, tree);
        // Keeps the compiler from dropping a merge whose result nothing else uses.
        benchmark::DoNotOptimize(merge(tree.entry));
    }
    fs::current_path(setup.base);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

// The merge that answers /code records where each line came from; the
// same merge without the record, side by side, shows what recording costs,
// and the recorded merge in the compiler reading (-I with the tree's own
// folder), what that reading costs. None writes merge.cpp.
void benchMergeRecording(benchmark::State& state, const std::string& name, bool recorded,
                         bool asCompiler) {
    const Tree& tree = setup.trees.at(name);
    const IncludeReading reading = asCompiler ? IncludeReading{{"."}} : IncludeReading{};
    fs::current_path(tree.root);
    for (auto _ : state) {
        editUntimedIf(true, state, tree);
        // A fresh record for each iteration, so building and freeing it are timed as well. The
        // unrecorded case also creates one but leaves it empty, so that small cost is on both
        // sides of the comparison.
        LineOrigins origins;
        benchmark::DoNotOptimize(
            mergedTextOf(tree.entry, recorded ? &origins : nullptr, true, reading));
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
    // The merge happens once, outside the loop, so only resolve is timed. The text must outlive
    // the loop, since resolve reads it together with the record.
    const MergedText text = mergedTextOf(tree.entry, &origins);
    fs::current_path(setup.base);
    for (auto _ : state) {
        benchmark::DoNotOptimize(origins.resolve(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
}

// The charset check runs over every merged text before it is answered.
void benchUtf8(benchmark::State& state, const std::string& name) {
    const Tree& tree = setup.trees.at(name);
    fs::current_path(tree.root);
    // The text is copied into a string before timing starts, and its own size is reported below,
    // because the check runs over the merged text and not over the tree's files.
    const std::string merged = merge(tree.entry).str();
    fs::current_path(setup.base);
    for (auto _ : state) {
        benchmark::DoNotOptimize(isValidUtf8(merged));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * merged.size()));
}

// Times one GET on a new connection per iteration. The headers are passed on as written, so each
// must bring its own line ending, as the browser case below does.
void benchHttp(benchmark::State& state, const std::string& name, const std::string& headers,
               bool changed) {
    const Tree& tree = setup.trees.at(name);
    serveTree(tree);
    for (auto _ : state) {
        editUntimedIf(changed, state, tree);
        // A failure returns 0 and so lands here too. The limit is the tree's size whatever headers
        // were sent, so a compressed body smaller than the tree would also count as short.
        if (getOnce(8080, "/code", headers) < tree.bytes) {
            state.SkipWithError("short answer");
            // SkipWithError only marks the run as failed; leaving the loop is up to the benchmark.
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
        // The base class prints the usual console table; without this call only the ratios would
        // be seen.
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // The library produces medians only when a benchmark is repeated, for example with
            // --benchmark_repetitions=5. Without repetitions the map stays empty and no ratio rows
            // are printed.
            if (run.aggregate_name == "median") {
                // function_name is the name as registered, without the "/real_time" that
                // UseRealTime adds to the printed one, so "floor/large" is found under just that
                // key. The time comes in the benchmark's own unit, so a benchmark registered
                // without kMillisecond would be stored in nanoseconds and spoil its ratios.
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
    // Either side may be absent, after a filtered run or on a machine without curl; the row is
    // then left out.
    if (m == reporter.medians.end() || r == reporter.medians.end()) {
        return;
    }
    // With medians of 24 ms measured and 20 ms for the reference, the row ends in 1.20. The target
    // is only printed as text, not checked.
    std::printf("  %-44s %9.2f ms / %9.2f ms = %5.2f   (target %s)\n", what.c_str(), m->second,
                r->second, m->second / r->second, target.c_str());
}

}  // namespace

// Starts the prepared servers along with registering. The caller owns them through preparedServers
// and must keep them until runBenchmarks has finished, because the curl-prepared benchmarks fetch
// from their ports. On false, the benchmarks registered up to then stay registered and the last
// entry of the vector is null.
bool registerBenchmarks(const fs::path& binaryDirectory,
                        std::vector<std::unique_ptr<MergerProcess>>* preparedServers) {
    for (const auto& entry : setup.trees) {
        const std::string& name = entry.first;
        // Real time is used because much of the work happens in other processes, such as cat, curl
        // or the server, and this process's own processor time would not show it.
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
        // Both variants are registered next to each other for one tree, so that they run close in
        // time and differ in nothing but the record.
        for (bool recorded : {false, true}) {
            benchmark::RegisterBenchmark(
                ((recorded ? "merge-recorded/" : "merge-unrecorded/") + std::string(name)).c_str(),
                benchMergeRecording, name, recorded, false)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("resolve/" + std::string(name)).c_str(), benchResolve, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (const char* name : {"large", "wide", "deep"}) {
        // Both variants keep the record, so their ratio shows the reading's cost alone.
        for (bool asCompiler : {false, true}) {
            benchmark::RegisterBenchmark(
                ((asCompiler ? "merge-compiler/" : "merge-exact/") + std::string(name)).c_str(),
                benchMergeRecording, name, true, asCompiler)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    // Asked once. Without curl, no prepared server is started and the curl benchmarks are not
    // registered, but the function still succeeds.
    const bool curl = curlFound();
    for (const char* name : {"large", "wide"}) {
        if (!curl) {
            break;
        }
        serveTree(setup.trees.at(name));
        // The prepared server must answer with as many bytes as the merger does, so the size is
        // taken from a real answer for this tree.
        const size_t size = getOnce(8080, "/code");
        // Counts up from the servers already held: with an empty vector, large gets 8082 and wide
        // 8083, just below kRereadingPort at 8084. A third prepared server would collide with that
        // port.
        const int port = kReferencePort + 1 + static_cast<int>(preparedServers->size());
        preparedServers->push_back(
            startReference((binaryDirectory / "reference_server").string(), port, size, "prepared"));
        if (!preparedServers->back()) {
            return false;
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
    return true;
}

// Runs what registerBenchmarks set up, then prints the tables. Initialize takes the benchmark
// flags it knows out of count and arguments, so the caller sees only what is left.
void runBenchmarks(int* count, char** arguments) {
    benchmark::Initialize(count, arguments);
    RatioReporter reporter;
    // Passing the reporter replaces the default one, and it must outlive the run because the
    // tables below read its medians.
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
    // Here the prepared fetch plays both parts: first measured against cat, then as the reference
    // for the merger's curl rows, where the ratio shows what the merger adds to a bare transfer.
    for (const std::string name : {"large", "wide"}) {
        const std::string prepared = "curl-prepared/" + name;
        printRatio(reporter, prepared + " : floor", prepared, "floor/" + name, "-");
        curlRows(name, prepared, "-", "-");
    }
    std::printf("\n");
    for (const auto& entry : setup.trees) {
        // Only the large tree has a target; for the others the dash marks the row as information.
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
    // These rows appear only if setup holds a tree named "large-doubled", since merge and floor
    // benchmarks are registered from its keys. The floor's ratio beside the merge's shows how much
    // of the growth comes from reading the files alone.
    printRatio(reporter, "merge/large-doubled : merge/large", "merge/large-doubled", "merge/large",
               "<= 2.2");
    printRatio(reporter, "floor/large-doubled : floor/large", "floor/large-doubled", "floor/large",
               "-");

    std::printf("\n");
    for (const char* name : {"typical", "large", "wide", "deep"}) {
        const std::string tree = name;
        // The price of recording: 10.3 ms recorded against 10.0 ms unrecorded gives 1.03, just at
        // the target.
        printRatio(reporter, "merge-recorded/" + tree + " : merge-unrecorded/" + tree,
                   "merge-recorded/" + tree, "merge-unrecorded/" + tree, "<= 1.03");
        // resolve is set against the recorded merge, whose output it works on, so the ratio tells
        // what a first question about line origins adds to a merge.
        printRatio(reporter, "resolve/" + tree + " : merge-recorded/" + tree, "resolve/" + tree,
                   "merge-recorded/" + tree, "-");
    }
    std::printf("\nThe compiler reading (-I) against the exact one, each merge recorded:\n");
    for (const char* name : {"large", "wide", "deep"}) {
        const std::string tree = name;
        printRatio(reporter, "merge-compiler/" + tree + " : merge-exact/" + tree,
                   "merge-compiler/" + tree, "merge-exact/" + tree, "<= 1.05");
    }
}
