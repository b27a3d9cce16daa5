#pragma once

#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {

// The configuration of a private bus of `type` ("session", "accessibility") with its socket in
// `folder`: anyone of this user may use it, and it activates nothing, so the test starts every
// service on it itself.
std::string bus_configuration(const std::string& type, const std::string& folder);

// Starts such a bus into `daemon`, with its configuration written to `config_file`: its address,
// or why there is none.
Result<std::string> start_private_bus(const std::string& type, const std::string& folder,
                                      const std::string& config_file, std::optional<Child>& daemon);

// A private accessibility bus as a desktop session has one: its own dbus-daemon and at-spi2-core's
// registry on it, started for one test and stopped (SIGKILL, then collected) when it goes, on
// every path out of the test.
// Whether a line of an AT-SPI client's dump (tests/tools/atspi_client.py) is `line`, or begins
// with it and goes on with more fields.
bool has_line(const std::string& dump, const std::string& line);

class AccessibilityBus {
public:
    // `display` is the X display the registry watches for keyboard events.
    explicit AccessibilityBus(const std::string& display);
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The value for AT_SPI_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // The registry's process, for a test that stops it as a hung registry would be.
    pid_t registry_pid() const { return registry_ ? registry_->pid() : -1; }

    // Ends the registry at once (SIGKILL), as a crash would, and starts a new one; false, with
    // `error()` saying why, when the new one does not come up.
    bool restart_registry();

private:
    void start_registry();
    std::string registry_owner() const;

    TempDir folder_;  // the bus's configuration and socket; removed after the processes end
    std::optional<Child> daemon_;
    std::optional<Child> registry_;
    std::string display_;
    std::string address_;
    std::string error_;
};

}  // namespace installer::testing
