#pragma once

#include <string>

// The text helpers once lived here; the window's files still find them through this header.
#include "state/text.hpp"

namespace installer {

// "{description} (os error {number})", the description being the system's text for the error
// number made valid UTF-8.
std::string os_error_text(int error_number);

}  // namespace installer
