// The HTTP library with its default settings but TCP_NODELAY (as the merger
// has it), answering every GET of "/code" with one fixed text: the reference
// for the merger's throughput. Without TCP_NODELAY a keep-alive answer can
// wait for a delayed ACK, and the ratio would depend on the load client.
//
//   reference_server PORT SIZE [prepared]
//
// With "prepared" the text is sent straight from where it lies, as the
// merger sends its pieces, with no copy per request: what a client such as
// curl takes to fetch a text that costs its server nothing.
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        return 1;
    }
    int port = std::atoi(argv[1]);
    const bool prepared = argc == 4 && std::strcmp(argv[3], "prepared") == 0;
    std::string text(static_cast<size_t>(std::atoll(argv[2])), 'x');
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Get("/code", [&](const httplib::Request&, httplib::Response& response) {
        if (!prepared) {
            response.set_content(text, "text/plain");
            return;
        }
        response.set_content_provider(
            text.size(), "text/plain", [&text](size_t offset, size_t length, httplib::DataSink& sink) {
                return sink.write(text.data() + offset, std::min(length, size_t(4) << 20));
            });
    });
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
