#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "state/repaint.hpp"
#include "state/shared.hpp"
#include "worker/server_protocol.hpp"
#include "worker/sha256.hpp"
#include "worker/state_file.hpp"

namespace installer {

// One program to bring up to date.
struct ProgramJob {
    std::size_t index = 0;  // of its item in the published list
    std::string name;
    std::string url;
    std::string path;    // the programs folder joined with the name
    std::string folder;  // the programs folder, for the state file and the temporary file
    std::optional<std::string> current_value;  // Last-Modified from the HEAD request
    // The sum from the signed SHA256SUMS that the bytes must have before they are put in place;
    // none in a build without a signing key.
    std::optional<Sha256Digest> expected_sum = std::nullopt;
};

// Downloads the program into a temporary file in the programs folder and puts it in place only
// once it is complete, executable and on disk, so an interrupted download never leaves a
// partial program at its path and a failed one leaves the earlier copy as it was. Leaves the
// item at Installed or Failed; remembers the current value after a success.
void download(GuardedShared& shared, const Repaint& repaint, const ServerConfig& server,
              const ProgramJob& job, RememberedValues& remembered);

// Removes partial files that an earlier, killed run left behind (only where unnamed temporary
// files were not available, and only those old enough not to belong to a run in progress).
void remove_stale_partials(const std::string& folder);

}  // namespace installer
