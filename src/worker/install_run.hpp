#pragma once

#include "state/repaint.hpp"
#include "state/shared.hpp"
#include "worker/server_protocol.hpp"

namespace installer {

// The worker's whole job: prepare the programs folder, load and publish the program list, then
// skip or download each program in list order, and finish. Everything it has to report goes
// into `shared`.
void run(GuardedShared& shared, const Repaint& repaint, const ServerConfig& server);

}  // namespace installer
