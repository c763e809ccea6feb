#pragma once

#include <httplib.h>

// Answers GET and HEAD of "/code" with the merged text of the entry file named
// by argv[1], read again from the argument vector at every request.
void registerCodeRoute(httplib::Server& server, char**& argv);

// Settings that keep the server's cost bounded by what the route needs: no
// request body is ever buffered, one instance owns the port, and idle or slow
// connections cannot take every worker.
void configureServer(httplib::Server& server);
