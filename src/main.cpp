#include "http/service.hpp"
#include "io/console.hpp"
#include "io/descriptor_limit.hpp"

int main(int argc, char** argv) {
    keepStandardDescriptorsOpen();
    if (argc != 2) {
        printLine("You must provide the entry file as first argument");
        return 1;
    }
    printLine("Merger starter successfully");
    raiseDescriptorLimit();
    httplib::Server server;
    configureServer(server);
    registerCodeRoute(server, argv);
    // Returns when the port cannot be bound; the process then simply ends.
    serve(server, "0.0.0.0", 8080);
    return 0;
}
