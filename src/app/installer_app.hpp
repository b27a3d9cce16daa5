#pragma once

#include "app/window_shell.hpp"
#include "state/result.hpp"
#include "state/shared.hpp"
#include "ui/area.hpp"
#include "worker/server_protocol.hpp"

namespace installer {

// The application object the window shell draws. Everything the window shows is read from
// `shared`; the worker thread holds the only other handle to it.
struct InstallerApp {
    SharedHandle shared;

    void draw_frame(Area& area) const;
};

// The creator: makes the shared record (no items, phase Loading), starts the one worker thread,
// which runs the install run against `server` and is never joined, and returns the app. Fails
// only when the thread cannot be started, with a text that begins "failed to spawn thread".
Result<InstallerApp> create_installer_app(const CreationContext& context, ServerConfig server);

}  // namespace installer
