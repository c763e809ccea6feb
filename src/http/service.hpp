#pragma once

#include <stdexcept>
#include <string>

#include <httplib.h>

#include "merge/include_reading.hpp"

// Answers GET and HEAD of "/code" with the merged text of the entry file named
// by argv[entry], read again from the argument vector at every request: the
// routes hold main's own argv, which outlives the server. `reading` tells
// how its includes are read. A single
// byte range is answered with that part of the text. Beside it, "/map",
// "/where" and "/lined" tell where each line of the text came from. An
// entry that cannot be read yet is said at once; the service starts all the
// same.
void registerRoutes(httplib::Server& server, char** argv, int entry,
                    const IncludeReading& reading);

// Settings that keep the server's cost bounded by what the route needs: no
// request body is ever buffered, the library never applies byte ranges
// itself, and idle or slow connections cannot take every worker.
void configureServer(httplib::Server& server);

// Binds host:port for this instance alone and serves until the server stops.
// A port that cannot be bound is said on standard error, and serve returns;
// listening on every interface is said there too.
// While serving, request heads that grow too large or too slow are cut off.
// Throws CannotBoundConnections, before binding, when the library's socket
// calls would bypass the service's connection bounds.
void serve(httplib::Server& server, const std::string& host, int port);

struct CannotBoundConnections : std::runtime_error {
    using std::runtime_error::runtime_error;
};
