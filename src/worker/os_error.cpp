#include "worker/os_error.hpp"

#include <cstring>

#include "state/text.hpp"

namespace installer {

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return lossy_utf8(description) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace installer
