#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "http/service.hpp"
#include "io/console.hpp"
#include "io/descriptor_limit.hpp"
#include "io/shown_bytes.hpp"
#include "io/stop_signals.hpp"
#include "merge/include_reading.hpp"

namespace {

constexpr const char* kUsageLine = "You must provide the entry file as first argument";
constexpr const char* kUsageForm = "usage: merger [-I DIR]... ENTRY";

struct CommandLine {
    int entry = 0;  // its index in argv
    IncludeReading reading;
};

// `merger [-I DIR]... ENTRY`, with -I DIR and -IDIR anywhere, as compilers
// take them, and `--` before an entry that begins with '-'. A single
// argument is the entry, whatever it looks like.
std::optional<CommandLine> parseCommandLine(int argc, char** argv) {
    CommandLine line;
    if (argc == 2) {
        line.entry = 1;
        return line;
    }
    bool options = true;
    for (int at = 1; at < argc; ++at) {
        const std::string argument = argv[at];
        if (options && argument == "--") {
            options = false;
        } else if (options && argument == "-I") {
            if (++at == argc) {
                return std::nullopt;
            }
            line.reading.includeDirs.emplace_back(argv[at]);
        } else if (options && argument.rfind("-I", 0) == 0) {
            line.reading.includeDirs.push_back(argument.substr(2));
        } else if (options && argument.size() > 1 && argument[0] == '-') {
            return std::nullopt;
        } else if (line.entry != 0) {
            return std::nullopt;
        } else {
            line.entry = at;
        }
    }
    if (line.entry == 0) {
        return std::nullopt;
    }
    return line;
}

// Why `folder` cannot serve as an include folder, or nothing when it can.
std::optional<std::string> unusableFolder(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return std::string(std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::string("not a folder");
    }
    if (::access(folder.c_str(), R_OK | X_OK) != 0) {
        return std::string(std::strerror(errno));
    }
    return std::nullopt;
}

std::string readingLine(const IncludeReading& reading) {
    std::string folders;
    for (const std::string& folder : reading.includeDirs) {
        folders += (folders.empty() ? "" : ", ") + shownBytes(folder);
    }
    return "includes are read as a compiler reads them: \"PATH\" beside the including file, "
           "then in " + folders + "; <PATH> in " + folders + " only";
}

}  // namespace

int main(int argc, char** argv) {
    keepStandardDescriptorsOpen();
    if (argc == 2 && std::string(argv[1]) == "--help" && ::access(argv[1], F_OK) != 0) {
        printLine(kUsageLine);
        printLine(kUsageForm);
        return 0;
    }
    const std::optional<CommandLine> line = parseCommandLine(argc, argv);
    if (!line) {
        printLine(kUsageLine);
        printError(kUsageForm);
        return 1;
    }
    for (const std::string& folder : line->reading.includeDirs) {
        if (const std::optional<std::string> why = unusableFolder(folder)) {
            printError("cannot read include folder " + shownBytes(folder) + ": " + *why);
            return 1;
        }
    }
    try {
        // Before any thread starts, so that all of them leave the signals to one.
        stopOnSignals();
        printLine("Merger starter successfully");
        if (line->reading.asCompiler()) {
            printError(readingLine(line->reading));
        }
        raiseDescriptorLimit();
        httplib::Server server;
        configureServer(server);
        registerRoutes(server, argv, line->entry, line->reading);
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
