/*
 * Derives the programs folder path from the environment by joining text alone.
 */
#include "state/programs_dir.hpp"

#include <cstdlib>

namespace installer {

Result<std::string> programs_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return Failure{kNoHomeText};
    }
    return join_path(home, kProgramsFolderName);
}

std::string join_path(const std::string& folder, const std::string& component) {
    if (folder.empty()) {
        return component;
    }
    // A HOME of "/" gives "/Bastelbox"; existing slashes are never trimmed, so "/a//" keeps both.
    if (folder.back() == '/') {
        return folder + component;
    }
    return folder + "/" + component;
}

}  // namespace installer
