#pragma once

#include <string>

#include "state/result.hpp"

namespace installer {

inline constexpr const char* kProgramsFolderName = "Bastelbox";
inline constexpr const char* kNoHomeText = "Home-Verzeichnis nicht gefunden";

// The programs folder: the raw bytes of HOME joined with "Bastelbox". Read afresh at every
// call; nothing on disk is looked at. Fails only when HOME is unset.
Result<std::string> programs_dir();

// Joins a folder and one more component with exactly one '/' between them (none after an
// empty folder).
std::string join_path(const std::string& folder, const std::string& component);

}  // namespace installer
