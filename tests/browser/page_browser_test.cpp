// The live page at "/", in a real browser: what a person sees, types and
// clicks, against the merged text that merge.cpp holds.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "headless_browser.hpp"
#include "merger_process.hpp"
#include "scratch.hpp"

namespace {

using Json = HeadlessBrowser::Json;
using Clock = std::chrono::steady_clock;

#if defined(MERGER_ADDRESS_SANITIZED) || defined(MERGER_THREAD_SANITIZED)
// Builds with a sanitizer run many times slower, so there a measured duration says nothing about
// the service; the checks of what is shown run in either build.
constexpr bool kTimingIsMeaningful = false;
#else
constexpr bool kTimingIsMeaningful = true;
#endif

// Drops each newline and adds no empty entry after the last one: "a\nb\n" gives "a" and "b". Line
// n of the text is therefore entry n - 1.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A JSON string is also a JavaScript string literal, quotes and escapes included, so a selector
// holding quotes can be pasted into an expression unharmed.
std::string quoted(const std::string& text) { return Json(text).dump(); }

// Runs the service on a scratch directory and a browser tab on its page. A test writes its sources
// first, then calls open or openWith, and only then uses the helpers, since they all go through
// `browser` and `tab`. What the page shows is read with eval; clicks and typing go in as input
// events, so they pass through the page's own handlers.
class Page : public ::testing::Test {
protected:
    void open(const std::string& entry) { openWith({entry}); }
    void openWith(const std::vector<std::string>& arguments) {
        server = std::make_unique<MergerProcess>(scratch.path(), arguments);
        ASSERT_TRUE(server->waitUntilServing()) << server->output();
        browser = std::make_unique<HeadlessBrowser>();
        tab = browser->openTab();
        browser->navigate(tab, "http://localhost:8080/");
        // The load event that navigate waits for does not say that the text has been fetched and
        // drawn; the first row does. Without this wait a test could read an empty viewer.
        ASSERT_TRUE(waitUntil("document.querySelector('#lines .line') !== null")) << status();
    }

    Json eval(const std::string& expression) { return browser->evaluate(tab, expression); }

