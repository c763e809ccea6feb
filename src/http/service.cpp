#include "http/service.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "http/byte_range.hpp"
#include "http/connection_gate.hpp"
#include "http/connection_registry.hpp"
#include "http/connection_workers.hpp"
#include "http/interposed.hpp"
#include "http/request_screening.hpp"
#include "http/request_head_guard.hpp"
#include "io/console.hpp"
#include "io/memory_policy.hpp"
#include "io/task_limit.hpp"
#include "merge/diagnostics.hpp"
#include "merge/shared_merge.hpp"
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

// Pieces smaller than this are gathered into one send; larger ones go as
// they are, straight from the text's buffers.
constexpr size_t kGatherBelow = 64 * 1024;
constexpr size_t kGatherBuffer = 256 * 1024;
// What one call of the provider sends at most, so that the library can
// notice a closed connection between calls.
constexpr size_t kSendPerCall = 4 << 20;

// Sends pieces through the sink, small ones in a row as one write. A small
// piece is copied only once another joins it; a lone one goes as it lies.
class Gather {
public:
    explicit Gather(httplib::DataSink& sink) : sink(sink) {}

    bool add(std::string_view piece) {
        if (piece.size() >= kGatherBelow) {
            return flush() && write(piece);
        }
        if (waiting.size() + piece.size() > kGatherBuffer && !flush()) {
            return false;
        }
        if (waiting.empty()) {
            waiting = piece;
            return true;
        }
        if (copy.empty()) {
            copy.reserve(kGatherBuffer);
            copy.append(waiting);
        }
        copy.append(piece);
        waiting = copy;
        return true;
    }

    bool flush() {
        const bool sent = waiting.empty() || write(waiting);
        waiting = {};
        copy.clear();
        return sent;
    }

private:
    bool write(std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); }

    httplib::DataSink& sink;
    std::string_view waiting;  // the bytes not yet sent: one piece, or `copy`
    std::string copy;
};

// The slice [first, first + length) of the text. Whatever offset and length
// the library asks for, nothing outside the slice is ever sent. Its last
// byte waits until merge.cpp has been written: the answer goes out while the
// side file is written, and a client that has the whole answer finds
// merge.cpp holding it. Once it is written, nothing is held back.
httplib::ContentProvider sliceOf(std::shared_ptr<const MergedText> text, size_t first,
                                 size_t length, std::shared_future<void> sideFileWritten) {
    return [text = std::move(text), first, length, sideFileWritten = std::move(sideFileWritten)](
               size_t offset, size_t wanted, httplib::DataSink& sink) {
        if (offset >= length) {
            return false;
        }
        size_t bytes = std::min({wanted, length - offset, kSendPerCall});
        const bool written =
            sideFileWritten.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (offset + bytes == length && !written) {
            if (bytes > 1) {
                --bytes;  // sent by the next call, after the wait
            } else {
                sideFileWritten.wait();
            }
        }
        Gather gather(sink);
        bool sent = true;
        text->forEachPieceIn(first + offset, bytes,
                             [&](std::string_view piece) { return sent = gather.add(piece); });
        return sent && gather.flush();
    };
}

// Without validators of its own, the service can never match an If-Range: the
// range is then ignored and the whole text sent.
ByteRange requestedRange(const httplib::Request& request, size_t size) {
    if (!request.has_header("Range") || request.has_header("If-Range")) {
        return ByteRange{ByteRange::Kind::Whole, 0, size};
    }
    return selectRange(request.get_header_value("Range"), size);
}

// A browser shows text/plain without a charset in its own default encoding,
// which garbles every non-ASCII byte of a UTF-8 tree. Only a text that is
// valid UTF-8 is labelled so; any other keeps the browser's default.
const char* contentTypeOf(bool validUtf8) {
    return validUtf8 ? "text/plain; charset=utf-8" : "text/plain";
}

void answerWithText(const httplib::Request& request, httplib::Response& response,
                    const MergeOutcome& outcome) {
    const size_t size = outcome.text->size();
    const ByteRange range = requestedRange(request, size);
    response.set_header("Accept-Ranges", "bytes");
    // An answer without body bytes has nothing to hold back.
    if (request.method == "HEAD" || range.kind == ByteRange::Kind::Unsatisfiable ||
        range.length == 0) {
        outcome.sideFileWritten.wait();
    }
    switch (range.kind) {
        case ByteRange::Kind::Whole:
            break;
        case ByteRange::Kind::Part:
            response.status = 206;
            response.set_header("Content-Range", contentRange(range, size));
            break;
        case ByteRange::Kind::Unsatisfiable:
            response.status = 416;
            response.set_header("Content-Range", contentRange(range, size));
            return;
    }
    // A fixed-length content provider, not set_content: the library compresses
    // a plain body (and a chunked provider) for any client that accepts gzip
    // or br, and the answer must be the merged text byte for byte. The
    // provider also sends the text without copying it.
    const char* type = contentTypeOf(outcome.validUtf8);
    response.set_content_provider(
        range.length, type,
        sliceOf(outcome.text, range.first, range.length, outcome.sideFileWritten));
}

// Each connection's thread, from its first byte to its close. Silent
// connections hold none, idle ones are closed when threads run short, and
// slow heads are cut off within seconds, so this many are only ever reached
// by someone sending heads on thousands of connections at once; those then
// wait their turn. Well inside the task limit, wherever one is set.
constexpr size_t kMaxWorkerThreads = 4096;
// Threads the service needs beside its workers, and tasks that other
// processes of its control group may hold.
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
constexpr int kRetryAfterSeconds = 2;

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
// walks through: a handful at most; the rest is slack for the library.
constexpr int kDescriptorsForMerges = 64;

// Each request that shares a merge writes its own console line.
void answerOutcome(const httplib::Request& request, httplib::Response& response,
                   const MergeOutcome& outcome) {
    switch (outcome.kind) {
        case MergeOutcome::Kind::Merged:
            printLine("Code merged successfully");
            answerWithText(request, response, outcome);
            break;
        case MergeOutcome::Kind::SourceFailed:
            printLine("Exception : " + outcome.message);
            response.status = 500;
            break;
        case MergeOutcome::Kind::Busy:
            response.status = 503;
            response.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
            break;
        case MergeOutcome::Kind::Failed:
            // Answered by the library, as any error a handler lets out.
            std::rethrow_exception(outcome.error);
    }
}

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

void registerCodeRoute(httplib::Server& server, char** argv) {
    sayWhatTheEntryIs(argv[1]);
    startSideFile();
    auto merges =
        std::make_shared<SharedMerges>(SharedMerges::Limits{kHeldTextBytes, kWaitForTextRoom});
    server.Get("/code",
               [argv, merges](const httplib::Request& request, httplib::Response& response) {
                   std::string entryPath(argv[1]);
                   answerOutcome(request, response, *merges->run(entryPath));
               });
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
