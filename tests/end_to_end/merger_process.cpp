/*
 * Runs a server binary as a child process and talks to it over loopback TCP. Before main, the
 * process tries to move into a network namespace of its own, which the children it forks then
 * share. The MergerProcess constructor sends the child's streams to two log files unless the
 * caller gives descriptors, and the readers load those files afresh on each call. waitForExit
 * alone reaps the child and keeps the result in status, which waitUntilServing and stop depend on.
 */
#include "merger_process.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool writeProcFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A new network namespace holds only a loopback device, and that one down.
bool bringLoopbackUp() {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
    bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    ::close(sock);
    return up;
}

bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) == 0) {
        return bringLoopbackUp();
    }
    // Not root: a user namespace of our own grants the right to make one. The
    // user keeps their own ids inside it, so the servers started from here
    // run with the user's rights, as they would outside.
    const uid_t uid = ::getuid();
    // Both ids are read before unshare, since inside a new user namespace with no maps yet they
    // would read as the overflow id.
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    // The order matters: without privileges the kernel accepts gid_map only after setgroups is
    // denied. For uid 1000 the map reads "1000 1000 1": the id inside, the id outside and a range
    // of one.
    return writeProcFile("/proc/self/setgroups", "deny") &&
           writeProcFile("/proc/self/uid_map",
                         std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           writeProcFile("/proc/self/gid_map",
                         std::to_string(gid) + " " + std::to_string(gid) + " 1") &&
           bringLoopbackUp();
}

// Before main, while the process still has a single thread, as unshare needs.
[[maybe_unused]] const bool kPrivateNetwork = [] {
    if (enterPrivateNetwork()) {
        return true;
    }
    if (portIsOpen(8080)) {
        std::fprintf(stderr,
                     "port 8080 is taken, and this machine gives the tests no network namespace "
                     "of their own: stop the service on port 8080, or run the tests as root\n");
        std::exit(1);
    }
    return false;
}();

}  // namespace

