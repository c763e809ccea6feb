/*
 * Runs a merger binary as a child process and talks to it over loopback sockets. The constructor
 * forks and sends the child's standard output to a log file; waitUntilServing then polls both the
 * port and the child until one of them settles the answer. Exit checks go through waitForExit,
 * which reaps the child once and keeps its status for later calls, stop included.
 */
#include "merger_process.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The cast is needed because a duration in fractional seconds does not convert implicitly to the
// clock's integer ticks.
Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Gives a connected socket that the caller must close, or -1. Close-on-exec keeps it out of a
// merger started while it is open.
int connectLoopback(int port) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// The argument strings are built before the fork and outlive the pointers into them; execv needs
// the null pointer at the end. A child that cannot open its log, change directory or execute the
// binary exits with 127, so the parent sees that as an exit status, not as an exception.
MergerProcess::MergerProcess(const std::filesystem::path& workingDirectory,
                             std::vector<std::string> arguments, const std::string& binary)
    : outputPath(workingDirectory / "merger-output.log") {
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

    child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // Dies with the test, however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Opened before chdir, so a relative log path still resolves from the parent's directory.
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::chdir(directory.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(fd, STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

MergerProcess::~MergerProcess() { stop(); }

bool MergerProcess::waitUntilServing(double seconds, int port) {
    auto deadline = deadlineAfter(seconds);
    while (Clock::now() < deadline) {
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

// Zero seconds means a single check without sleeping. A death by signal is given as 128 plus its
// number, so SIGKILL (9) reads as 137. Once a status is stored waitpid is not called again, since
// a reaped child cannot be waited for twice.
std::optional<int> MergerProcess::waitForExit(double seconds) {
    auto deadline = deadlineAfter(seconds);
    while (!status) {
        int raw = 0;
        pid_t done = ::waitpid(child, &raw, WNOHANG);
        if (done == child) {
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
    // After reaping, the system may give the id to another process, so a child with a stored
    // status is not signalled.
    if (child > 0 && !status) {
        ::kill(child, SIGKILL);
        waitForExit(10);
    }
}

std::string MergerProcess::output() const {
    std::ifstream in(outputPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The colon in the prefix makes the whole field name match. For "VmRSS:  1234 kB", stol skips the
// blanks and stops at the unit, giving 1234. Without such a line, the result is -1.
long MergerProcess::statusKilobytes(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    const std::string prefix = field + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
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
    RawReply reply;
    int sock = connectLoopback();
    if (sock < 0) {
        throw std::runtime_error("cannot connect to port 8080");
    }
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            // A failed send ends only the sending: whatever the server answered before that is
            // still read below.
            break;
        }
        sent += static_cast<size_t>(n);
    }
    auto deadline = deadlineAfter(seconds);
    char buffer[65536];
    while (Clock::now() < deadline) {
        pollfd waiting{sock, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so 0.4 ms left would become a poll of 0; adding one makes it
        // wait 1 ms instead of spinning.
        if (::poll(&waiting, 1, static_cast<int>(left.count()) + 1) <= 0) {
            break;
        }
        ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            reply.closedByServer = true;
            break;
        }
        reply.bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(sock);
    return reply;
}
