// The code route inside this process, so that the sanitizers watch the
// handler itself: a failing request must leave nothing behind.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "http/service.hpp"
#include "scratch.hpp"

namespace {

TEST(CodeRoute, ReleasesTheErrorOfAFailedMerge) {
    ScratchDirectory scratch;
    std::string program = "merger", entry = "missing.c";
    char* arguments[] = {program.data(), entry.data(), nullptr};
    char** argv = arguments;

    httplib::Server server;
    configureServer(server);
    registerRoutes(server, argv, 1, IncludeReading{});
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 3; ++i) {
        auto res = client.Get("/code");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(res->body, "");
    }
    writeFile("missing.c", "now here\n");
    auto res = client.Get("/code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "/** vantrel -> missing.c **/\n\nnow here\n");

    server.stop();
    serving.join();
    // LeakSanitizer, in the sanitized build, checks at exit that the three
    // caught errors were released.
}

}  // namespace
