#pragma once

#include <chrono>
#include <cstddef>

#include "connections/connection_registry.hpp"

// Decides which connections the service takes, and holds them until they have
// something to say, before the HTTP library spends a worker, a thread or a
// buffer on them. The library accepts on its own and has no hook between
// accept and serving, so its calls to accept and accept4 on the listening
// socket are answered here: the gate accepts every connection itself, and
// hands the library only those that have sent their first byte.
//
// - Silent connections wait in one epoll set, no thread each, and are closed
//   once silent for `silentFor` (the keep-alive time an idle one gets).
// - Descriptors kept for merges: while fewer than `reservedDescriptors` are
//   free below the process's limit, the connection idle the longest (silent,
//   or between requests) is closed to make room; with none idle, connections
//   wait in the kernel's backlog. So a merge never fails to open a source
//   file for want of a descriptor.
// - Connections per address: a host holding `perAddress` connections has its
//   next ones wait, up to `waitForRoom`, for one of them to close (its longest
//   idle one is asked to), and reset past that; beyond as many waiting again,
//   they are reset at once. One host cannot fill the service's descriptors,
//   workers or memory, and a client that reconnects as its old connection
//   closes finds room.
struct GateLimits {
    size_t perAddress = 64;
    int reservedDescriptors = 64;
    std::chrono::milliseconds silentFor{5000};
    std::chrono::milliseconds waitForRoom{1000};
};

// Starts gating the accepts on `listeningSocket`, counting its connections
// in the service's registry. Until then, and for any other socket, accept is
// the C library's own. An accept on a non-blocking listening socket comes
// back with EAGAIN when no connection is ready to hand over.
void openConnectionGate(int listeningSocket, GateLimits limits);

// The connection the calling thread has just accepted through the gate, if
// any: the library hands each one to its task queue on that same thread.
ConnectionRegistry::Handle takeAdmittedConnection();
