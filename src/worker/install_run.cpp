#include "worker/install_run.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "state/programs_dir.hpp"
#include "worker/os_error.hpp"

namespace installer {

void run(GuardedShared& shared, const Repaint& repaint, const ServerConfig& server) {
    auto folder = programs_dir();
    if (!folder) {
        fail(shared, repaint, folder.error());
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) {
        fail(shared, repaint, os_error_text(error.value()));
        return;
    }
    auto names = fetch_program_list(server);
    if (!names) {
        fail(shared, repaint, names.error());
        return;
    }
    publish(shared, repaint, *names);
    finish(shared, repaint);
}

}  // namespace installer
