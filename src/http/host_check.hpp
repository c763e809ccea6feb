#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which Host headers the service answers. A web page on another domain can
// have its name moved to 127.0.0.1 (DNS rebinding) and then read the service
// as its own origin; its requests still carry that domain as their Host. So
// only names that cannot be a stranger's are answered: address literals,
// localhost and its subdomains (RFC 6761 keeps them on the machine), and the
// machine's own names.

// The machine's own names, lower case and without a trailing dot.
class MachineNames {
public:
    explicit MachineNames(std::vector<std::string> names);

    // gethostname's name, and that name with its domain where this machine's
    // files say one (/etc/hosts, the domain or first search domain of
    // /etc/resolv.conf). Files only: nothing that could wait on a network.
    static MachineNames ofThisMachine(const std::string& hostsFile = "/etc/hosts",
                                      const std::string& resolverFile = "/etc/resolv.conf");

    bool contains(std::string_view lowerName) const;
    const std::vector<std::string>& all() const { return names; }

private:
    std::vector<std::string> names;
};

// The name part of a Host header's value, lower case, without its port or
// trailing dot; nothing when the value is not host[:port] at all.
std::optional<std::string> hostNameOf(std::string_view hostHeader);

// Whether a request whose Host header is `hostHeader` may be answered.
bool isLocalHost(std::string_view hostHeader, const MachineNames& machine);
