#include "connections/connection_gate.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connections/connection_registry.hpp"

namespace {

using namespace std::chrono_literals;

// A listening socket on a loopback port of the kernel's choice, which the
// gate then answers accept for. Non-blocking, so that an accept with nothing
// to hand over comes back at once.
class GatedListener {
public:
    explicit GatedListener(size_t perAddress) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd, 64), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        GateLimits limits;
        limits.perAddress = perAddress;
        limits.reservedDescriptors = 8;
        limits.silentFor = 300ms;
        limits.waitForRoom = 300ms;
        openConnectionGate(fd, limits);
    }
    // The gate is the process's own: it gates no socket once this ends.
    ~GatedListener() {
        openConnectionGate(-1, {});
        ::close(fd);
    }

    int connectClient() const {
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return client;
    }

    // What the library would get within `within`: a connection and its
    // registry entry, or nothing.
    ConnectionRegistry::Handle accept(std::chrono::milliseconds within = 500ms) const {
        const auto until = std::chrono::steady_clock::now() + within;
        do {
            const int got = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (got >= 0) {
                ConnectionRegistry::Handle admitted = takeAdmittedConnection();
                EXPECT_NE(admitted, nullptr);
                EXPECT_EQ(admitted->fd, got);
                return admitted;
            }
            EXPECT_EQ(errno, EAGAIN);
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < until);
        return nullptr;
    }

private:
    int fd = -1;
    int port = 0;
};

// What the client sees of its connection within a second: its end, a reset,
// or nothing yet.
enum class Seen { Nothing, End, Reset };
Seen seenBy(int client) {
    pollfd ready{client, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) {
        return Seen::Nothing;
    }
    char byte;
    const ssize_t got = ::recv(client, &byte, 1, MSG_DONTWAIT);
    return got == 0 ? Seen::End : got < 0 && errno == ECONNRESET ? Seen::Reset : Seen::Nothing;
}

void closeServed(const ConnectionRegistry::Handle& connection) {
    ::close(connection->fd);
    connectionRegistry().release(connection->fd, connection->inode);
}

// A connection is handed over only once it has sent something; one that
// stays silent is closed by the gate, without the library ever seeing it.
TEST(ConnectionGate, HoldsSilentConnectionsUntilTheySpeak) {
    GatedListener listener(8);
    int speaking = listener.connectClient();
    int silent = listener.connectClient();
    EXPECT_EQ(listener.accept(100ms), nullptr) << "handed over before a byte came";
    EXPECT_EQ(connectionRegistry().countOf("127.0.0.1"), 2u) << "held ones count for their address";
    ASSERT_EQ(::send(speaking, "G", 1, 0), 1);
    ConnectionRegistry::Handle served = listener.accept();
    ASSERT_NE(served, nullptr);
    char byte = 0;
    EXPECT_EQ(::recv(served->fd, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'G');
    EXPECT_EQ(listener.accept(500ms), nullptr);  // meanwhile the silent one's time ran out
    EXPECT_EQ(seenBy(silent), Seen::End);
    EXPECT_EQ(connectionRegistry().countOf("127.0.0.1"), 1u);
    closeServed(served);
    ::close(speaking);
    ::close(silent);
}

// Over its address's share, a connection waits for room: it is let in when
// one of that address's connections closes, and reset when none does in time.
TEST(ConnectionGate, LetsAConnectionOverTheShareWaitForRoom) {
    GatedListener listener(2);
    std::vector<int> clients;
    std::vector<ConnectionRegistry::Handle> served;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(listener.connectClient());
        ASSERT_EQ(::send(clients.back(), "G", 1, 0), 1);
    }
    served.push_back(listener.accept());
    served.push_back(listener.accept());
    ASSERT_NE(served[0], nullptr);
    ASSERT_NE(served[1], nullptr);
    EXPECT_EQ(listener.accept(100ms), nullptr) << "a third connection of one address was let in";
    closeServed(served[0]);
    ConnectionRegistry::Handle third = listener.accept();
    ASSERT_NE(third, nullptr) << "the released connection still counted";

    clients.push_back(listener.connectClient());
    ASSERT_EQ(::send(clients.back(), "G", 1, 0), 1);
    EXPECT_EQ(listener.accept(600ms), nullptr);
    EXPECT_EQ(seenBy(clients.back()), Seen::Reset) << "left waiting past its time";
    closeServed(served[1]);
    closeServed(third);
    for (int client : clients) {
        ::close(client);
    }
    EXPECT_EQ(connectionRegistry().size(), 0u);
}

}  // namespace
