#pragma once

#include <string>
#include <unordered_map>

namespace installer {

inline constexpr const char* kStateFileName = "state";

// Program name to the Last-Modified value remembered for it.
using RememberedValues = std::unordered_map<std::string, std::string>;

// The remembered values of "state" in the programs folder; empty when it cannot be used.
RememberedValues load_state(const std::string& programs_folder);

// Rewrites "state" from the whole map. Failures are silent; the old file stays whole.
void save_state(const std::string& programs_folder, const RememberedValues& values);

}  // namespace installer
