#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/a11y_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {

// A desktop with Debian's screen reader, for one test: Xvfb, openbox as the window manager, a
// private session bus with org.a11y.Bus on it, the accessibility bus with at-spi2-core's
// registry, speech-dispatcher
// speaking into ALSA's null device, and Orca with its debug log in a file. Every process is
// started here and stopped (SIGKILL, then collected) when the object goes, on every path out of
// the test; everything they write lives in one temporary folder, so nothing of the user's is
// read or touched.
//
// What Orca says is its transcript: the "SPEECH OUTPUT" lines of its debug log, which Orca
// writes just before it hands the text to speech-dispatcher.
class ScreenReaderDesktop {
public:
    ScreenReaderDesktop();
    ScreenReaderDesktop(const ScreenReaderDesktop&) = delete;
    ScreenReaderDesktop& operator=(const ScreenReaderDesktop&) = delete;

    // Whether everything runs and Orca has said it is on, connected to speech-dispatcher.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& display() const { return x_.display(); }
    // The values for AT_SPI_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS.
    const std::string& accessibility_bus() const;
    const std::string& session_bus() const { return session_address_; }

    // The environment of an application on this desktop: the display, both buses, English
    // messages, in-memory GSettings, and the given HOME and PATH.
    std::vector<std::string> application_environment(const std::string& home,
                                                     const std::string& path) const;

    // What Orca has said so far, one utterance an entry, oldest first.
    std::vector<std::string> transcript() const;

    // Waits up to `timeout` for an utterance at index `from` or later for which `wanted` holds,
    // and gives its index.
    std::optional<std::size_t> wait_for_speech(
        std::size_t from, const std::function<bool(const std::string&)>& wanted,
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Orca's whole debug log, and the standard error of the desktop's processes, for failure
    // messages.
    std::string debug_log() const;
    std::string diagnostics() const;

private:
    // Declared in the order of starting; members go in the reverse order, Orca first and the
    // folder with the logs last.
    TempDir folder_;
    Xvfb x_;
    std::optional<Child> session_bus_;
    std::optional<AccessibilityBus> accessibility_;
    std::optional<Child> bus_name_;
    std::optional<WindowManager> window_manager_;
    std::optional<Child> speech_;
    std::optional<Child> orca_;
    std::string session_address_;
    std::string error_;

    void start_session_bus();
    void start_bus_name();
    void start_window_manager();
    void start_speech();
    void start_orca();
    std::string path(const std::string& name) const { return folder_.str() + "/" + name; }
};

// The utterances of a transcript one a line, for failure messages and notes.
std::string lines(const std::vector<std::string>& transcript, std::size_t from = 0);

}  // namespace installer::testing
