#include "http/connection_gate.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listening socket on a loopback port of the kernel's choice, which the
// gate then answers accept for. Non-blocking, so that an accept with nothing
// admitted comes back at once.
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
        openConnectionGate(fd, {perAddress, 8});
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
        // The connection is in the backlog once the handshake is done.
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 1000);
        return client;
    }

    // What the library would get: a connection, or -1 with EINTR when the
    // gate turned every waiting one away.
    AdmittedConnection accept() const {
        const int got = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (got < 0) {
            EXPECT_EQ(errno, EINTR);
            return {};
        }
        AdmittedConnection admitted = takeAdmittedConnection();
        EXPECT_EQ(admitted.fd, got);
        return admitted;
    }

private:
    int fd = -1;
    int port = 0;
};

// Whether the gate reset this client's connection.
bool wasReset(int client) {
    pollfd ready{client, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) {
        return false;
    }
    char byte;
    return ::recv(client, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

// One address holds at most its share; a released connection makes room
// before its address connects again.
TEST(ConnectionGate, CountsEachAddressAndReleasesOnClose) {
    GatedListener listener(2);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(listener.connectClient());
    }
    AdmittedConnection first = listener.accept();
    AdmittedConnection second = listener.accept();
    ASSERT_GE(first.fd, 0);
    ASSERT_GE(second.fd, 0);
    EXPECT_NE(first.inode, 0u);
    EXPECT_LT(listener.accept().fd, 0) << "a third connection of one address was let in";
    EXPECT_TRUE(wasReset(clients[2]));

    ::close(first.fd);
    releaseConnection(first);
    clients.push_back(listener.connectClient());
    AdmittedConnection again = listener.accept();
    EXPECT_GE(again.fd, 0) << "the released connection still counted";
    for (const AdmittedConnection& held : {second, again}) {
        ::close(held.fd);
        releaseConnection(held);
    }
    for (int client : clients) {
        ::close(client);
    }
}

// A descriptor number comes back for the next connection once closed: a late
// release of the old connection must not count off the new one.
TEST(ConnectionGate, TellsAReusedDescriptorByItsInode) {
    GatedListener listener(1);
    int oldClient = listener.connectClient();
    AdmittedConnection old = listener.accept();
    ASSERT_GE(old.fd, 0);
    // The next client connects while the old connection is still open, so
    // that its own socket does not take the number about to be freed.
    int newClient = listener.connectClient();
    ::close(old.fd);  // closed by the library, its release not yet run
    AdmittedConnection reused = listener.accept();
    ASSERT_EQ(reused.fd, old.fd) << "the kernel gave another number; nothing to tell apart";
    EXPECT_NE(reused.inode, old.inode);

    releaseConnection(old);  // late, and of the old connection
    int third = listener.connectClient();
    EXPECT_LT(listener.accept().fd, 0) << "the stale release counted off the new connection";
    EXPECT_TRUE(wasReset(third));

    ::close(reused.fd);
    releaseConnection(reused);
    int fourth = listener.connectClient();
    AdmittedConnection after = listener.accept();
    EXPECT_GE(after.fd, 0);
    ::close(after.fd);
    releaseConnection(after);
    for (int client : {oldClient, newClient, third, fourth}) {
        ::close(client);
    }
}

}  // namespace
