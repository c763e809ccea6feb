#pragma once

#include <cstddef>
#include <cstdint>

// Decides which connections the service takes, before the HTTP library
// spends a worker, a thread or a buffer on them. The library accepts on its
// own and has no hook between accept and serving, so its calls to accept and
// accept4 on the listening socket are answered here (this executable's
// definitions come before the C library's). Two bounds:
//
// - Descriptors kept for merges: while fewer than `reservedDescriptors` are
//   free below the process's limit, nothing more is accepted; connections
//   wait in the kernel's backlog until served ones close. So a merge never
//   fails to open a source file for want of a descriptor.
// - Connections per peer address: one address holding `perAddress` open
//   connections has any further one closed at once, so a single host cannot
//   fill the service's descriptors, threads or polling.
struct GateLimits {
    size_t perAddress;
    int reservedDescriptors;
};

// Starts gating the accepts on `listeningSocket`. Until then, and for any
// other socket, accept is the C library's own.
void openConnectionGate(int listeningSocket, GateLimits limits);

// The connection the calling thread has just accepted through the gate, if
// any: the library hands each one to its task queue on that same thread. Its
// count ends with releaseConnection, once the connection is closed.
struct AdmittedConnection {
    int fd = -1;
    uint64_t inode = 0;
};
AdmittedConnection takeAdmittedConnection();
void releaseConnection(const AdmittedConnection& connection);
