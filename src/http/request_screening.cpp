#include "http/request_screening.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/byte_range.hpp"
#include "io/console.hpp"
#include "io/shown_bytes.hpp"

namespace {

// Refused host names said on standard error, each once: they are chosen by
// whoever sends the request, so both their number and their length are cut.
constexpr size_t kRefusedNamesSaid = 256;
constexpr size_t kShownNameBytes = 100;

constexpr char kUseInstead[] =
    "use http://localhost:8080/code, or this machine's address from another one";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Framing that a peer in front of the service could read otherwise than the
// library does (RFC 9112, sections 3.2, 5.1 and 6.3): a header name with
// whitespace before its colon, which the library keeps as another name;
// more than one Content-Length, of which it reads only the first; any
// Transfer-Encoding, a body this route never takes; and more than one Host,
// of which a proxy and the host check could each take another. Either way,
// what follows the head must never be read as a next request.
bool hasAmbiguousFraming(const httplib::Request& request) {
    size_t lengths = 0;
    size_t hosts = 0;
    for (const auto& [name, value] : request.headers) {
        if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
            return true;
        }
        if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            return true;
        }
        lengths += equalsIgnoringCase(name, "Content-Length") ? 1 : 0;
        hosts += equalsIgnoringCase(name, "Host") ? 1 : 0;
    }
    return lengths > 1 || hosts > 1;
}

// Whether the library would go on to read a body for this request. It reads
// a POST, PUT, PATCH, DELETE or PRI without a length to the end of the
// connection, so those count as carrying one.
bool carriesBody(const httplib::Request& request) {
    if (request.has_header("Content-Length")) {
        return request.get_header_value("Content-Length").find_first_not_of('0') !=
               std::string::npos;
    }
    const std::string& method = request.method;
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
           method == "PRI";
}

// The library decides whether to keep the connection before the handler
// runs, so a plain refusal would leave the unread rest on the connection to
// be parsed, and buffered, as the next request. A body provider that fails at
// once makes the library close the connection right after the headers; with
// no length announced, the client's body ends at that close.
httplib::Server::HandlerResponse refuseAndClose(httplib::Response& response, int status) {
    response.status = status;
    response.set_header("Connection", "close");
    response.set_content_provider("text/plain", [](size_t, httplib::DataSink&) { return false; });
    return httplib::Server::HandlerResponse::Handled;
}

// Byte ranges are answered by the routes alone. On the content-provider
// path one of the library versions in use never checks a range against the
// length, and the versions differ in what they accept; with its parsed ranges
// gone, the library sends exactly the status, headers and bytes the route set.
// The request object is the library's own, not const; only the view is.
void forgetLibraryRanges(const httplib::Request& request) {
    const_cast<httplib::Request&>(request).ranges.clear();
}

void sayRefusedHost(const std::string& hostHeader) {
    static SaidOnce said(kRefusedNamesSaid);
    const std::string name = hostNameOf(hostHeader).value_or(hostHeader);
    if (said.first(name)) {
        std::string shown = shownBytes(std::string_view(name).substr(0, kShownNameBytes));
        if (name.size() > kShownNameBytes) {
            shown += "...";
        }
        printError("refused a request for host \"" + shown +
                   "\": not a name of this machine (a web page of that name may have had it "
                   "point here); " + kUseInstead);
    } else if (said.full()) {
        static std::once_flag notice;
        std::call_once(notice, [] {
            printError("refused requests for more than " + std::to_string(kRefusedNamesSaid) +
                       " host names; further ones are refused without a line");
        });
    }
}

// A fixed-length provider, so that the body is never compressed, as no
// other answer is.
void answerForeignHost(httplib::Response& response) {
    static const std::string body =
        std::string("This service answers only for this machine's own names: ") + kUseInstead +
        "\n";
    response.status = 403;
    response.set_content_provider(body.size(), "text/plain",
                                  [](size_t offset, size_t length, httplib::DataSink& sink) {
                                      return sink.write(body.data() + offset, length);
                                  });
}

}  // namespace

void screenRequests(httplib::Server& server, MachineNames names) {
    // The page runs only its own script and style and asks only its own
    // origin; nothing may frame any answer, and no address leaves in a
    // Referer.
    server.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"},
         {"Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
          "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
         {"Referrer-Policy", "no-referrer"}});
    auto machine = std::make_shared<const MachineNames>(std::move(names));
    server.set_pre_routing_handler([machine](const httplib::Request& request,
                                             httplib::Response& response) {
        forgetLibraryRanges(request);
        if (hasAmbiguousFraming(request)) {
            return refuseAndClose(response, 400);
        }
        if (carriesBody(request)) {
            return refuseAndClose(response, 413);
        }
        // An HTTP/1.0 client may send no Host at all: it then names no
        // stranger's domain either.
        if (request.has_header("Host") &&
            !isLocalHost(request.get_header_value("Host"), *machine)) {
            sayRefusedHost(request.get_header_value("Host"));
            answerForeignHost(response);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Refused like the ranges the library cannot parse itself: 416, nothing else.
        if (request.has_header("Range") && !isServableRange(request.get_header_value("Range"))) {
            response.status = 416;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
}
