/*
 * Starts a Chromium process and talks to it over two pipes. Commands go out as NUL-ended JSON
 * texts, and what comes back is sorted into answers, which carry an id, and events, which do not.
 * Reading goes through readMessages, so a call that waits for its answer also stores the events
 * that arrive meanwhile, and a wait for an event stores answers. Opening a tab yields a session,
 * which later calls pass back to address that tab. The stores have no lock, so an object must not
 * be used from two threads at once.
 */
#include "headless_browser.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The cast turns fractional seconds into the clock's own ticks; without it the sum would be a time
// point of another type, which does not convert to the return type by itself.
Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool isExecutable(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

// The override is returned as given, with no look at whether it can be run; when it cannot, execve
// fails and the child exits with 127. On the PATH the first match wins.
std::string HeadlessBrowser::binary() {
    if (const char* chosen = std::getenv("MERGER_CHROMIUM"); chosen && *chosen) {
        return chosen;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    // A missing colon is clamped to the end of the text, and the step past it ends the loop. For
    // "/a::/b" (6 characters) the entries are 0 to 2, the empty 3 to 3 and 4 to 6; then at is 7.
    for (size_t at = 0; at <= folders.size();) {
        const size_t end = std::min(folders.find(':', at), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(at, end - at)) / "chromium";
        if (end > at && isExecutable(candidate)) {
            return candidate.string();
        }
        at = end + 1;
    }
    return "";
}

HeadlessBrowser::HeadlessBrowser(std::vector<std::string> flags) {
    const std::string chromium = binary();
    if (chromium.empty()) {
        throw std::runtime_error("no chromium on the PATH (Debian's package chromium)");
    }
    // mkdtemp overwrites the six X's in place, so it needs a string of our own that it may change.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "merger-browser-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    profile = pattern;
    std::vector<std::string> arguments = {
        chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-quic",
        "--remote-debugging-pipe", "--window-size=1280,900", "--user-data-dir=" + profile.string()};
    // The sandbox does not start as root; as anyone else it stays on.
    if (::geteuid() == 0) {
        arguments.push_back("--no-sandbox");
    }
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    arguments.push_back("about:blank");

    // Chromium keeps its singleton socket in a folder of its own under
    // TMPDIR, which a killed browser leaves behind: inside the profile it
    // goes with the profile. Made before the fork, which allows the child
    // no allocation.
    std::vector<std::string> environment = {"TMPDIR=" + profile.string()};
    // An inherited TMPDIR is left out, so that the variable occurs once, with the profile as its
    // value.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string_view(*variable).rfind("TMPDIR=", 0) != 0) {
            environment.emplace_back(*variable);
        }
    }
    // These arrays point into the strings above, so neither arguments nor environment may change
    // from here until execve. Both arrays end in a null pointer, as execve requires.
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    // Index 0 is the end to read from and index 1 the end to write to. O_CLOEXEC closes the pipes'
    // own descriptors in the browser at exec, while the copies dup2 makes at 3 and 4 lack the flag
    // and stay open.
    int commands[2], replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string log = (profile / "chromium.log").string();
    child = ::fork();
    // As leader of its own group the child has a group id equal to its pid, which lets the
    // destructor reach the browser's helper processes through -child. The death signal covers a
    // test that ends without running the destructor; it fires when the thread that forked ends, so
    // that thread must outlive the browser.
    if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Descriptors 3 and 4 are the protocol's; the pipes' own numbers
        // may be those, so they are moved out of the way first.
        const int in = ::fcntl(commands[0], F_DUPFD, 10);
        // F_DUPFD picks a free number from 10 up. Had replies[1] been 3, say, putting the command
        // pipe at 3 directly would have closed it before it was copied.
        const int out = ::fcntl(replies[1], F_DUPFD, 10);
        ::dup2(in, 3);
        ::dup2(out, 4);
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    // The browser's ends are closed on this side by now; otherwise our own copy of the reply
    // pipe's writing end would keep a read from ever reporting that the browser has gone.
    toBrowser = commands[1];
    fromBrowser = replies[0];
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
}

HeadlessBrowser::~HeadlessBrowser() {
    // The test matters because kill with -1 signals every process the user may signal. The second
    // kill reaches a child that has not made its group yet, and waitpid leaves no zombie.
    if (child > 0) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(toBrowser);
    ::close(fromBrowser);
    // Removed after the kill, since a running browser would go on writing there. A failure goes
    // into the error code, as an exception leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
}

