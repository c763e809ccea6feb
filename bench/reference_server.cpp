// The HTTP library with its default settings but TCP_NODELAY (as the merger
// has it), answering every GET of "/code" with one fixed text: the reference
// for the merger's throughput. Without TCP_NODELAY a keep-alive answer can
// wait for a delayed ACK, and the ratio would depend on the load client.
#include <httplib.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 1;
    }
    int port = std::atoi(argv[1]);
    std::string text(static_cast<size_t>(std::atoll(argv[2])), 'x');
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Get("/code", [&text](const httplib::Request&, httplib::Response& response) {
        response.set_content(text, "text/plain");
    });
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
