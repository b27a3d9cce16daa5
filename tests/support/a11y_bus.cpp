/*
 * Starts a private D-Bus daemon for a test and runs the AT-SPI registry on it. The bus has to come
 * first, because the registry gets the bus address through its environment. Both are polled for
 * readiness from outside: the daemon by the address line it prints, the registry by asking the bus
 * who owns its name. A failed start leaves its reason in error_, and an empty error_ is what
 * counts as success.
 */
#include "support/a11y_bus.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string_view>
#include <thread>

namespace installer::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Both values go into the XML as they are, without escaping. With unix:dir= the daemon picks the
// socket's name itself, so the address has to be read from its output.
std::string bus_configuration(const std::string& type, const std::string& folder) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)" +
           type + R"(</type>
  <auth>EXTERNAL</auth>
  <listen>unix:dir=)" +
           folder + R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

Result<std::string> start_private_bus(const std::string& type, const std::string& folder,
                                      const std::string& config_file,
                                      std::optional<Child>& daemon) {
    std::ofstream(config_file) << bus_configuration(type, folder);
    daemon.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config_file,
                                            "--nofork", "--print-address=1"},
                   environment({{"PATH", "/usr/bin:/bin"}}));
    if (!daemon->started()) {
        return Failure{daemon->error()};
    }
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        const std::string out = daemon->stdout_text();
        // The address counts once its line feed has arrived, so a half-written line is not taken
        // for the whole.
        if (out.find('\n') != std::string::npos) {
            return out.substr(0, out.find('\n'));
        }
        if (!daemon->running()) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return Failure{"dbus-daemon gave no address: " + daemon->stderr_text()};
}

AccessibilityBus::AccessibilityBus(const std::string& display) : display_(display) {
    auto address =
        start_private_bus("accessibility", folder_.str(), folder_.str() + "/bus.conf", daemon_);
    if (!address) {
        error_ = address.error();
        // Without an address there is no bus to join, so registry_ stays empty.
        return;
    }
    address_ = *address;
    start_registry();
}

// The unique name that owns the registry's name; empty when none does.
std::string AccessibilityBus::registry_owner() const {
    auto owner = run_tool({"dbus-send", "--bus=" + address_, "--print-reply=literal",
                           "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.GetNameOwner", "string:org.a11y.atspi.Registry"},
                          environment({{"PATH", "/usr/bin:/bin"}}));
    // GetNameOwner answers with an error for a name that nobody holds, so a failed call counts as
    // no owner.
    if (!owner) {
        return {};
    }
    const auto begin = owner->find_first_not_of(" \n");
    const auto end = owner->find_last_not_of(" \n");
    // The reply may be padded: "   :1.3\n" has begin 3 and end 6, which leaves the four characters
    // ":1.3".
    return begin == std::string::npos ? std::string() : owner->substr(begin, end - begin + 1);
}

bool AccessibilityBus::restart_registry() {
    if (registry_) {
        registry_->kill(SIGKILL);
        registry_->wait(20s);
    }
    // The bus releases the name once it sees the connection close.
    const auto deadline = Clock::now() + 20s;
    // Starting while the old owner is still listed would let start_registry() take that entry for
    // the new process and report it ready too early.
    while (!registry_owner().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    start_registry();
    return ok();
}

void AccessibilityBus::start_registry() {
    // A restart after a failed start must not keep the old reason, or ok() would stay false.
    error_.clear();
    const auto deadline = Clock::now() + 20s;
    registry_.emplace(
        std::vector<std::string>{"/usr/libexec/at-spi2-registryd"},
        environment(
            {{"AT_SPI_BUS_ADDRESS", address_}, {"DISPLAY", display_}, {"PATH", "/usr/bin:/bin"}}));
    if (!registry_->started()) {
        error_ = registry_->error();
        return;
    }
    // Ready once it owns its name: applications embed themselves through it.
    while (Clock::now() < deadline) {
        if (!registry_owner().empty()) {
            return;
        }
        if (!registry_->running()) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    error_ = "the registry did not start: " + registry_->stderr_text();
}

bool has_line(const std::string& dump, const std::string& line) {
    for (std::size_t at = dump.find(line); at != std::string::npos; at = dump.find(line, at + 1)) {
        // A match has to fill a line from its start: for the line "a" in "ab\na | x\n", position 0
        // fails because of the "b", and position 3 matches. A last line without a line feed or
        // further fields does not count.
        const bool starts = at == 0 || dump[at - 1] == '\n';
        const std::string_view rest = std::string_view(dump).substr(at + line.size());
        if (starts && (rest.starts_with("\n") || rest.starts_with(" | "))) {
            return true;
        }
    }
    return false;
}

}  // namespace installer::testing
