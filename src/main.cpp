#include <string>
#include <system_error>

#include "http/service.hpp"
#include "io/console.hpp"
#include "io/descriptor_limit.hpp"
#include "io/stop_signals.hpp"

int main(int argc, char** argv) {
    keepStandardDescriptorsOpen();
    if (argc != 2) {
        printLine("You must provide the entry file as first argument");
        return 1;
    }
    try {
        // Before any thread starts, so that all of them leave the signals to one.
        stopOnSignals();
        printLine("Merger starter successfully");
        raiseDescriptorLimit();
        httplib::Server server;
        configureServer(server);
        registerRoutes(server, argv);
        // Returns when the port cannot be bound; the process then simply ends.
        serve(server, "0.0.0.0", 8080);
    } catch (const CannotBoundConnections& error) {
        printError(error.what());
        return 1;
    } catch (const std::system_error& error) {
        // A thread it needs from the start could not be made (a task limit).
        printError("cannot start: " + error.code().message());
        return 1;
    }
    return 0;
}
