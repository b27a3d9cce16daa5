#pragma once

#include <algorithm>
#include <sstream>
#include <string>

#include "support/files.hpp"

namespace installer::testing {

// The shell block of docs/server.md that follows the marker "<!-- tested: NAME", its
// indentation taken off. Empty when there is no such block, which the callers treat as a failure.
inline std::string guide_block(const std::string& name) {
    const std::string guide = read_all(TEST_SOURCE_DIR "/../docs/server.md");
    const auto marker = guide.find("<!-- tested: " + name + " ");
    const auto open = guide.find("```sh\n", marker);
    if (marker == std::string::npos || open == std::string::npos) {
        return {};
    }
    const auto indent = open - (guide.rfind('\n', open) + 1);
    std::istringstream lines(guide.substr(open + 6));
    std::string block;
    std::string line;
    while (std::getline(lines, line) && line.find("```") == std::string::npos) {
        block += line.substr(std::min({indent, line.find_first_not_of(' '), line.size()})) + "\n";
    }
    return block;
}

}  // namespace installer::testing
