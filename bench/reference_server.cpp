// The HTTP library with its default settings, answering every GET of "/code"
// with one fixed text: the reference for the merger's throughput.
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
    server.Get("/code", [&text](const httplib::Request&, httplib::Response& response) {
        response.set_content(text, "text/plain");
    });
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
