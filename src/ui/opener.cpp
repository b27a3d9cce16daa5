#include "ui/opener.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <vector>

extern char** environ;

namespace installer {

namespace {

// Started and not yet collected. Only the window thread touches it.
std::vector<pid_t>& started() {
    static std::vector<pid_t> pids;
    return pids;
}

}  // namespace

bool start_opener(const std::string& folder) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return false;
    }
    // The installer ignores SIGPIPE; the opener should not inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::string program = "xdg-open";
    std::string argument = folder;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "xdg-open", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return false;
    }
    started().push_back(pid);
    return true;
}

void reap_openers() {
    auto& pids = started();
    std::erase_if(pids, [](pid_t pid) {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        // ECHILD: someone else collected it already; it is gone either way.
        return result == pid || (result < 0 && errno == ECHILD);
    });
}

std::size_t unreaped_openers() {
    return started().size();
}

}  // namespace installer
