#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "state/repaint.hpp"
#include "state/shared.hpp"
#include "worker/file_io.hpp"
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
    std::optional<std::uint64_t> current_length = std::nullopt;  // the HEAD's size, if it told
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

// Takes this run's lock on the programs folder, held until the result goes: a shared lock, so
// that installers running at the same time keep theirs. When no other installer holds one, it
// first removes every partial file that an earlier, killed run left behind, whatever its age;
// otherwise it leaves them, as they may be another running installer's. A folder that cannot be
// locked is not cleaned.
Fd lock_folder_and_clean(const std::string& folder);

}  // namespace installer
