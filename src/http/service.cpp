#include "http/service.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "connections/connection_gate.hpp"
#include "connections/connection_registry.hpp"
#include "connections/connection_workers.hpp"
#include "connections/interposed.hpp"
#include "connections/request_head_guard.hpp"
#include "http/request_screening.hpp"
#include "http/routes.hpp"
#include "io/console.hpp"
#include "io/memory_policy.hpp"
#include "io/task_limit.hpp"
#include "merge/diagnostics.hpp"
#include "http/shared_merge.hpp"
#include "merge/side_file.hpp"

namespace {

RequestHeadGuard& requestHeadGuard() {
    static RequestHeadGuard guard(RequestHeadGuard::Limits{});
    return guard;
}

// Only SO_REUSEADDR, so a restart binds at once over old TIME_WAIT entries.
// The library's default asks for SO_REUSEPORT, which would let a second
// instance share the port and take half of the requests.
void exclusivePortOptions(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// The library listens with a backlog of 5, so a burst of connections waits
// for SYN retries (a second and more). Listening again only changes the
// backlog; the kernel caps it at the system's maximum (net.core.somaxconn).
void acceptBursts(socket_t listening) { ::listen(listening, INT_MAX); }

// Each connection's thread, from its first byte to its close. Silent
// connections hold none, idle ones are closed when threads run short, and
// slow heads are cut off within seconds, so this many are only ever reached
// by someone sending heads on thousands of connections at once; those then
// wait their turn. Well inside the task limit, wherever one is set.
constexpr size_t kMaxWorkerThreads = 4096;
// Threads the service needs beside its workers (the merge thread, the side
// file's, the gate's, at most 8 readers that read a large tree ahead and 8
// helpers that hash a large text and read a large file in parts), and tasks
// that other processes of its control group may hold.
constexpr size_t kTasksKeptBesideWorkers = 32;
constexpr std::chrono::seconds kIdleWorkerLife{5};
constexpr size_t kKeepAliveRequests = 100;
// How long a connection may wait for its next request, or for its first.
constexpr std::chrono::seconds kKeepAlive{5};
// How long a connection over its address's share waits for one of that
// address's connections to close.
constexpr std::chrono::milliseconds kWaitForAddressRoom{1000};

// Merged texts held by answers still being sent, beyond which a new merge
// waits: at least this much, or three times the latest text when that is
// more, so a large tree is never refused for its own size. A reader that
// stops reading holds its text until the write timeout, twice, cuts it off.
constexpr size_t kHeldTextBytes = size_t(256) << 20;
constexpr std::chrono::milliseconds kWaitForTextRoom{10000};

// A browser opens six connections to a host; 64 leaves room for several
// users behind one address (a NAT) and for tools that open more.
constexpr size_t kConnectionsPerAddress = 64;

size_t workerThreads() {
    const std::optional<size_t> tasks = taskLimit();
    if (!tasks) {
        return kMaxWorkerThreads;
    }
    const size_t workers = *tasks > 2 * kTasksKeptBesideWorkers ? *tasks - kTasksKeptBesideWorkers
                                                                 : *tasks / 2;
    return std::clamp<size_t>(workers, 1, kMaxWorkerThreads);
}
// A merge holds a source file, the side file's temporary and the folders it
// walks through, and the readers that read ahead for large merges a file
// each (4 at most): a handful; the rest is slack for the library.
constexpr int kDescriptorsForMerges = 64;

}  // namespace

void configureServer(httplib::Server& server) {
    // Source files' buffers, the pieces of merged texts, are allocated and
    // freed on whichever worker leads a merge.
    applyMemoryPolicy();
    const size_t workers = workerThreads();
    server.new_task_queue = [workers] {
        ServedConnection::Limits served;
        served.keepAlive = kKeepAlive;
        return new ConnectionWorkers(workers, kIdleWorkerLife, served,
                                     [] { connectionRegistry().drainLongestIdle(); });
    };
    server.set_keep_alive_timeout(kKeepAlive.count());
    // The headers and the body leave in separate writes; with Nagle's
    // algorithm the body's last segment can wait for a delayed ACK (40 ms).
    server.set_tcp_nodelay(true);
    // 0.11.4 closes a keep-alive connection after 5 requests, 0.18.7 after
    // 100: the same on both.
    server.set_keep_alive_max_count(kKeepAliveRequests);
    screenRequests(server, MachineNames::ofThisMachine());
}

void registerRoutes(httplib::Server& server, char** argv, int entry,
                    const IncludeReading& reading) {
    sayWhatTheEntryIs(argv[entry]);
    startSideFile();
    const MergeSource source(argv, entry, reading,
                             std::make_shared<SharedMerges>(
                                 SharedMerges::Limits{kHeldTextBytes, kWaitForTextRoom}));
    registerCodeRoute(server, source);
    registerMapRoute(server, source);
    registerWhereRoute(server, source);
    registerLinedRoute(server, source);
    registerPageRoute(server);
}

void serve(httplib::Server& server, const std::string& host, int port) {
    const char* missing = nullptr;
    if (!interposedCallsArrive(&missing)) {
        throw CannotBoundConnections(
            std::string("cannot bound its connections: the HTTP library's calls to ") + missing +
            " do not reach the service's own (built with its symbols hidden?); it does not "
            "serve without those bounds");
    }
    socket_t listening = INVALID_SOCKET;
    // The listening socket's options are set here, where it is made: the
    // port for this instance alone, and the socket kept for the gate.
    server.set_socket_options([&listening](socket_t sock) {
        exclusivePortOptions(sock);
        listening = sock;
    });
    if (!server.bind_to_port(host, port, 0)) {
        // The library closes the socket it failed to bind; errno still holds
        // the bind's reason.
        const int reason = errno;
        printError("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                   std::strerror(reason));
        return;
    }
    acceptBursts(listening);
    openConnectionGate(listening, {kConnectionsPerAddress, kDescriptorsForMerges, kKeepAlive,
                                   kWaitForAddressRoom});
    requestHeadGuard().watch();
    // Said once every thread of the start is running.
    if (host == "0.0.0.0") {
        printError("listening on every interface (" + host + ":" + std::to_string(port) +
                   ") with no authentication: whoever reaches the port can read the merged "
                   "text; stop it with Ctrl-C");
    }
    server.listen_after_bind();
    requestHeadGuard().stop();
}
