#pragma once

#include <string>

namespace installer {

// "{description} (os error {number})", the description being the system's text for the error
// number made valid UTF-8.
std::string os_error_text(int error_number);

}  // namespace installer
