// Programm-Installer: one window that shows the install run of the worker thread.
#include <csignal>
#include <utility>

#include "app/installer_app.hpp"
#include "app/server_constants.hpp"
#include "app/window_shell.hpp"
#include "ui/texts.hpp"

int main() {
    using namespace installer;

    // A write to a connection whose peer has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto closed = run_window(texts::kTitle, WindowOptions{}, [](const CreationContext& context) {
        auto app = create_installer_app(context, built_in_server());
        if (!app) {
            return Result<FrameFunction>(Failure{app.error()});
        }
        return Result<FrameFunction>(
            FrameFunction([app = std::move(app).value()](Area& area) { app.draw_frame(area); }));
    });

    end_process(closed);
}
