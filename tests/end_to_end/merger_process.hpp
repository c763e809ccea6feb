#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

std::string mergerBinary();

// The sanitizers hold freed memory back on purpose, so the resident size of
// a sanitized server says nothing about what it keeps (LeakSanitizer does).
#if defined(MERGER_ADDRESS_SANITIZED) || defined(MERGER_THREAD_SANITIZED)
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

// Test processes that link this run in a network namespace of their own where
// the machine allows one (as root, or through an unprivileged user
// namespace), so port 8080 is theirs alone: a service the user runs on it is
// neither met nor touched. Where none can be had and the port is taken, the
// process stops at once with one line that says so.

// The built merger (or another server binary), started as a real process in a
// working directory, with its standard output and standard error captured to
// files there.
class MergerProcess {
public:
    // With `standardOutput` or `standardError` (a descriptor), that stream
    // goes there instead. The descriptors in `closed` (of 0, 1 and 2) are
    // closed when the process starts, as a launcher's `>&-` would.
    MergerProcess(const std::filesystem::path& workingDirectory, std::vector<std::string> arguments,
                  const std::string& binary = mergerBinary(), int standardOutput = -1,
                  int standardError = -1, std::vector<int> closed = {});
    ~MergerProcess();
    MergerProcess(const MergerProcess&) = delete;
    MergerProcess& operator=(const MergerProcess&) = delete;

    // True once `port` accepts connections; false when the process ended
    // first or the deadline passed.
    bool waitUntilServing(double seconds = 10, int port = 8080);
    // The exit status once the process has ended by itself within the time.
    std::optional<int> waitForExit(double seconds = 10);
    void stop();
    pid_t pid() const { return child; }
    std::string output() const;
    // Standard error but for the line that every start on 0.0.0.0 writes
    // (that it listens on every interface), which allErrors keeps.
    std::string errors() const;
    std::string allErrors() const;
    // The output (or errors) once it holds at least `lines` lines, or as it is
    // when `seconds` have passed: console lines are written by a thread of
    // their own, just after the event they report.
    std::string outputWithLines(size_t lines, double seconds = 10) const;
    std::string errorsWithLines(size_t lines, double seconds = 10) const;
    // A kilobyte field of /proc/PID/status ("VmRSS", "VmHWM"), or -1.
    long statusKilobytes(const std::string& field) const;
    // Starts the peak resident size (VmHWM) afresh from the current size.
    void resetPeakResident() const;
    // User and system CPU time the process has used so far, in seconds.
    double cpuSeconds() const;
    // Resident memory of the running process, in kilobytes.
    long residentKilobytes() const { return statusKilobytes("VmRSS"); }

private:
    pid_t child = -1;
    std::filesystem::path outputPath;
    std::filesystem::path errorsPath;
    std::optional<int> status;
};

// Whether anything accepts TCP connections on 127.0.0.1:port right now.
bool portIsOpen(int port = 8080);

// A connected loopback socket, or -1; from `source` (any 127.x.y.z) when
// given, since the service caps the connections of one address.
int connectLoopback(int port = 8080, const std::string& source = "");

// The n-th of a range of loopback source addresses other than 127.0.0.1.
std::string loopbackSource(int n);

// Binds an unconnected socket to `source`, a loopback address; false if it
// cannot. For clients whose library takes socket options.
bool bindToSource(int sock, const std::string& source);

struct RawReply {
    std::string bytes;
    bool closedByServer = false;
};

// Sends `request` as it stands on a new loopback connection to port 8080 and
// collects what comes back within `seconds` or until the server closes.
RawReply rawExchange(const std::string& request, double seconds = 2);
// The same on a connected socket, which it closes.
RawReply exchangeOn(int sock, const std::string& request, double seconds);
