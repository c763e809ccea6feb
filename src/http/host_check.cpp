/*
 * Reduces a Host header to a bare name and accepts it when that name is an address literal,
 * localhost or a name below it, or one of the machine's own. isLocalHost passes the header through
 * hostNameOf, which refuses a malformed value, and then tries the literal tests and
 * MachineNames::contains. Header and machine names are both lower-cased and lose one trailing dot,
 * so plain equality is enough to compare them. The machine's names are gathered beforehand, so
 * checking a header reads no file.
 */
#include "http/host_check.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string withoutTrailingDot(std::string name) {
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// True for empty text too, so hostNameOf takes "localhost:" as a host with an empty port.
bool allDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The forms a browser's URL parser reads as an IPv4 address (127.1, 0x7f.1,
// 2130706433) are the ones inet_aton takes; it is given only the characters
// of those forms, since it would pass over text after a blank.
bool isIpv4Literal(const std::string& name) {
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isxdigit(c) || c == 'x' || c == '.';
    });
    in_addr address{};
    return plain && ::inet_aton(name.c_str(), &address) != 0;
}

bool isIpv6Literal(const std::string& name) {
    // inet_pton takes the address without brackets, so both must be there, with at least one
    // character between them.
    if (name.size() < 3 || name.front() != '[' || name.back() != ']') {
        return false;
    }
    in6_addr address{};
    return ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &address) == 1;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

MachineNames::MachineNames(std::vector<std::string> given) {
    for (std::string& name : given) {
        name = withoutTrailingDot(lowerCase(name));
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
}

MachineNames MachineNames::ofThisMachine(const std::string& hostsFile,
                                         const std::string& resolverFile) {
    // One byte more than gethostname is told of, and zeroed, so a name that fills the buffer still
    // ends in a zero.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0 || buffer[0] == '\0') {
        return MachineNames({});
    }
    const std::string host = withoutTrailingDot(lowerCase(buffer));
    std::vector<std::string> names{host};
    // A line of /etc/hosts that names the host lists its other names, the
    // one with the domain among them.
    std::ifstream hosts(hostsFile);
    for (std::string line; std::getline(hosts, line);) {
        std::vector<std::string> words = wordsOf(line);
        for (std::string& word : words) {
            word = withoutTrailingDot(lowerCase(word));
        }
        // The first word is the address, so the host is looked for from the second on, and as a
        // whole word.
        if (words.size() < 2 || std::find(words.begin() + 1, words.end(), host) == words.end()) {
            continue;
        }
        for (auto word = words.begin() + 1; word != words.end(); ++word) {
            if (word->rfind(host + ".", 0) == 0) {
                names.push_back(*word);
            }
        }
    }
    std::ifstream resolver(resolverFile);
    for (std::string line; std::getline(resolver, line);) {
        const std::vector<std::string> words = wordsOf(line);
        // Only a host name without a dot gets a domain added: "box" with "search lan home" gives
        // "box.lan".
        if (words.size() >= 2 && (words[0] == "domain" || words[0] == "search") &&
            host.find('.') == std::string::npos) {
            names.push_back(host + "." + words[1]);
        }
    }
    return MachineNames(std::move(names));
}

bool MachineNames::contains(std::string_view lowerName) const {
    return std::find(names.begin(), names.end(), lowerName) != names.end();
}

std::optional<std::string> hostNameOf(std::string_view value) {
    std::string_view name = value;
    // Bracketed: an IPv6 literal, whose colons are its own.
    const size_t close = value.rfind(']');
    const size_t colon = value.rfind(':');
    // A colon begins a port only after the closing bracket: "[::1]:8080" splits into "[::1]" and
    // "8080", while "[::1]" stays whole.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        if (!allDigits(value.substr(colon + 1))) {
            return std::nullopt;
        }
        name = value.substr(0, colon);
    }
    const bool bracketed = !name.empty() && name.front() == '[';
    // A bare "::1" ends up here as ":" with "1" taken for its port, and is refused for the colon
    // left over.
    if (bracketed ? name.back() != ']' : name.find_first_of(":[]") != std::string_view::npos) {
        return std::nullopt;
    }
    return withoutTrailingDot(lowerCase(name));
}

bool isLocalHost(std::string_view hostHeader, const MachineNames& machine) {
    const std::optional<std::string> name = hostNameOf(hostHeader);
    // ":80" and "." are well formed but leave an empty name.
    if (!name || name->empty()) {
        return false;
    }
    return isIpv4Literal(*name) || isIpv6Literal(*name) || *name == "localhost" ||
           endsWith(*name, ".localhost") || machine.contains(*name);
}
