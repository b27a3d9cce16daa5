#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace installer {

// The program names of a list body, in list order, duplicates kept. Never fails.
std::vector<std::string> parse_program_list(std::string_view text);

// Strips leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace installer
