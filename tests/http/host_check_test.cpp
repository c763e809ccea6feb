/*
 * Checks which Host header values count as naming this machine. The first test gives isLocalHost a
 * fixed set of names, so its answers do not depend on where it runs. The second collects the names
 * from a small hosts file and resolv.conf that it writes, together with the real host name, and
 * passes them to the same check.
 */
#include "http/host_check.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <unistd.h>

#include "scratch.hpp"

namespace {

std::string thisHost() {
    // Zero-filled, and one byte longer than the length given to gethostname, so the name ends in a
    // NUL even if it was cut short.
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

TEST(HostCheck, AnswersAddressesLocalhostAndTheMachinesNamesOnly) {
    const MachineNames machine({"build-box", "build-box.lab.example"});
    struct Case {
        std::string host;
        bool local;
    };
    // An address passes in any numeric spelling: 127.1, 0x7f.1 and 2130706433 (127 * 2^24 + 1) are
    // all 127.0.0.1. IPv6 needs its brackets. Names must match up to their end, so a.b.localhost
    // passes but localhost followed by another domain does not.
    const std::vector<Case> cases = {
        {"localhost", true},
        {"localhost:8080", true},
        {"LOCALHOST.", true},
        {"LocalHost.:80", true},
        {"app.localhost", true},
        {"a.b.localhost:1", true},
        {"127.0.0.1", true},
        {"127.0.0.1:80", true},
        {"127.1", true},
        {"0x7f.1", true},
        {"2130706433", true},
        {"192.168.1.20:8080", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[fe80::1]:", true},
        {"build-box", true},
        {"BUILD-BOX.lab.example.:8080", true},
        {"", false},
        {"attacker.example", false},
        {"attacker.example:8080", false},
        {"localhost.attacker.example", false},
        {"evil.localhost.attacker.com", false},
        {"localhostx", false},
        {"build-box.attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"1.2.3.4 x", false},
        {"127.0.0.1:x", false},
        {"::1", false},
        {"[::1", false},
        {"[nope]", false},
        {"[::1]x", false},
        {"localhost:8080:80", false},
        {"0x7f.1.attacker", false},
        {"999.1.1.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isLocalHost(c.host, machine), c.local) << '"' << c.host << '"';
    }
}

TEST(HostCheck, ReadsTheMachinesNamesFromItsOwnFiles) {
    ScratchDirectory scratch;
    const std::string host = thisHost();
    ASSERT_FALSE(host.empty());
    // The commented name and the line for other must add nothing; only the line that lists this
    // host gives an alias.
    writeFile("hosts", "# comment " + host + ".commented.example\n127.0.0.1 localhost\n"
                       "127.0.1.1 " + host + ".corp.example " + host + "  # it\n"
                       "10.0.0.9 other.corp.example other\n");
    writeFile("resolv.conf", "nameserver 10.0.0.1\nsearch lab.example other.example\n");
    const MachineNames names = MachineNames::ofThisMachine("hosts", "resolv.conf");
    std::vector<std::string> expected{host};
    // A name with a domain of its own gets none from the search list.
    if (host.find('.') == std::string::npos) {
        // The order counts, as whole vectors are compared: the bare name, the one from the hosts
        // file, then the one with the first search domain. For a host "box" that is box,
        // box.corp.example and box.lab.example; other.example is not used.
        expected = {host, host + ".corp.example", host + ".lab.example"};
    }
    for (std::string& name : expected) {
        for (char& c : name) {
            // The names are expected in lower case even if the host name has capitals. The cast to
            // unsigned char is needed because tolower is undefined for negative values.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    EXPECT_EQ(names.all(), expected);
    EXPECT_TRUE(isLocalHost(host + ":8080", names));
    EXPECT_FALSE(isLocalHost("other.corp.example", names));

    // Files that cannot be read leave the bare name.
    EXPECT_EQ(MachineNames::ofThisMachine("missing", "missing").all(),
              std::vector<std::string>{expected.front()});
}

}  // namespace
