/*
 * Takes the lowest of the limits it can read: the pids.max of each matching line in
 * /proc/self/cgroup, and the soft RLIMIT_NPROC. A source that is unreadable or unlimited leaves
 * the result as it was.
 */
#include "io/task_limit.hpp"

#include <algorithm>
#include <fstream>
#include <string>

#include <sys/resource.h>

namespace {

// The pids.max of the control group named on one line of /proc/self/cgroup:
// "0::PATH" (the unified hierarchy) or "N:pids:PATH".
std::optional<size_t> pidsLimitOf(const std::string& line) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
        return std::nullopt;
    }
    // Only the first two colons split the line, so a path may hold more of them: "4:pids:/a:b"
    // gives the controllers "pids" and the path "/a:b".
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::string file;
    if (controllers.empty()) {
        file = "/sys/fs/cgroup" + path + "/pids.max";
    } else if (controllers == "pids") {
        file = "/sys/fs/cgroup/pids" + path + "/pids.max";
    } else {
        return std::nullopt;
    }
    std::ifstream in(file);
    size_t limit = 0;
    if (in >> limit) {
        return limit;
    }
    return std::nullopt;  // "max", or no such file
}

}  // namespace

std::optional<size_t> taskLimit() {
    std::optional<size_t> limit;
    // The first limit is taken as it is, a later one only if smaller: 500, 200, 300 leaves 200.
    auto lower = [&limit](size_t other) { limit = limit ? std::min(*limit, other) : other; };
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (std::optional<size_t> pids = pidsLimitOf(line)) {
            lower(*pids);
        }
    }
    rlimit processes{};
    if (::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
        lower(static_cast<size_t>(processes.rlim_cur));
    }
    return limit;
}
