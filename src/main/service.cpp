#include "service.hpp"

#include <exception>
#include <memory>
#include <string>

#include <malloc.h>
#include <sys/socket.h>

#include "console.hpp"
#include "merge/merge.hpp"

namespace {

// Whether the library would go on to read a body for this request. It reads
// a POST, PUT, PATCH, DELETE or PRI without a length to the end of the
// connection, so those count as carrying one.
bool carriesBody(const httplib::Request& request) {
    if (request.has_header("Transfer-Encoding")) {
        return true;
    }
    if (request.has_header("Content-Length")) {
        return request.get_header_value("Content-Length").find_first_not_of('0') !=
               std::string::npos;
    }
    const std::string& method = request.method;
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
           method == "PRI";
}

httplib::Server::HandlerResponse refuseCostlyRequests(const httplib::Request& request,
                                                      httplib::Response& response) {
    if (carriesBody(request)) {
        response.status = 413;
    } else if (request.ranges.size() > 1) {
        response.status = 416;
    } else {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    // The library decides whether to keep the connection before this handler
    // runs, so a plain refusal would leave the unread body on the connection
    // to be parsed, and buffered, as the next request. A body provider that
    // fails at once makes the library close the connection right after the
    // headers; with no length announced, the client's body ends at that close.
    response.set_header("Connection", "close");
    response.set_content_provider("text/plain", [](size_t, httplib::DataSink&) { return false; });
    return httplib::Server::HandlerResponse::Handled;
}

// Only SO_REUSEADDR, so a restart binds at once over old TIME_WAIT entries.
// The library's default asks for SO_REUSEPORT, which would let a second
// instance share the port and take half of the requests.
void exclusivePortOptions(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Every open connection holds a worker for as long as it stays open, idle
// keep-alive connections and slow clients included; the library's default
// pool of max(8, cores - 1) is taken by a handful of them.
constexpr size_t kWorkerThreads = 256;

// Merged texts are allocated and freed on whichever worker serves the
// request. A fixed threshold sends every buffer of a megabyte or more
// straight back to the system when freed, instead of letting each worker's
// arena keep its own copy; it also keeps glibc from raising the threshold
// on its own after the first large free.
constexpr int kMmapThreshold = 1 << 20;
// Fixing the threshold also fixes the trim threshold at its small default, and
// an arena would then hand its free top back after every request only to
// fault it in again on the next: keep a couple of megabytes per arena instead.
constexpr int kTrimThreshold = 2 << 20;
// With hundreds of workers glibc would open up to eight arenas per core, each
// keeping its free top; a bounded set caps what is kept in all, while still
// leaving concurrent merges enough arenas not to queue on their locks.
constexpr int kArenas = 16;

}  // namespace

void configureServer(httplib::Server& server) {
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    ::mallopt(M_ARENA_MAX, kArenas);
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // The headers and the body leave in separate writes; with Nagle's
    // algorithm the body's last segment can wait for a delayed ACK (40 ms).
    server.set_tcp_nodelay(true);
    server.set_socket_options(exclusivePortOptions);
    server.set_pre_routing_handler(refuseCostlyRequests);
}

void registerCodeRoute(httplib::Server& server, char**& argv) {
    server.Get("/code", [&argv](const httplib::Request&, httplib::Response& response) {
        try {
            std::string entryPath(argv[1]);
            auto merged = std::make_shared<const std::string>(merge(entryPath));
            printLine("Code merged successfully");
            // A fixed-length content provider, not set_content: the library
            // compresses a plain body (and a chunked provider) for any client
            // that accepts gzip or br, and the answer must be the merged text
            // byte for byte. The provider also sends the text without copying it.
            response.set_content_provider(
                merged->size(), "text/plain",
                [merged](size_t offset, size_t length, httplib::DataSink& sink) {
                    return sink.write(merged->data() + offset, length);
                });
        } catch (std::exception* error) {
            std::unique_ptr<std::exception> owned(error);
            printLine(std::string("Exception : ") + owned->what());
            response.status = 500;
        }
    });
}
