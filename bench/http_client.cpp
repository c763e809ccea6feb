/*
 * Fetches bodies over a loopback socket and reports only their size, so a load run spends little
 * on the client side. The socket opens lazily in the first get and is reused by later ones; buffer
 * carries received bytes between calls. A failed exchange drops both through reconnect, so the
 * next get starts clean.
 */
#include "http_client.hpp"

#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "merger_process.hpp"

KeepAliveClient::KeepAliveClient(int port) : port(port) {}

KeepAliveClient::~KeepAliveClient() {
    if (sock >= 0) {
        ::close(sock);
    }
}

bool KeepAliveClient::reconnect() {
    if (sock >= 0) {
        ::close(sock);
    }
    // Bytes of a broken exchange must not be parsed as the head of the next answer.
    buffer.clear();
    sock = connectLoopback(port);
    return sock >= 0;
}

size_t KeepAliveClient::get(const std::string& target, const std::string& extraHeaders,
                            std::chrono::steady_clock::time_point* firstByte) {
    if (sock < 0 && !reconnect()) {
        return 0;
    }
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the process.
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        reconnect();
        return 0;
    }
    char chunk[1 << 16];
    size_t headerEnd = std::string::npos;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(sock, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            reconnect();
            return 0;
        }
        if (firstByte != nullptr && buffer.empty()) {
            *firstByte = std::chrono::steady_clock::now();
        }
        buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buffer.substr(0, headerEnd);
    size_t lengthAt = head.find("Content-Length: ");
    bool ok = head.compare(0, 12, "HTTP/1.1 200") == 0 && lengthAt != std::string::npos;
    size_t length = ok ? std::strtoull(head.c_str() + lengthAt + 16, nullptr, 10) : 0;
    // With headerEnd 80 and length 1000, want is 1084; if 500 bytes are buffered, the loop
    // receives the other 584 into chunk and drops them.
    size_t want = headerEnd + 4 + length;
    // Read the body straight past the buffer: only its size matters here.
    size_t have = buffer.size();
    while (have < want) {
        ssize_t n = ::recv(sock, chunk, std::min(sizeof(chunk), want - have), 0);
        if (n <= 0) {
            reconnect();
            return 0;
        }
        have += static_cast<size_t>(n);
    }
    // The body's tail never entered buffer, so want can exceed its size.
    buffer.erase(0, std::min(want, buffer.size()));
    if (head.find("Connection: close") != std::string::npos) {
        reconnect();
    }
    return ok ? length : 0;
}

size_t getOnce(int port, const std::string& target, const std::string& extraHeaders) {
    KeepAliveClient client(port);
    return client.get(target, "Connection: close\r\n" + extraHeaders);
}

TimedGet timedGetOnce(int port, const std::string& target) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Stays equal to start when no byte arrives, which gives 0 for firstByteSeconds.
    Clock::time_point first = start;
    KeepAliveClient client(port);
    const size_t bytes = client.get(target, "Connection: close\r\n", &first);
    const Clock::time_point end = Clock::now();
    return {bytes, std::chrono::duration<double>(first - start).count(),
            std::chrono::duration<double>(end - start).count()};
}