std::string loopbackSource(int n) {
    return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

bool bindToSource(int sock, const std::string& source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    return ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
           ::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0;
}

int connectLoopback(int port, const std::string& source) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The source must be bound before connect, which would otherwise choose the address itself. If
    // socket failed, bind or connect fails on -1 and the result is still -1.
    if (!source.empty() && !bindToSource(sock, source)) {
        ::close(sock);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

std::string mergerBinary() { return MERGER_BINARY; }

MergerProcess::MergerProcess(const std::filesystem::path& workingDirectory,
                             std::vector<std::string> arguments, const std::string& binary,
                             int standardOutput, int standardError, std::vector<int> closed)
    : outputPath(workingDirectory / "merger-output.log"),
      errorsPath(workingDirectory / "merger-errors.log") {
    // Every string is built before fork: the test may have other threads, and until exec the child
    // of such a process may make only async-signal-safe calls, which rules out allocation.
    std::vector<std::string> argvStrings;
    argvStrings.push_back(binary);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argvStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::string directory = workingDirectory.string();
    std::string output = outputPath.string();
    std::string errors = errorsPath.string();

    child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // Dies with the test, however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Opened before chdir, so a relative working directory still leads to the right place. A
        // relative binary path, however, is looked up by execv from the new directory.
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int errorFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || errorFd < 0 || ::chdir(directory.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(standardOutput >= 0 ? standardOutput : fd, STDOUT_FILENO);
        ::dup2(standardError >= 0 ? standardError : errorFd, STDERR_FILENO);
        for (int log : {fd, errorFd}) {
            if (log > STDERR_FILENO) {
                ::close(log);
            }
        }
        // Closing comes after the redirects, since dup2 would open the number again.
        for (int number : closed) {
            ::close(number);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

MergerProcess::~MergerProcess() { stop(); }

bool MergerProcess::waitUntilServing(double seconds, int port) {
    auto deadline = deadlineAfter(seconds);
    while (Clock::now() < deadline) {
        // Checked before the port, so a server that dies at startup is reported at once and not
        // when the time is up.
        if (waitForExit(0)) {
            return false;
        }
        if (portIsOpen(port)) {
            // Another server may hold the port while this one gave up on it.
            return !waitForExit(0.1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Polls with WNOHANG so that the wait can end at the deadline; 0 seconds still makes one check. A
// child can be reaped only once, so later calls return the kept status.
std::optional<int> MergerProcess::waitForExit(double seconds) {
    auto deadline = deadlineAfter(seconds);
    while (!status) {
        int raw = 0;
        pid_t done = ::waitpid(child, &raw, WNOHANG);
        if (done == child) {
            // Death by a signal is folded into the same number, as shells do: SIGKILL, signal 9,
            // gives 137, while a plain exit with 3 gives 3.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

void MergerProcess::stop() {
    // Once the child is reaped its pid may belong to another process, so a known status rules out
    // the kill. A second stop, such as the destructor's, then does nothing.
    if (child > 0 && !status) {
        ::kill(child, SIGKILL);
        waitForExit(10);
    }
}

namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string contentWithLines(const std::filesystem::path& path, size_t lines, double seconds) {
    auto deadline = deadlineAfter(seconds);
    for (;;) {
        std::string text = contentOf(path);
        // Only finished lines count, since a last line without its newline may still be on its
        // way.
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
            Clock::now() >= deadline) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// Every start on 0.0.0.0 says this once; the tests of other lines leave it out.
const std::string kListeningNotice = "merger: listening on every interface";

std::string withoutListeningNotice(std::string errors) {
    const size_t at = errors.find(kListeningNotice);
    // The notice is cut only where it begins a line, and up to its newline; if that newline is not
    // written yet, to the end of the text.
    if (at != std::string::npos && (at == 0 || errors[at - 1] == '\n')) {
        const size_t end = errors.find('\n', at);
        errors.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    return errors;
}

std::string MergerProcess::output() const { return contentOf(outputPath); }

std::string MergerProcess::allErrors() const { return contentOf(errorsPath); }

std::string MergerProcess::errors() const { return withoutListeningNotice(allErrors()); }

std::string MergerProcess::outputWithLines(size_t lines, double seconds) const {
    return contentWithLines(outputPath, lines, seconds);
}

// Counts after the notice is removed, so a wait for one line is not met by the notice alone, as it
// would be in contentWithLines.
std::string MergerProcess::errorsWithLines(size_t lines, double seconds) const {
    auto deadline = deadlineAfter(seconds);
    for (;;) {
        std::string text = errors();
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
            Clock::now() >= deadline) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

long MergerProcess::statusKilobytes(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    const std::string prefix = field + ":";
    for (std::string line; std::getline(status, line);) {
        // The colon in the prefix keeps a longer field name from matching, and stol skips the
        // padding and stops before the unit: "VmRSS:   5120 kB" gives 5120.
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

double MergerProcess::cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // The first field after the name is number 3 of the line; 14 and 15 are user and system time
    // in clock ticks. With 150 and 50 ticks at 100 a second the result is 2.0.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void MergerProcess::resetPeakResident() const {
    std::string path = "/proc/" + std::to_string(child) + "/clear_refs";
    writeProcFile(path.c_str(), "5");
}

bool portIsOpen(int port) {
    int sock = connectLoopback(port);
    if (sock < 0) {
        return false;
    }
    ::close(sock);
    return true;
}

RawReply rawExchange(const std::string& request, double seconds) {
    int sock = connectLoopback();
    if (sock < 0) {
        throw std::runtime_error("cannot connect to port 8080");
    }
    return exchangeOn(sock, request, seconds);
}

RawReply exchangeOn(int sock, const std::string& request, double seconds) {
    RawReply reply;
    size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part, hence the loop; MSG_NOSIGNAL turns a closed peer into an error
        // where SIGPIPE would end the test process.
        ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            // A failed send still goes on to reading, as the server may have answered before it
            // closed.
            break;
        }
        sent += static_cast<size_t>(n);
    }
    auto deadline = deadlineAfter(seconds);
    char buffer[65536];
    while (Clock::now() < deadline) {
        pollfd waiting{sock, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast rounds down, so the extra millisecond keeps a last fraction, say 0.4 ms, from
        // becoming a poll that returns at once.
        if (::poll(&waiting, 1, static_cast<int>(left.count()) + 1) <= 0) {
            break;
        }
        ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
        // 0 is an orderly close and a negative result an error such as a reset; both count as
        // closed, while a timeout leaves the flag false.
        if (n <= 0) {
            reply.closedByServer = true;
            break;
        }
        reply.bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(sock);
    return reply;
}
