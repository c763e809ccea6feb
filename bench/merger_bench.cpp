// Merge and HTTP figures for generated trees, each shown as a ratio to the
// floor: `cat` of the same files, in the order the merge reads them, into one
// file. Runs are repeated and interleaved at random; medians are reported.
//
//   merger_bench [--bench_dir=DIR] [--report=NAME] [--merger=PATH] [Google Benchmark flags]
// --report runs only that report of those after the benchmarks: static,
// record, memory, idle-memory, page, keep-alive or throughput. --merger serves with
// another build of the merger, to set two builds' figures side by side.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_setup.hpp"
#include "merge_benchmarks.hpp"
#include "merger_process.hpp"
#include "reports.hpp"
#include "trees.hpp"

namespace fs = std::filesystem;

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

    std::vector<std::unique_ptr<MergerProcess>> preparedServers;
    if (!registerBenchmarks(binaryDirectory, &preparedServers)) {
        return 1;
    }
    runBenchmarks(&count, arguments.data());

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
