#include "console.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        printLine("You must provide the entry file as first argument");
        return 1;
    }
    printLine("Merger starter successfully");
    httplib::Server server;
    configureServer(server);
    registerCodeRoute(server, argv);
    // false when the port cannot be bound; the process then simply ends.
    server.listen("0.0.0.0", 8080, 0);
    return 0;
}
