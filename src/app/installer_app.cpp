/*
 * Connects the window with the worker: one shared record goes to a detached thread and to the app
 * that draws from it.
 */
#include "app/installer_app.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "ui/view.hpp"
#include "worker/install_run.hpp"
#include "worker/os_error.hpp"

namespace installer {

void InstallerApp::draw_frame(Area& area) const {
    // Qualified, as the bare name would find this member.
    installer::draw_frame(*shared, area);
}

Result<InstallerApp> create_installer_app(const CreationContext& context, ServerConfig server) {
    auto shared = std::make_shared<GuardedShared>();
    try {
        // Captured by value, since the thread outlives this call and its locals.
        std::thread worker([worker_shared = shared, repaint = context.repaint,
                            server = std::move(server)] { run(*worker_shared, repaint, server); });
        // Closing the window ends the process wherever the worker stands; nothing waits for it.
        worker.detach();
    } catch (const std::system_error& error) {
        return Failure{"failed to spawn thread: " + os_error_text(error.code().value())};
    }
    return InstallerApp{std::move(shared)};
}

}  // namespace installer
