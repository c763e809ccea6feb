// In a real browser: a page whose name has been pointed at this machine (the
// end of a DNS rebinding) cannot read the merged text, while the same
// browser at localhost still gets it.
#include <gtest/gtest.h>

#include <string>

#include "headless_browser.hpp"
#include "merger_process.hpp"
#include "scratch.hpp"

namespace {

TEST(BrowserHostCheck, APageOfAnotherNameCannotReadTheText) {
    ScratchDirectory scratch;
    writeFile("main.c", "#include \"secret.h\"\nint main() { return 0; }\n");
    writeFile("secret.h", "int secret_answer = 42;\n");
    MergerProcess server(scratch.path(), {"main.c"});
    ASSERT_TRUE(server.waitUntilServing()) << server.output();

    HeadlessBrowser browser({"--host-resolver-rules=MAP attacker.example 127.0.0.1"});
    const std::string tab = browser.openTab();

    browser.navigate(tab, "http://attacker.example:8080/code");
    const std::string shown =
        browser.evaluate(tab, "document.documentElement.innerText").get<std::string>();
    EXPECT_EQ(shown.find("secret_answer"), std::string::npos) << shown;
    EXPECT_NE(shown.find("answers only for this machine's own names"), std::string::npos)
        << shown;
    // The page's own script, of the same origin as the service now, reads
    // no more than the refusal.
    const std::string read = browser
                                 .evaluate(tab,
                                           "fetch('/code').then(async r => r.status + ' ' + "
                                           "await r.text())")
                                 .get<std::string>();
    EXPECT_EQ(read.rfind("403 ", 0), 0u) << read;
    EXPECT_EQ(read.find("secret_answer"), std::string::npos) << read;
    EXPECT_FALSE(std::filesystem::exists("merge.cpp"));

    browser.navigate(tab, "http://localhost:8080/code");
    const std::string own =
        browser.evaluate(tab, "document.documentElement.innerText").get<std::string>();
    EXPECT_NE(own.find("int secret_answer = 42;"), std::string::npos) << own;
    EXPECT_EQ(server.errors(),
              "merger: refused a request for host \"attacker.example\": not a name of this "
              "machine (a web page of that name may have had it point here); use "
              "http://localhost:8080/code, or this machine's address from another one\n");
}

}  // namespace