    // Polls `expression` in the page until it is true, for `seconds` at most.
    bool waitUntil(const std::string& expression, double seconds = 10) {
        // A steady clock keeps the deadline right when the system time is changed.
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            // The !! turns whatever the expression yields into a boolean, since get<bool> throws
            // on any other type: an element found counts as true, null as false. The parentheses
            // keep an expression with operators of its own whole. An expression that throws in the
            // page ends the wait with an exception instead of being tried again.
            if (eval("!!(" + expression + ")").get<bool>()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string status() { return eval("document.getElementById('status').textContent"); }
    std::string note() { return eval("document.getElementById('note').textContent"); }

    // The code of every line drawn, in order.
    std::vector<std::string> drawnLines() {
        // Finds only the rows present in the document. A long text has just part of its rows
        // there, so comparing this with the whole of merge.cpp makes sense for short texts only.
        return eval("[...document.querySelectorAll('#lines .line .code')].map(e => e.textContent)")
            .get<std::vector<std::string>>();
    }

    // The line at the top of the viewer, as a person sees it there.
    Json topRow() {
        // Asks the browser what lies 200 pixels right of and 4 below the viewer's corner, then
        // climbs from that element to its row, so scrolling and anything lying on top count as
        // they do for the eye. `line` is made a number here, while data-line itself is a string.
        return eval(
            "(() => { const v = document.getElementById('viewer').getBoundingClientRect();"
            " const row = document.elementFromPoint(v.left + 200, v.top + 4).closest('.line');"
            " return {line: Number(row.dataset.line), origin: row.querySelector('.origin').title,"
            " code: row.querySelector('.code').textContent}; })()");
    }

    // Sends the mouse to the middle of the element's box, in viewport coordinates: a left edge of
    // 10 and a width of 40 give x = 30. Nothing is scrolled, so the element must already be in
    // view, and whatever covers it there gets the click instead.
    void click(const std::string& selector) {
        const Json centre = eval("(() => { const r = document.querySelector(" + quoted(selector) +
                                 ").getBoundingClientRect(); return [r.left + r.width / 2, "
                                 "r.top + r.height / 2]; })()");
        // The browser makes a click out of a press and a release at the same point.
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            browser->call("Input.dispatchMouseEvent",
                          {{"type", type},
                           {"x", centre[0]},
                           {"y", centre[1]},
                           {"button", "left"},
                           {"clickCount", 1}},
                          tab);
        }
    }

    void typeAndEnter(const std::string& selector, const std::string& text) {
        click(selector);
        // With the old content selected, the inserted text replaces it; otherwise a second jump
        // would add its number to that of the first.
        eval("document.querySelector(" + quoted(selector) + ").select()");
        browser->call("Input.insertText", {{"text", text}}, tab);
        // A keyDown with its text, as a keyboard's, submits the form.
        Json enter = {{"type", "keyDown"},
                      {"key", "Enter"},
                      {"code", "Enter"},
                      {"windowsVirtualKeyCode", 13},
                      {"text", "\r"}};
        browser->call("Input.dispatchKeyEvent", enter, tab);
        enter["type"] = "keyUp";
        // Letting a key go types nothing, so the release carries no text.
        enter.erase("text");
        browser->call("Input.dispatchKeyEvent", enter, tab);
    }

    void TearDown() override {
        // The server is still alive here, since the fixture's members go only after TearDown. It
        // is null when the test failed before opening the page.
        if (HasFailure() && server) {
            std::printf("merger's standard error:\n%s\n", server->errors().substr(0, 4000).c_str());
        }
    }

    // Members are destroyed in reverse order: the browser goes before the server it talks to, and
    // the server before the directory it works in.
    ScratchDirectory scratch;
    std::unique_ptr<MergerProcess> server;
    std::unique_ptr<HeadlessBrowser> browser;
    std::string tab;
};

// A tree of two files, the second of `lines` lines, each line naming its
// place.
void writeTree(size_t lines) {
    writeFile("main.cpp", "#include \"lib/a.h\"\n#include \"lib/b.h\"\nint main() { return 0; }\n");
    writeFile("lib/a.h", "int a = 1;\n#include \"b.h\"\n");
    std::string b;
    for (size_t i = 1; i <= lines; ++i) {
        b += "int b_" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    }
    writeFile("lib/b.h", b);
}

TEST_F(Page, ShowsTheTextOfMergeCpp) {
    writeTree(5);
    open("main.cpp");
    const std::string text = readFile("merge.cpp");
    EXPECT_EQ(drawnLines(), linesOf(text));
    EXPECT_NE(status().find(std::to_string(linesOf(text).size()) + " lines"), std::string::npos);
    // Each line's origin is beside it.
    EXPECT_EQ(eval("document.querySelector('.line[data-line=\"5\"] .origin').textContent"),
              "./lib/a.h:1");
    // The page and its files allow only themselves.
    httplib::Client service("127.0.0.1", 8080);
    // Headers belong to each answer on its own, so every path is asked, /code included, which a
    // browser can open as a page too.
    for (const char* path : {"/", "/page.js", "/page.css", "/code"}) {
        auto answer = service.Get(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 200) << path;
        // Without 'unsafe-inline', script-src 'self' also stops scripts written into the page
        // itself, so merged code that ended up as markup would still not run.
        EXPECT_EQ(answer->get_header_value("Content-Security-Policy"),
                  "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                  "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
            << path;
        EXPECT_EQ(answer->get_header_value("Referrer-Policy"), "no-referrer") << path;
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    }
    EXPECT_EQ(service.Get("/")->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

// A large text is drawn a screen at a time; any line reached by the line box
// is the line merge.cpp has there.
TEST_F(Page, ShowsAnyLineOfALargeText) {
    // lib/b.h is merged twice, which makes a text of more than 120000 lines.
    writeTree(60000);
    open("main.cpp");
    const std::vector<std::string> lines = linesOf(readFile("merge.cpp"));
    httplib::Client service("127.0.0.1", 8080);
    // Both ends of the text, one line near the start (9 is b_2) and one far inside (30000 is
    // b_29993).
    for (size_t line : {size_t(1), size_t(9), size_t(30000), lines.size() - 1, lines.size()}) {
        typeAndEnter("#jump-to", std::to_string(line));
        // The number is part of the selector because the row of the previous round may still be
        // the current one and would end the wait at once.
        ASSERT_TRUE(waitUntil("document.querySelector('.line.current[data-line=\"" +
                              std::to_string(line) + "\"]')"))
            << line;
        EXPECT_EQ(eval("document.querySelector('.line.current .code').textContent"),
                  lines[line - 1]);
        auto where = service.Get("/where?line=" + std::to_string(line));
        ASSERT_TRUE(where);
        EXPECT_EQ(note(), "line " + std::to_string(line) + ": " +
                              where->body.substr(0, where->body.size() - 1));
    }
}

TEST_F(Page, FollowsAnEditWithinASecondOnTheSameSourceLine) {
    writeTree(3000);
    open("main.cpp");
    // The box takes a whole compiler message. Its 2000 counts lines of the merged text, where
    // b_1993 stands.
    typeAndEnter("#jump-to", "main.cpp:2000:1: error: x");
    ASSERT_TRUE(waitUntil("document.querySelector('.line.current')")) << note();
    const Json before = topRow();
    // The rest of the test compares with this row, so it must be the one jumped to.
    ASSERT_EQ(before["line"], 2000);
    // Lines added above it move it down in the text.
    writeFile("lib/a.h", "int a = 1;\nint a2 = 2;\nint a3 = 3;\n#include \"b.h\"\n");
    const auto saved = Clock::now();
    ASSERT_TRUE(waitUntil("(() => { const v = document.getElementById('viewer')"
                          ".getBoundingClientRect(); return document.elementFromPoint(v.left + 200,"
                          " v.top + 4).closest('.line').dataset.line === '2002'; })()",
                          5));
    const double seconds = std::chrono::duration<double>(Clock::now() - saved).count();
    if (kTimingIsMeaningful) {
        // The time includes the polling, up to 20 ms between looks plus the calls to the browser,
        // hence a limit a little over a second.
        EXPECT_LE(seconds, 1.2);
    }
    const Json after = topRow();
    EXPECT_EQ(after["origin"], before["origin"]);
    EXPECT_EQ(after["code"], before["code"]);
    EXPECT_EQ(after["line"], 2002);
    // The edit itself is in the text.
    typeAndEnter("#jump-to", "6");
    ASSERT_TRUE(waitUntil("document.querySelector('.line.current[data-line=\"6\"]')"));
    EXPECT_EQ(eval("document.querySelector('.line.current .code').textContent"), "int a2 = 2;");
}

TEST_F(Page, CopiesAndDownloadsExactlyTheText) {
    writeTree(50);
    open("main.cpp");
    // Reading the clipboard back needs a permission that a person would otherwise be asked for,
    // and nobody is there to answer.
    browser->call("Browser.grantPermissions",
                  {{"origin", "http://localhost:8080"},
                   {"permissions", {"clipboardReadWrite", "clipboardSanitizedWrite"}}});
    click("#copy");
    // The clipboard is written asynchronously; the note tells when it is done, and reading earlier
    // could find the old content.
    ASSERT_TRUE(waitUntil("document.getElementById('note').textContent.startsWith('copied')", 3))
        << note();
    EXPECT_EQ(eval("navigator.clipboard.readText()"), readFile("merge.cpp"));

    // A text that is not UTF-8: Copy says why not; Download keeps every byte.
    writeFile("lib/b.h", "const char* latin = \"caf\xe9\";\n");
    // Copy must not be clicked before the new text has arrived, since the old one is valid UTF-8
    // and would simply be copied. Only the start of the line is compared, which leaves open how
    // the odd byte is drawn.
    ASSERT_TRUE(waitUntil("[...document.querySelectorAll('.line .code')].some(e => "
                          "e.textContent.startsWith('const char* latin'))"));
    click("#copy");
    EXPECT_TRUE(waitUntil("document.getElementById('note').textContent.includes('Download')"))
        << note();
    const std::filesystem::path downloads = scratch.path() / "downloads";
    std::filesystem::create_directories(downloads);
    // Has to come before the click: it names the folder and turns on the progress events awaited
    // below.
    browser->call("Browser.setDownloadBehavior",
                  {{"behavior", "allow"}, {"downloadPath", downloads.string()}, {"eventsEnabled", true}});
    click("#download");
    // One download reports its progress several times; the file is complete only at the event
    // whose state is "completed".
    const Json done = browser->waitForEvent(
        "Browser.downloadProgress", [](const Json& event) {
            return event["params"]["state"] == "completed";
        });
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(readFile(downloads / "merge.cpp"), readFile("merge.cpp"));
}

TEST_F(Page, SaysWhyAMergeFailedAndRecovers) {
    writeTree(3);
    writeFile("lib/deep.h", "int d;\n");
    writeFile("main.cpp", "#include \"lib/a.h\"\n#include \"lib/deep.h\"\n");
    open("main.cpp");
    const std::vector<std::string> good = drawnLines();
    writeFile("lib/deep.h", "int d;\n\n#include \"gone.h\"\n");
    ASSERT_TRUE(waitUntil("!document.getElementById('failure').hidden", 5));
    const std::string failure = eval("document.getElementById('failure').textContent");
    EXPECT_NE(failure.find("./lib/deep.h:3: cannot open \"gone.h\": No such file or directory"),
              std::string::npos)
        << failure;
    EXPECT_NE(status().find("not current"), std::string::npos) << status();
    // A failed merge leaves the last good text on show; only the status and the failure box
    // change.
    EXPECT_EQ(drawnLines(), good);

    // Meanwhile the console heard of the failure once, not at every check.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(server->output(), "Merger starter successfully\nCode merged successfully\n"
                                "Exception : Can't open file ./lib/gone.h\n");

    // Only the missing file appears and no file already read is touched, so recovery depends on
    // the page's checks noticing a path that did not exist before.
    writeFile("lib/gone.h", "int g;\n");
    ASSERT_TRUE(waitUntil("document.getElementById('failure').hidden", 5));
    EXPECT_EQ(status().find("not current"), std::string::npos);
    EXPECT_EQ(drawnLines(), linesOf(readFile("merge.cpp")));
}

TEST_F(Page, NamesTheReadingAndWhereEachFileWasFound) {
    writeFile("libs/geo/point.hpp", "#pragma once\nstruct Point { int x; };\n");
    writeFile("app/main.cpp", "#include <geo/point.hpp>\n#include \"../libs/geo/point.hpp\"\n");
    openWith({"-I", "libs", "app/main.cpp"});
    EXPECT_EQ(eval("document.getElementById('reading').textContent"),
              "includes read as a compiler reads them, with -I libs");
    // The expected text contains a parenthesis followed by a quote, which would end a plain raw
    // string; hence the x in its delimiters.
    EXPECT_EQ(eval("[...document.querySelectorAll('#outline button')].map(b => b.textContent)")
                  .dump(),
              R"x(["app/main.cpp","libs/geo/point.hpp (<>, -I libs)"])x");
    // A failed merge still lists the sections it reached.
    writeFile("app/main.cpp", "#include <geo/point.hpp>\n#include \"gone.h\"\n");
    ASSERT_TRUE(waitUntil("!document.getElementById('failure').hidden", 5));
    // Reads the list items rather than the buttons, so an entry counts whether or not it is a
    // link.
    EXPECT_EQ(eval("[...document.querySelectorAll('#outline li')].map(b => b.textContent)").dump(),
              R"x(["app/main.cpp","libs/geo/point.hpp (<>, -I libs)"])x");
}

TEST_F(Page, LeadsFromTheOutlineTheLineBoxAndACompilerMessageToTheSourceLine) {
    writeTree(400);
    writeFile("main.cpp", "#include \"lib/a.h\"\n#include \"lib/b.h\"\n#include \"q.h\"\n");
    // With two spaces after #include the line is not read as an include in this mode: it stays in
    // the text as it is and is reported as a problem, and x.h need not exist.
    writeFile("q.h", "int q = 0;\n#include  \"x.h\"\n");
    open("main.cpp");
    // The outline nests the sections as included, each a link to its
    // banner; b.h comes twice, by two path texts.
    const Json outline = eval(
        "[...document.querySelectorAll('#outline button')].map(b => [b.textContent, "
        "b.style.paddingLeft])");
    // Each level of nesting adds 1.2em: lib/b.h stands at 2.4em inside lib/a.h and at 1.2em where
    // main.cpp includes it itself.
    EXPECT_EQ(outline.dump(),
              R"([["main.cpp","0em"],["./lib/a.h","1.2em"],["./lib/b.h","2.4em"],)"
              R"(["./lib/b.h","1.2em"],["./q.h","1.2em"]])");
    EXPECT_EQ(eval("document.getElementById('reading').textContent"),
              "includes read exactly: #include \"PATH\" beside the including file");
    // nth-child counts from 1, so this is the last entry, q.h.
    click("#outline li:nth-child(5) button");
    ASSERT_TRUE(waitUntil("document.querySelector('.line.current')"));
    EXPECT_EQ(eval("document.querySelector('.line.current .code').textContent"),
              "/** vantrel -> q.h **/");

    typeAndEnter("#jump-to", "Main.cpp:100:5: error: 'x' was not declared in this scope");
    ASSERT_TRUE(waitUntil("document.querySelector('.line.current[data-line=\"100\"]')"));
    EXPECT_EQ(note(), "line 100: ./lib/b.h:93");
    EXPECT_EQ(topRow()["code"], "int b_93 = 93;");

    // The problem links to its line.
    const std::string problem = eval("document.querySelector('#problems button').textContent");
    EXPECT_EQ(problem.rfind("./q.h:2: warning:", 0), 0u) << problem;
    click("#problems button");
    ASSERT_TRUE(waitUntil("document.querySelector('.line.current .code').textContent === "
                          "'#include  \"x.h\"'"));
}

TEST_F(Page, ShowsHostileCodeAsTextAndMarksInvisibleCharacters) {
    // Put into the page as markup, the first line would close a script element and open another,
    // and the second would run its onerror once the image failed to load. The third holds
    // direction controls that make a comment look like code.
    writeFile("main.cpp",
              "// </script><script>alert(1)</script>\n"
              "const char* s = \"<img src=x onerror=alert(1)>\";\n"
              "bool isAdmin = false; /*\xe2\x80\xae } \xe2\x81\xa6 if (isAdmin) \xe2\x81\xa9 "
              "\xe2\x81\xa6 begin admins only */\n");
    open("main.cpp");
    std::vector<std::string> lines = drawnLines();
    // Two opening lines and three of source; the indexes below rely on this.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "// </script><script>alert(1)</script>");
    EXPECT_EQ(lines[3], "const char* s = \"<img src=x onerror=alert(1)>\";");
    EXPECT_EQ(lines[4],
              "bool isAdmin = false; /*<U+202E> } <U+2066> if (isAdmin) <U+2069> <U+2066> begin "
              "admins only */");
    // Only the line with the direction controls is marked; markup in the code is no reason for a
    // mark.
    EXPECT_EQ(eval("[...document.querySelectorAll('.line.suspect')].map(r => r.dataset.line)").dump(),
              R"(["5"])");
    EXPECT_EQ(eval("document.querySelector('.line.suspect .flag').textContent"), "!");
    // Had the code been parsed as HTML, there would be an image, and more scripts than the page's
    // own one.
    EXPECT_EQ(eval("document.querySelectorAll('img').length"), 0);
    EXPECT_EQ(eval("document.scripts.length"), 1);
    // An alert would have left this event. Events are kept from the moment the tab was attached,
    // so one raised during loading would be found too.
    EXPECT_TRUE(browser->eventsOf("Page.javascriptDialogOpening").empty());
    // Nothing was asked of another origin.
    for (const Json& request : browser->eventsOf("Network.requestWillBeSent")) {
        EXPECT_EQ(request["params"]["request"]["url"].get<std::string>().rfind(
                      "http://localhost:8080/", 0),
                  0u)
            << request.dump();
    }
}

TEST_F(Page, AHiddenPageAsksNothing) {
    writeTree(3);
    open("main.cpp");
    // Opening a second tab hides the first, while `tab` still names the first, so the expressions
    // below run in the hidden page.
    const std::string other = browser->openTab();
    ASSERT_TRUE(waitUntil("document.hidden"));
    // What was on its way by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Events are kept, so the count can only grow; an equal count later means no request was made
    // in between.
    const size_t before = browser->eventsOf("Network.requestWillBeSent").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(browser->eventsOf("Network.requestWillBeSent").size(), before);
    browser->activate(tab);
    ASSERT_TRUE(waitUntil("!document.hidden"));
    // Somewhat longer than the page needs to follow an edit, so at least one check should fall
    // within it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_GT(browser->eventsOf("Network.requestWillBeSent").size(), before);
    // While nothing changed, the checks were answered 304: one console
    // line, for the one text sent.
    EXPECT_EQ(server->output(), "Merger starter successfully\nCode merged successfully\n");
}

}  // namespace
