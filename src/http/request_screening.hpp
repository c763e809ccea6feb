#pragma once

#include <httplib.h>

#include "http/host_check.hpp"

// What every request meets before any route runs, and every answer carries.
// Refused here, with nothing merged and no console line:
// - framing that a peer in front of the service could read otherwise than
//   the library (400, and the connection closed);
// - a body (413, closed before it is read);
// - a Host that is not one of this machine's names (403);
// - a Range the service does not serve (416).
void screenRequests(httplib::Server& server, MachineNames machine);
