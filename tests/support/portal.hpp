#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/result.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {

// A desktop session's settings as GNOME keeps them, on a private session bus: its own
// dbus-daemon, the gsettings keyfile backend in a temporary XDG_CONFIG_HOME, and, unless told
// otherwise, xdg-desktop-portal with its GTK backend, which publish those settings. Every
// process is started here and ended (SIGKILL, then collected) when it goes.
class DesktopSession {
public:
    enum class Portal { kRunning, kNone };

    // `settings` ("schema key value", as gsettings takes them) are set before the portal starts.
    DesktopSession(const std::string& display,
                   const std::vector<std::vector<std::string>>& settings,
                   Portal portal = Portal::kRunning);
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

    // The environment of a window in this session.
    std::vector<std::string> window_environment() const;

    // `gsettings set schema key value`, as the desktop's settings panel would.
    Result<std::string> set(const std::string& schema, const std::string& key,
                            const std::string& value);

    // A bus client's tool run on this bus (dbus-send, gdbus, the fake portal).
    Result<std::string> run_on_bus(std::vector<std::string> argv);

private:
    std::vector<std::string> service_environment() const;
    bool wait_for_name(const std::string& name, Child& owner);

    std::string display_;
    TempDir folder_;
    std::optional<Child> daemon_;
    std::optional<Child> backend_;
    std::optional<Child> portal_;
    std::string address_;
    std::string error_;
};

}  // namespace installer::testing
