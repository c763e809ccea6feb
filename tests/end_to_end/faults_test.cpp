// End-to-end tests of the faults a running service meets: system calls that
// fail once (made to fail by strace's fault injection), sources that never
// end, a stop signal right after an answer, the leftovers of a killed
// service.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "merger_process.hpp"
#include "probes.hpp"
#include "scratch.hpp"

namespace {

const std::string kStartLine = "Merger starter successfully\n";
const std::string kSuccessLine = "Code merged successfully\n";
const char* const kStrace = "/usr/bin/strace";

size_t count(const std::string& text, const std::string& piece) {
    size_t found = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++found;
    }
    return found;
}

httplib::Result get(int readTimeoutSeconds = 30) {
    auto client = clientFrom("");
    client.set_read_timeout(readTimeoutSeconds, 0);
    return client.Get("/code");
}

// strace runs here and may trace its children (a container may forbid it).
bool straceWorks() {
    static const bool works =
        ::access(kStrace, X_OK) == 0 &&
        std::system((std::string(kStrace) + " -qq -o /dev/null true >/dev/null 2>&1").c_str()) ==
            0;
    return works;
}

// The merger under strace, whose options make chosen system calls fail. The
// tracee is killed with its tracer, which would otherwise leave it running.
class TracedMerger {
public:
    TracedMerger(const std::filesystem::path& directory, const std::string& entry,
                 std::vector<std::string> straceOptions) {
        std::vector<std::string> arguments = {"-f", "-qq", "-o", "/dev/null"};
#if defined(MERGER_ADDRESS_SANITIZED)
        // LeakSanitizer cannot run under ptrace; the other checks can.
        const char* asan = std::getenv("ASAN_OPTIONS");
        arguments.push_back("-E");
        arguments.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
#endif
        arguments.insert(arguments.end(), straceOptions.begin(), straceOptions.end());
        arguments.push_back(mergerBinary());
        arguments.push_back(entry);
        process = std::make_unique<MergerProcess>(directory, arguments, kStrace);
    }

