/*
 * Writes a source tree to disk, has it served on port 8080 and drives a headless browser over the
 * result, printing load and jump times. The tree has to be complete on disk before it is served,
 * and one plain GET of the text comes before the browser rounds to learn its size. Each round uses
 * a browser of its own, loads the page, polls until it is drawn, then makes its jumps in that same
 * tab. Times are gathered in seconds over all rounds and sorted once at the end.
 */
#include "reports.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_setup.hpp"
#include "headless_browser.hpp"
#include "http_client.hpp"

namespace fs = std::filesystem;

namespace {

// A tree of 1,000,000 lines, 50 MB, in 100 files.
Tree writePageTree(const fs::path& root) {
    Tree tree{root, "main.c", {"main.c"}, 0};
    std::string entry;
    for (int file = 0; file < 100; ++file) {
        const std::string name = "part" + std::to_string(file) + ".h";
        // The entry is nothing but includes, in the same order as readOrder lists the parts after
        // main.c.
        entry += "#include \"" + name + "\"\n";
        std::string text;
        text.reserve(10000 * 52);
        for (int line = 0; line < 10000; ++line) {
            std::string row = "int value_" + std::to_string(file) + "_" + std::to_string(line) +
                              " = " + std::to_string(line) + "; //";
            row.resize(49, ' ');
            text += row + "\n";
        }
        // The temporary stream is flushed and closed at the end of this statement.
        std::ofstream(root / name, std::ios::binary) << text;
        tree.readOrder.push_back(name);
        tree.bytes += text.size();
    }
    std::ofstream(root / "main.c", std::ios::binary) << entry;
    return tree;
}

}  // namespace

// The page at "/" on a 50 MB text of 1,000,000 lines in headless chromium:
// how long until its first screen shows the text, and how long a jump to a
// line takes until that line is drawn.
void reportPageTimings() {
    // Checked before the tree is written, so a machine without the browser does not pay for 50 MB
    // of files.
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
        // The `!!` turns a missing element into false, so the result is a boolean even before the
        // page has any lines.
        while (!browser
                    .evaluate(tab,
                              "!!document.querySelector('#lines .line[data-line=\"5\"] .origin')"
                              "?.textContent")
                    .get<bool>()) {
            // Giving up ends the whole report, including figures from earlier rounds.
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
    // Sorting puts the median of the 3 loads at index 1 and the slowest last; of the 60 jumps,
    // index 30 is the upper of the two middle values.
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