// Does one poll and at most one read. A timeout also returns true, so callers must check their own
// deadline; false means the pipe has ended or failed.
bool HeadlessBrowser::readMessages(Clock::time_point until) {
    char buffer[65536];
    pollfd waiting{fromBrowser, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // A deadline already past gives a wait of 0, which still picks up what is ready.
    if (::poll(&waiting, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
        return true;
    }
    const ssize_t n = ::read(fromBrowser, buffer, sizeof(buffer));
    if (n <= 0) {
        return false;
    }
    pending.append(buffer, static_cast<size_t>(n));
    // One read may hold several messages or part of one. After {"id":1}, a NUL and {"me, the first
    // is parsed and {"me stays in pending for the next read to complete.
    for (size_t end; (end = pending.find('\0')) != std::string::npos;) {
        Json message = Json::parse(pending.substr(0, end));
        pending.erase(0, end + 1);
        (message.contains("id") ? answers : events).push_back(std::move(message));
    }
    return true;
}

HeadlessBrowser::Json HeadlessBrowser::call(const std::string& method, Json params,
                                            const std::string& session, double seconds) {
    const int id = nextId++;
    Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) {
        message["sessionId"] = session;
    }
    // JSON writes a zero character inside a string as an escape, so the one zero byte sent is the
    // end mark.
    const std::string bytes = message.dump() + '\0';
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::write(toBrowser, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) {
            throw std::runtime_error("the browser no longer reads its commands");
        }
        sent += static_cast<size_t>(n);
    }
    const auto until = after(seconds);
    while (true) {
        // Looked for before the deadline is checked, so an answer that came with the last read
        // still counts.
        auto found = std::find_if(answers.begin(), answers.end(),
                                  [id](const Json& answer) { return answer["id"] == id; });
        if (found != answers.end()) {
            Json answer = std::move(*found);
            // Erased before the error check, so a refused command leaves nothing behind.
            answers.erase(found);
            if (answer.contains("error")) {
                throw std::runtime_error(method + ": " + answer["error"].dump());
            }
            return answer["result"];
        }
        if (Clock::now() >= until || !readMessages(until)) {
            throw std::runtime_error(method + ": no answer from the browser");
        }
    }
}

std::string HeadlessBrowser::openTab() {
    // With flatten, a tab's messages travel on the same pipe with a sessionId at their top level,
    // which is where call writes it and navigate looks for it.
    const std::string target =
        call("Target.createTarget", {{"url", "about:blank"}})["targetId"].get<std::string>();
    const std::string session =
        call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"]
            .get<std::string>();
    for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"}) {
        call(domain, Json::object(), session);
    }
    // Kept because activating a tab takes its target id, while callers hold the session.
    targets.emplace_back(session, target);
    return session;
}

void HeadlessBrowser::activate(const std::string& session) {
    for (const auto& [known, target] : targets) {
        if (known == session) {
            call("Target.activateTarget", {{"targetId", target}});
        }
    }
}

void HeadlessBrowser::navigate(const std::string& session, const std::string& url,
                               double seconds) {
    // Earlier loads of the tab are not this one's.
    events.erase(std::remove_if(events.begin(), events.end(),
                                [&](const Json& event) {
                                    return event["method"] == "Page.loadEventFired" &&
                                           event.value("sessionId", "") == session;
                                }),
                 events.end());
    call("Page.navigate", {{"url", url}}, session, seconds);
    // The load event may arrive while the call above still waits for its answer; it is then
    // already in events. Each of the two steps has the full `seconds`, so together they may take
    // twice that.
    const Json loaded = waitForEvent(
        "Page.loadEventFired",
        [&](const Json& event) { return event.value("sessionId", "") == session; }, seconds);
    if (loaded.is_null()) {
        throw std::runtime_error("no load event for " + url);
    }
}

HeadlessBrowser::Json HeadlessBrowser::evaluate(const std::string& session,
                                                const std::string& expression, double seconds) {
    const Json result = call("Runtime.evaluate",
                             {{"expression", expression},
                              {"returnByValue", true},
                              {"awaitPromise", true},
                              {"userGesture", true}},
                             session, seconds);
    // A script that throws, or a promise that is rejected, is no protocol error: call returns
    // normally and the exception is found here.
    if (result.contains("exceptionDetails")) {
        throw std::runtime_error("the page threw: " + result["exceptionDetails"].dump());
    }
    // An expression that gives undefined has no value field and comes back as null.
    return result["result"].value("value", Json());
}

HeadlessBrowser::Json HeadlessBrowser::waitForEvent(
    const std::string& method, const std::function<bool(const Json&)>& matches, double seconds) {
    const auto until = after(seconds);
    while (true) {
        auto found = std::find_if(events.begin(), events.end(), [&](const Json& event) {
            // The method is compared first, so `matches` sees events of that method alone and may
            // rely on their fields.
            return event["method"] == method && matches(event);
        });
        if (found != events.end()) {
            Json event = std::move(*found);
            events.erase(found);
            return event;
        }
        if (Clock::now() >= until || !readMessages(until)) {
            return Json();
        }
    }
}

std::vector<HeadlessBrowser::Json> HeadlessBrowser::eventsOf(const std::string& method) {
    // readMessages returns true whether or not it read something, so the second poll decides if
    // more is waiting. Once the browser has gone, poll reports the closed pipe and readMessages
    // returns false, which ends the loop.
    while (readMessages(Clock::now())) {
        pollfd waiting{fromBrowser, POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0) {
            break;
        }
    }
    std::vector<Json> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [&](const Json& event) { return event["method"] == method; });
    return found;
}
