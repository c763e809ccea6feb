/*
 * Reads the address in the layout its family names and returns host text and port; an IPv6 scope
 * id is dropped.
 */
#include "connections/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

std::optional<HostAndPort> hostAndPortOf(const sockaddr_storage& address) {
    // Sized for the longest IPv6 text with its terminating null, so IPv4 fits too.
    char buffer[INET6_ADDRSTRLEN] = {};
    HostAndPort result;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof(buffer));
        // The port is stored in network order: bytes 0x1F 0x90 give 8080.
        result.port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof(buffer));
        result.port = ntohs(v6->sin6_port);
    } else {
        return std::nullopt;
    }
    result.host = buffer;
    return result;
}
