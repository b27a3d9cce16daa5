#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace installer {

inline constexpr const char* kStateFileName = "state";

// Program name to the Last-Modified value remembered for it.
using RememberedValues = std::unordered_map<std::string, std::string>;

// The remembered values that the bytes of a state file hold: none at all when any byte is not
// valid UTF-8; a line without a TAB gives no entry; a later line for a name replaces an earlier
// one.
RememberedValues parse_state(std::string_view bytes);

// The remembered values of "state" in the programs folder; empty when it cannot be used.
RememberedValues load_state(const std::string& programs_folder);

// Rewrites "state" in place from the whole map. Failures are silent.
void save_state(const std::string& programs_folder, const RememberedValues& values);

}  // namespace installer
