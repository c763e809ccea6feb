#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

// Debian's chromium, headless, driven over the DevTools protocol on a pipe
// (its descriptors 3 and 4, one JSON message per NUL-ended text), so that a
// test reads what a person would see and does what a person would do. It
// runs in a process group of its own, with a fresh profile, both removed
// when the object goes, whatever happened. In the test's own network
// namespace, it reaches only the servers the test starts.
class HeadlessBrowser {
public:
    using Json = nlohmann::json;

    // `flags` are added to the command line (--host-resolver-rules=...).
    explicit HeadlessBrowser(std::vector<std::string> flags = {});
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // The chromium to run: $MERGER_CHROMIUM, or chromium on the PATH; empty
    // when there is none.
    static std::string binary();

    // A protocol command's result; throws with the browser's error, or when
    // no answer came within `seconds`. `session` addresses a tab.
    Json call(const std::string& method, Json params = Json::object(),
              const std::string& session = "", double seconds = 15);

    // A new tab, attached, with Page, Runtime and Network enabled: its
    // session. Each new tab hides the ones before it, as a browser does.
    std::string openTab();
    // Brings the tab of `session` to the front again: it is visible.
    void activate(const std::string& session);
    // Loads `url` in the tab and waits for its load event.
    void navigate(const std::string& session, const std::string& url, double seconds = 15);
    // The value of a JavaScript expression in the tab (promises awaited, as
    // after a user's gesture); throws when it threw.
    Json evaluate(const std::string& session, const std::string& expression, double seconds = 15);

    // The first event of `method` (received so far, or within `seconds`) for
    // which `matches` holds; null when none came. Events are kept until
    // taken.
    Json waitForEvent(const std::string& method, const std::function<bool(const Json&)>& matches,
                      double seconds = 15);
    // Every event of `method` received so far, all of them kept.
    std::vector<Json> eventsOf(const std::string& method);

private:
    // Reads what the browser has written within `until`; false when
    // nothing more can come.
    bool readMessages(std::chrono::steady_clock::time_point until);

    pid_t child = -1;
    int toBrowser = -1;
    int fromBrowser = -1;
    int nextId = 1;
    std::string pending;
    std::vector<Json> answers;
    std::vector<Json> events;
    std::filesystem::path profile;
    std::vector<std::pair<std::string, std::string>> targets;  // session, target
};
