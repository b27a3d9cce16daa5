/*
 * Builds a private desktop session in stages: the bus, the settings written through gsettings,
 * then, if asked for, the GTK backend and the portal. The first stage that fails leaves its
 * message in error_ and ends the constructor, so a caller must check ok() before using the
 * session. The tools and portal processes share one environment, which leads them to the same bus
 * and the same settings file.
 */
#include "support/portal.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/a11y_bus.hpp"

namespace installer::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

DesktopSession::DesktopSession(const std::string& display,
                               const std::vector<std::vector<std::string>>& settings, Portal portal)
    : display_(display) {
    ::mkdir((folder_.str() + "/config").c_str(), 0700);
    ::mkdir((folder_.str() + "/run").c_str(), 0700);
    ::mkdir((folder_.str() + "/bus").c_str(), 0700);
    auto address =
        start_private_bus("session", folder_.str() + "/bus", folder_.str() + "/bus.conf", daemon_);
    if (!address) {
        error_ = address.error();
        return;
    }
    // Stored before the first set() call, because service_environment() reads address_ for every
    // tool it serves.
    address_ = *address;
    // Each setting needs at least three strings; at() throws std::out_of_range for a shorter one.
    for (const auto& setting : settings) {
        auto done = set(setting.at(0), setting.at(1), setting.at(2));
        if (!done) {
            error_ = done.error();
            return;
        }
    }
    if (portal == Portal::kNone) {
        return;
    }
    // The backend first: the bus starts nothing on its own, and the portal looks for it once.
    backend_.emplace(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal-gtk"},
                     service_environment());
    if (!wait_for_name("org.freedesktop.impl.portal.desktop.gtk", *backend_)) {
        return;
    }
    portal_.emplace(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal"},
                    service_environment());
    if (!wait_for_name("org.freedesktop.portal.Desktop", *portal_)) {
        return;
    }
    // Ready once it answers for the settings.
    const auto ready_by = Clock::now() + 20s;
    // Owning the bus name does not prove that the settings interface replies, so a real ReadAll
    // call decides. A failed call is retried after 50 ms, and the deadline is checked only between
    // calls.
    while (Clock::now() < ready_by) {
        if (run_on_bus({"dbus-send", "--print-reply", "--dest=org.freedesktop.portal.Desktop",
                        "/org/freedesktop/portal/desktop",
                        "org.freedesktop.portal.Settings.ReadAll",
                        "array:string:org.freedesktop.appearance"})) {
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    error_ = "the portal does not answer: " + portal_->stderr_text();
}

// The keyfile backend keeps its file under XDG_CONFIG_HOME, so set() and the portal processes must
// both run with this environment to see the same values.
std::vector<std::string> DesktopSession::service_environment() const {
    return environment({{"DBUS_SESSION_BUS_ADDRESS", address_},
                        {"DISPLAY", display_},
                        {"HOME", folder_.str()},
                        {"XDG_CONFIG_HOME", folder_.str() + "/config"},
                        {"XDG_RUNTIME_DIR", folder_.str() + "/run"},
                        {"GSETTINGS_BACKEND", "keyfile"},
                        {"XDG_CURRENT_DESKTOP", "GNOME"},
                        {"NO_AT_BRIDGE", "1"},
                        {"GTK_A11Y", "none"},
                        {"PATH", "/usr/bin:/bin"}});
}

// Leaves out GSETTINGS_BACKEND and XDG_CONFIG_HOME, so a window is not pointed at the session's
// keyfile and has the bus as its way to the settings.
std::vector<std::string> DesktopSession::window_environment() const {
    return environment({{"DBUS_SESSION_BUS_ADDRESS", address_},
                        {"DISPLAY", display_},
                        {"HOME", folder_.str()},
                        {"NO_AT_BRIDGE", "1"},
                        {"PATH", "/usr/bin:/bin"}});
}

// GetNameOwner gets an error reply while nobody owns the name, so a successful run means it is
// taken. The loop also ends once `owner` exits, which reports a crash without waiting out the 20
// seconds.
bool DesktopSession::wait_for_name(const std::string& name, Child& owner) {
    if (!owner.started()) {
        error_ = owner.error();
        return false;
    }
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && owner.running()) {
        if (run_on_bus({"dbus-send", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                        "string:" + name})) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    error_ = name + " did not appear: " + owner.stderr_text();
    return false;
}

Result<std::string> DesktopSession::set(const std::string& schema, const std::string& key,
                                        const std::string& value) {
    return run_tool({"gsettings", "set", schema, key, value}, service_environment());
}

Result<std::string> DesktopSession::run_on_bus(std::vector<std::string> argv) {
    return run_tool(std::move(argv), service_environment());
}

}  // namespace installer::testing
