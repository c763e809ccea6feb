#include "connections/connection_registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One address holds at most its share; a release makes room at once.
TEST(ConnectionRegistry, CountsEachAddressAndReleasesOnClose) {
    ConnectionRegistry registry(2);
    ASSERT_NE(registry.admit(10, 100, "10.0.0.1"), nullptr);
    ASSERT_NE(registry.admit(11, 101, "10.0.0.1"), nullptr);
    EXPECT_EQ(registry.admit(12, 102, "10.0.0.1"), nullptr) << "a third of one address";
    EXPECT_NE(registry.admit(12, 102, "10.0.0.2"), nullptr) << "another address has its own";
    registry.release(10, 100);
    EXPECT_NE(registry.admit(13, 103, "10.0.0.1"), nullptr) << "the released one still counted";
    EXPECT_EQ(registry.countOf("10.0.0.1"), 2u);
    EXPECT_EQ(registry.size(), 3u);
}

// A descriptor number comes back for the next connection once closed: the
// late release of the old connection must not count off the new one, and a
// number accepted again means its old connection is gone.
TEST(ConnectionRegistry, TellsAReusedDescriptorByItsInode) {
    ConnectionRegistry registry(1);
    ASSERT_NE(registry.admit(7, 500, "10.0.0.1"), nullptr);
    // Closed by the library, and its number taken by a connection of
    // another address before the release ran.
    ASSERT_NE(registry.admit(7, 501, "10.0.0.2"), nullptr);
    EXPECT_EQ(registry.countOf("10.0.0.1"), 0u);
    registry.release(7, 500);  // late, and of the old connection
    EXPECT_EQ(registry.countOf("10.0.0.2"), 1u);
    EXPECT_EQ(registry.admit(8, 502, "10.0.0.2"), nullptr) << "the stale release counted off";
    registry.release(7, 501);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_NE(registry.admit(8, 502, "10.0.0.2"), nullptr);
}

// Whether the peer of `sock` has seen its end.
bool endedAtPeer(int sock) {
    pollfd ready{sock, POLLIN, 0};
    char byte;
    return ::poll(&ready, 1, 1000) > 0 && ::recv(sock, &byte, 1, MSG_DONTWAIT) == 0;
}

// Idle connections go longest idle first, one per call; busy ones and those
// idle for a moment only never.
TEST(ConnectionRegistry, DrainsTheLongestIdleConnectionOnly) {
    ConnectionRegistry registry(8);
    int pairs[3][2];
    ConnectionRegistry::Handle connections[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[i]), 0);
        connections[i] =
            registry.admit(pairs[i][0], 900 + static_cast<uint64_t>(i), i < 2 ? "a" : "b");
        ASSERT_NE(connections[i], nullptr);
    }
    // 1 went idle before 0; 2, of another host, first of all.
    ConnectionRegistry::enterIdle(*connections[2]);
    ConnectionRegistry::enterIdle(*connections[1]);
    ConnectionRegistry::enterIdle(*connections[0]);
    // Just answered, each may have its next request on the way.
    EXPECT_FALSE(registry.drainLongestIdle());
    std::this_thread::sleep_for(ConnectionRegistry::kIdleLongEnough +
                                std::chrono::milliseconds(20));
    EXPECT_TRUE(registry.drainLongestIdle("a"));
    EXPECT_TRUE(endedAtPeer(pairs[1][1])) << "not the longest idle of its host";
    EXPECT_TRUE(registry.drainLongestIdle());
    EXPECT_TRUE(endedAtPeer(pairs[2][1])) << "not the longest idle of all";
    // Its worker took a request: it is busy now.
    registry.leaveIdle(*connections[0]);
    EXPECT_FALSE(registry.drainLongestIdle());
    EXPECT_EQ(registry.longestIdleSince(), 0);
    pollfd busy{pairs[0][1], POLLIN, 0};
    EXPECT_EQ(::poll(&busy, 1, 0), 0) << "a busy connection was drained";
    for (auto& pair : pairs) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

}  // namespace