    // A killed tracee holds its port until its last thread has gone, which
    // under a tracer and a sanitizer can take a while: the next traced
    // merger must not find the port taken and give up.
    ~TracedMerger() {
        for (pid_t traced : tracees()) {
            ::kill(traced, SIGKILL);
        }
        const auto start = Clock::now();
        while (portIsOpen() && secondsSince(start) < 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    MergerProcess& operator*() { return *process; }
    MergerProcess* operator->() { return process.get(); }

private:
    std::vector<pid_t> tracees() const {
        std::ifstream children("/proc/" + std::to_string(process->pid()) + "/task/" +
                               std::to_string(process->pid()) + "/children");
        std::vector<pid_t> found;
        for (pid_t pid = 0; children >> pid;) {
            found.push_back(pid);
        }
        return found;
    }

    std::unique_ptr<MergerProcess> process;
};

class Faults : public ::testing::Test {
protected:
    void SetUp() override { writeFile("main.c", "int main() { return 0; }\n"); }

    void TearDown() override {
        if (HasFailure() && !lastErrors.empty()) {
            std::printf("merger's standard error:\n%s\n", lastErrors.substr(0, 4000).c_str());
        }
    }

    void requireStrace() {
        if (!straceWorks()) {
            GTEST_SKIP() << "strace is missing or may not trace here; it injects the faults";
        }
    }

    const std::string mainText = banner("main.c") + "int main() { return 0; }\n";
    ScratchDirectory scratch;
    std::string lastErrors;
};

struct AcceptFault {
    const char* error;
    bool shortage;  // said on standard error, with a pause
};

// Linux hands a connection's pending network error to accept, and a loaded
// machine runs short of descriptors, buffers or memory: neither ends the
// service. Two accepts in a row fail; the connections behind them are served.
TEST_F(Faults, AcceptErrorsNeverEndTheService) {
    requireStrace();
    const std::vector<AcceptFault> faults = {
        {"ECONNABORTED", false}, {"EPROTO", false}, {"EPERM", false},  {"ENETDOWN", false},
        {"EHOSTUNREACH", false}, {"ETIMEDOUT", false}, {"EMFILE", true}, {"ENFILE", true},
        {"ENOBUFS", true},       {"ENOMEM", true},
    };
    for (const AcceptFault& fault : faults) {
        SCOPED_TRACE(fault.error);
        TracedMerger server(scratch.path(), "main.c",
                            {"--seccomp-bpf", "-e", "trace=accept,accept4", "-e",
                             std::string("inject=accept,accept4:error=") + fault.error + ":when=1..2"});
        ASSERT_TRUE(server->waitUntilServing());
        for (int request = 0; request < 3; ++request) {
            auto res = get();
            ASSERT_TRUE(res) << "request " << request << "; standard error:\n" << server->errors();
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(res->body, mainText);
        }
        EXPECT_FALSE(server->waitForExit(0.2)) << "the service ended";
        lastErrors = server->errors();
        EXPECT_EQ(count(lastErrors, "merger: cannot accept connections for now: "),
                  fault.shortage ? 1u : 0u)
            << lastErrors;
    }
}

// A read that fails after the open (a failing disk, a dropped network mount)
// fails the merge as a missing file does: 500, merge.cpp as it was, a line.
// /proc/self/mem gives a real EIO: its first page is never mapped.
TEST_F(Faults, AReadErrorFailsTheMergeInsteadOfShorteningTheText) {
    MergerProcess server(scratch.path(), {"main.c"});
    ASSERT_TRUE(server.waitUntilServing());
    auto good = get();
    ASSERT_TRUE(good);
    ASSERT_EQ(good->body, mainText);
    ASSERT_EQ(readFile("merge.cpp"), mainText);

    std::filesystem::create_symlink("/proc/self/mem", "broken.h");
    writeFile("main.c", "int before;\n#include \"broken.h\"\nint after;\n");
    auto res = get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(readFile("merge.cpp"), mainText);
    EXPECT_EQ(server.outputWithLines(3),
              kStartLine + kSuccessLine + "Exception : Can't read file ./broken.h: Input/output error\n");
}

struct StuckTree {
    const char* name;
    size_t largeFileBytes;  // a large tree's merges run on one thread of their own
};

// A FIFO without a writer holds up the requests that need it and no others:
// the mended tree is served at once however many wait on it, and when the
// FIFO is fed at last, the older merges never put their text into merge.cpp
// over the newer one's.
TEST_F(Faults, AStuckSourceHoldsUpOnlyItsOwnRequests) {
    for (const StuckTree& tree : {StuckTree{"small", 0}, StuckTree{"large", size_t(6) << 20}}) {
        SCOPED_TRACE(tree.name);
        std::filesystem::remove_all(scratch.path() / "t");
        std::filesystem::create_directories(scratch.path() / "t");
        const std::string big = tree.largeFileBytes ? std::string(tree.largeFileBytes - 1, 'b') + "\n" : "";
        writeFile("t/big.h", big);
        writeFile("t/main.c", "#include \"big.h\"\nint main;\n");
        MergerProcess server(scratch.path(), {"t/main.c"});
        ASSERT_TRUE(server.waitUntilServing());
        ASSERT_TRUE(get());  // the service learns the tree's size

        ASSERT_EQ(::mkfifo("t/pipe.h", 0600), 0);
        writeFile("t/main.c", "#include \"big.h\"\n#include \"pipe.h\"\nint main;\n");
        std::vector<std::future<httplib::Result>> stuck;
        for (int i = 0; i < 9; ++i) {
            stuck.push_back(std::async(std::launch::async, [] { return get(); }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        writeFile("t/main.c", "#include \"big.h\"\nint mended;\n");
        const std::string mended = banner("main.c") + banner("big.h") + big + "int mended;\n";
        const auto start = Clock::now();
        auto res = get();
        const double took = secondsSince(start);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(res->body == mended) << res->body.size() << " bytes";
        // Stuck merges would hold it for the FIFO's 5 s; a sanitized build,
        // among other suites, gets more time for the merge itself.
        EXPECT_LT(took, kResidentSizeIsMeaningful ? 1.0 : 3.0)
            << "the mended tree waited behind the stuck merges";
        EXPECT_TRUE(readFile("merge.cpp") == mended);

        // The writer comes late: the stuck merges end with the older tree.
        {
            // Non-blocking: fails at once, rather than hanging, if no merge
            // holds the FIFO open any more.
            int fifo = ::open("t/pipe.h", O_WRONLY | O_NONBLOCK);
            ASSERT_GE(fifo, 0);
            ASSERT_EQ(::write(fifo, "int late;\n", 10), 10);
            ::close(fifo);
        }
        for (auto& waiting : stuck) {
            auto answer = waiting.get();
            ASSERT_TRUE(answer);
            EXPECT_TRUE(answer->status == 200 || answer->status == 500) << answer->status;
        }
        EXPECT_TRUE(readFile("merge.cpp") == mended) << "an older merge replaced a newer text";
        std::filesystem::remove("t/pipe.h");
        lastErrors = server.errors();
    }
}

// A source that never ends, or never sends, fails its own request within its
// bounds, says which file and why, and gives its memory back.
TEST_F(Faults, SourcesThatAreNotRegularFilesAreBounded) {
    std::filesystem::create_symlink("/dev/zero", "zero.h");
    ASSERT_EQ(::mkfifo("silent.h", 0600), 0);
    MergerProcess server(scratch.path(), {"main.c"});
    ASSERT_TRUE(server.waitUntilServing());
    ASSERT_TRUE(get());
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long idle = server.residentKilobytes();

    struct Case {
        const char* include;
        const char* why;
        double atMostSeconds;
    };
    const Case cases[] = {
        {"zero.h", "not a regular file, and it gave more than 16 MB", 3},
        {"silent.h", "not a regular file, and it did not end within 5 s", 8},
    };
    size_t lines = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.include);
        writeFile("main.c", std::string("#include \"") + c.include + "\"\n");
        const auto start = Clock::now();
        auto res = get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        EXPECT_LT(secondsSince(start), c.atMostSeconds);
        const std::string output = server.outputWithLines(++lines);
        EXPECT_NE(output.find(std::string("Exception : Can't read file ./") + c.include + ": " +
                              c.why + "\n"),
                  std::string::npos)
            << output;
    }
    EXPECT_EQ(readFile("merge.cpp"), mainText);
    if (kResidentSizeIsMeaningful) {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        EXPECT_LT(server.residentKilobytes(), idle + 8 * 1024)
            << "idle at " << idle << " kB before the 16 MB of /dev/zero";
    }
}

// How many threads the merger starts before it serves: the clone3 calls that
// strace logs until the service says it listens, which it says once the
// last of them runs. No connection is made: each would start one more.
int threadsStartedBeforeServing(const std::filesystem::path& directory) {
    const std::string log = (directory / "clones.log").string();
    TracedMerger traced(directory, "main.c", {"-o", log, "-e", "trace=clone3"});
    const auto start = Clock::now();
    while (traced->allErrors().find("merger: listening on every interface") == std::string::npos) {
        if (traced->waitForExit(0) || secondsSince(start) > 60) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto clones = [&] {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return static_cast<int>(count(text, "clone3("));
    };
    // What strace has logged may still be on its way to the file, later
    // on a loaded machine (a sanitized suite beside others).
    int seen = clones();
    for (int stable = 0; stable < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int now = clones();
        stable = now == seen ? stable + 1 : 0;
        seen = now;
    }
    return seen;
}

// No thread at start (a container's task limit) ends the process with a line
// and status 1. While serving, a connection whose thread cannot start waits
// for a running one, and that is said once.
TEST_F(Faults, AThreadThatCannotStartIsSaid) {
    requireStrace();
    {
        TracedMerger server(scratch.path(), "main.c",
                            {"-e", "trace=clone,clone3", "-e", "inject=clone,clone3:error=EAGAIN"});
        auto status = server->waitForExit(20);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        lastErrors = server->errors();
        EXPECT_EQ(lastErrors, "merger: cannot start: Resource temporarily unavailable\n");
    }

    const int atStart = threadsStartedBeforeServing(scratch.path());
    ASSERT_GT(atStart, 0);
    // The first connection's thread starts; every later one fails.
    TracedMerger server(scratch.path(), "main.c",
                        {"-e", "trace=clone3", "-e",
                         "inject=clone3:error=EAGAIN:when=" + std::to_string(atStart + 2) + "+"});
    ASSERT_TRUE(server->waitUntilServing());
    // A connection sending its head keeps the one thread busy.
    int busy = connectLoopback();
    ASSERT_GE(busy, 0) << server->allErrors();
    const std::string started = "GET /code HTTP/1.1\r\n";
    ASSERT_EQ(::send(busy, started.data(), started.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(started.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto waiting = std::async(std::launch::async, [] { return get(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout)
        << "answered although no thread was free";
    ::close(busy);
    auto res = waiting.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, mainText);

    // An idle keep-alive connection holding the thread is closed for the
    // next connection instead.
    int idle = connectLoopback();
    ASSERT_GE(idle, 0);
    const std::string request = "GET /code HTTP/1.1\r\nHost: localhost\r\n\r\n";
    RawReply first = exchangeOn(::dup(idle), request, 1);
    ASSERT_EQ(first.bytes.substr(0, 12), "HTTP/1.1 200");
    const auto asked = Clock::now();
    auto again = get();
    const double waited = secondsSince(asked);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, mainText);
    EXPECT_LT(waited, 2.0) << "waited for the idle connection's keep-alive time";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(closedByServer(idle));
    ::close(idle);
    lastErrors = server->errorsWithLines(1);
    EXPECT_EQ(count(lastErrors, "merger: cannot start a thread for a connection: "), 1u)
        << lastErrors;
}

// A source whose open finds no descriptor left is not reported missing: the
// request is answered 503 with Retry-After, merge.cpp stays, and the service
// goes on serving. strace counts the opens of each thread by themselves, so
// the next tree leaves that file out rather than count on which worker
// serves it.
TEST_F(Faults, NoDescriptorForASourceAnswersServiceUnavailable) {
    requireStrace();
    writeFile("part.h", "int part;\n");
    writeFile("other.h", "int other;\n");
    writeFile("main.c", "#include \"part.h\"\n");
    TracedMerger server(scratch.path(), "main.c",
                        {"-P", "./part.h", "-e", "trace=openat", "-e",
                         "inject=openat:error=EMFILE:when=1"});
    ASSERT_TRUE(server->waitUntilServing());
    auto refused = get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "2");
    EXPECT_EQ(refused->body, "");
    EXPECT_FALSE(std::filesystem::exists("merge.cpp"));
    writeFile("main.c", "#include \"other.h\"\n");
    auto served = get();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, banner("main.c") + banner("other.h") + "int other;\n");
    EXPECT_EQ(server->outputWithLines(2), kStartLine + kSuccessLine);
}

// A stop right after an answer still writes that answer's console line, and
// the process ends as stopped by the signal.
TEST_F(Faults, AStopSignalWritesTheQueuedLinesFirst) {
    for (int signal : {SIGTERM, SIGINT}) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", attempt " + std::to_string(attempt));
            MergerProcess server(scratch.path(), {"main.c"});
            ASSERT_TRUE(server.waitUntilServing());
            // Two answers in a row: the second line comes while the console
            // still pauses after writing the first.
            auto client = clientFrom("");
            ASSERT_TRUE(client.Get("/code"));
            ASSERT_TRUE(client.Get("/code"));
            ASSERT_EQ(::kill(server.pid(), signal), 0);
            auto status = server.waitForExit(5);
            ASSERT_TRUE(status);
            EXPECT_EQ(*status, 128 + signal);
            EXPECT_EQ(server.output(), kStartLine + kSuccessLine + kSuccessLine);
        }
    }
}

// A service killed while it named its new merge.cpp leaves a hidden file;
// the next one started there removes those of processes that no longer run,
// and nothing else.
TEST_F(Faults, AKilledServicesTemporaryFilesGoAtTheNextStart) {
    const pid_t gone = idOfAnEndedProcess();
    const std::string leftover = ".merger." + std::to_string(gone) + ".0";
    const std::string running = ".merger." + std::to_string(::getpid()) + ".3";
    for (const std::string& name : {leftover, running, std::string(".merger.x.1"),
                                    std::string(".merger.12.")}) {
        writeFile(name, "text\n");
    }
    MergerProcess server(scratch.path(), {"main.c"});
    ASSERT_TRUE(server.waitUntilServing());
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(running));
    EXPECT_TRUE(std::filesystem::exists(".merger.x.1"));
    EXPECT_TRUE(std::filesystem::exists(".merger.12."));
}

}  // namespace
