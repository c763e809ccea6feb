#pragma once

#include <optional>
#include <string>

#include <sys/socket.h>

// A socket address as the HTTP library writes it in a request: the host as
// text (IPv4 dotted, IPv6 in inet_ntop's form) and the port. Nothing for an
// address of another family. The gate counts connections by the host, the
// guard tells connections apart by both ends.
struct HostAndPort {
    std::string host;
    int port = -1;
};

std::optional<HostAndPort> hostAndPortOf(const sockaddr_storage& address);
