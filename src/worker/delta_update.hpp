#pragma once

#include <cstdint>
#include <optional>

#include "state/repaint.hpp"
#include "state/shared.hpp"
#include "worker/download.hpp"
#include "worker/partial_file.hpp"
#include "worker/server_protocol.hpp"

namespace installer {

// Builds the new version of a changed program from its copy on disk and the blocks that
// "<program URL>.zsync" says are missing from it, fetched with Range requests. Returns the
// complete file, its whole-file SHA-1 checked against the control file (and its SHA-256 against
// the signed sum, where there is one), ready to be put in place; none whenever anything is
// missing, stale, malformed or does not add up, and the caller then downloads the program as
// usual. The control file counts only when it describes what the HEAD described: its MTime is
// the HEAD's Last-Modified as a date, and its Length the HEAD's size where there is one.
// Shows the bytes of the new file that are done, those found on disk included.
std::optional<PartialFile> build_from_delta(GuardedShared& shared, const Repaint& repaint,
                                            const ServerConfig& server, const ProgramJob& job);

}  // namespace installer
