#include "support/screen_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/files.hpp"

namespace installer::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// speech-dispatcher without a sound card or a synthesizer: the dummy module, whose sound goes
// to ALSA's null device, and no server spawned by a client that finds none.
constexpr const char* kSpeechConfiguration = R"(# The screen-reader tests' own configuration.
LogLevel 3
AudioOutputMethod "alsa"
AudioALSADevice "null"
AddModule "dummy" "sd_dummy" ""
DefaultModule dummy
DisableAutoSpawn
)";

// Orca loads this from its preferences folder at start, before it speaks.
constexpr const char* kOrcaCustomizations = R"(# Written by the tests' screen-reader desktop.
import orca.debug
import orca.settings

# Each line of the debug log reaches the file when it is written, so that a test reads what Orca
# has said so far (the file is block-buffered otherwise).
if orca.debug.debugFile is not None:
    orca.debug.debugFile.reconfigure(line_buffering=True)

# The desktop layout: KP_Enter is Where Am I, the keypad reviews the screen, Insert is Orca's key.
orca.settings.keyboardLayout = orca.settings.GENERAL_KEYBOARD_LAYOUT_DESKTOP
orca.settings.orcaModifierKeys = orca.settings.DESKTOP_MODIFIER_KEYS
)";

// Orca will not start while another Orca of the same user runs, and asks `pgrep -u UID -x orca`.
// Each test's Orca has a desktop of its own, so this pgrep finds none.
constexpr const char* kPgrep = "#!/bin/sh\nexit 1\n";

constexpr const char* kSpeechMarker = "SPEECH OUTPUT: '";

void write_executable(const std::string& file, const std::string& text) {
    write_all(file, text);
    ::chmod(file.c_str(), 0755);
}

// The utterance of a "SPEECH OUTPUT" line of the debug log: the text between the quotes, before
// the voice that follows them.
std::optional<std::string> utterance(const std::string& line) {
    const auto at = line.find(kSpeechMarker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto begin = at + std::string_view(kSpeechMarker).size();
    // The voice is a Python dict or a list of them, after a space for keys, after " voice=NAME"
    // for other voices than the default; its values are quoted too, so the text ends at the
    // first closing quote that one of these follows.
    auto end = std::string::npos;
    for (const char* after : {"'{", "'[", "' {", "' voice="}) {
        end = std::min(end, line.find(after, begin));
    }
    if (end == std::string::npos) {
        end = line.rfind('\'');
    }
    if (end == std::string::npos || end < begin) {
        return line.substr(begin);
    }
    return line.substr(begin, end - begin);
}

}  // namespace

ScreenReaderDesktop::ScreenReaderDesktop() {
    if (!x_.ok()) {
        error_ = "Xvfb: " + x_.error();
        return;
    }
    for (const char* name : {"run", "home", "config", "config/speech-dispatcher", "data",
                             "data/orca", "cache", "bin", "logs"}) {
        fs::create_directories(path(name));
    }
    fs::permissions(path("run"), fs::perms::owner_all, fs::perm_options::replace);
    write_executable(path("bin/pgrep"), kPgrep);

    start_session_bus();
    if (!ok()) {
        return;
    }
    accessibility_.emplace(x_.display());
    if (!accessibility_->ok()) {
        error_ = "accessibility bus: " + accessibility_->error();
        return;
    }
    start_bus_name();
    if (!ok()) {
        return;
    }
    start_window_manager();
    if (!ok()) {
        return;
    }
    start_speech();
    if (!ok()) {
        return;
    }
    start_orca();
}

const std::string& ScreenReaderDesktop::accessibility_bus() const {
    static const std::string none;
    return accessibility_ ? accessibility_->address() : none;
}

void ScreenReaderDesktop::start_session_bus() {
    const std::string config = path("session.conf");
    // No program of the test autolaunches a bus of its own on it (GLib does when
    // DBUS_SESSION_BUS_ADDRESS is missing, and that bus would outlive the test).
    auto address = start_private_bus("session", path("run"), config, session_bus_);
    if (!address) {
        error_ = "session bus: " + address.error();
        return;
    }
    session_address_ = *address;
}

// Where a desktop's programs find the accessibility bus: at-spi-bus-launcher's name on the
// session bus, here a stand-in that names the bus started above (the launcher would start a bus
// of its own, which would outlive a killed launcher).
void ScreenReaderDesktop::start_bus_name() {
    bus_name_.emplace(
        std::vector<std::string>{"/usr/bin/python3", TEST_SOURCE_DIR "/tools/a11y_bus_name.py",
                                 accessibility_bus()},
        environment({{"DBUS_SESSION_BUS_ADDRESS", session_address_}, {"PATH", "/usr/bin:/bin"}}));
    if (!bus_name_->started()) {
        error_ = "org.a11y.Bus: " + bus_name_->error();
        return;
    }
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        if (bus_name_->stdout_text() == "ready\n") {
            return;
        }
        if (!bus_name_->running()) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    error_ = "org.a11y.Bus was not served: " + bus_name_->stderr_text();
}

void ScreenReaderDesktop::start_window_manager() {
    window_manager_.emplace(environment({{"DISPLAY", display()},
                                         {"DBUS_SESSION_BUS_ADDRESS", session_address_},
                                         {"HOME", path("home")},
                                         {"XDG_CONFIG_HOME", path("config")},
                                         {"XDG_DATA_HOME", path("data")},
                                         {"XDG_CACHE_HOME", path("cache")},
                                         {"XDG_RUNTIME_DIR", path("run")},
                                         {"PATH", "/usr/bin:/bin"}}));
    if (!window_manager_->ok()) {
        error_ = window_manager_->error();
    }
}

void ScreenReaderDesktop::start_speech() {
    write_all(path("config/speech-dispatcher/speechd.conf"), kSpeechConfiguration);
    const std::string socket = path("run/speechd.sock");
    speech_.emplace(
        std::vector<std::string>{"speech-dispatcher", "--run-single", "--timeout", "0",
                                 "--communication-method", "unix_socket", "--socket-path", socket,
                                 "--config-dir", path("config/speech-dispatcher"), "--log-dir",
                                 path("logs"), "--pid-file", path("run/speechd.pid")},
        environment({{"HOME", path("home")},
                     {"XDG_CONFIG_HOME", path("config")},
                     {"XDG_DATA_HOME", path("data")},
                     {"XDG_CACHE_HOME", path("cache")},
                     {"XDG_RUNTIME_DIR", path("run")},
                     {"PATH", "/usr/bin:/bin"}}));
    if (!speech_->started()) {
        error_ = "speech-dispatcher: " + speech_->error();
        return;
    }
    // Serving once its socket is there; it creates the socket after its module started.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        if (fs::is_socket(socket)) {
            return;
        }
        if (!speech_->running()) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    error_ = "speech-dispatcher did not start: " + speech_->stderr_text() +
             read_all(path("logs/speech-dispatcher.log"));
}

void ScreenReaderDesktop::start_orca() {
    write_all(path("data/orca/orca-customizations.py"), kOrcaCustomizations);
    orca_.emplace(std::vector<std::string>{"orca", "--debug-file=" + path("orca-debug.log"),
                                           "--disable=braille"},
                  environment({{"DISPLAY", display()},
                               {"AT_SPI_BUS_ADDRESS", accessibility_bus()},
                               {"DBUS_SESSION_BUS_ADDRESS", session_address_},
                               {"SPEECHD_ADDRESS", "unix_socket:" + path("run/speechd.sock")},
                               {"HOME", path("home")},
                               {"XDG_CONFIG_HOME", path("config")},
                               {"XDG_DATA_HOME", path("data")},
                               {"XDG_CACHE_HOME", path("cache")},
                               {"XDG_RUNTIME_DIR", path("run")},
                               {"LANG", "C.UTF-8"},
                               {"GSETTINGS_BACKEND", "memory"},
                               {"PATH", path("bin") + ":/usr/bin:/bin"}}));
    if (!orca_->started()) {
        error_ = "orca: " + orca_->error();
        return;
    }
    // Orca says so once it listens to the registry, keys included.
    const auto on = wait_for_speech(
        0, [](const std::string& said) { return said == "Screen reader on."; }, 60s);
    if (!on) {
        error_ = "Orca did not start:\n" + diagnostics();
        return;
    }
    if (debug_log().find("SPEECH: Using speech server factory: speechdispatcherfactory") ==
        std::string::npos) {
        error_ = "Orca speaks without speech-dispatcher:\n" + diagnostics();
    }
}

std::vector<std::string> ScreenReaderDesktop::application_environment(
    const std::string& home, const std::string& path) const {
    return environment({{"DISPLAY", display()},
                        {"AT_SPI_BUS_ADDRESS", accessibility_bus()},
                        {"DBUS_SESSION_BUS_ADDRESS", session_address_},
                        {"HOME", home},
                        {"XDG_RUNTIME_DIR", this->path("run")},
                        {"LANG", "C.UTF-8"},
                        {"GSETTINGS_BACKEND", "memory"},
                        {"PATH", path}});
}

std::vector<std::string> ScreenReaderDesktop::transcript() const {
    std::vector<std::string> said;
    const std::string log = debug_log();
    // A last line without its newline may still be being written: it waits for the next call.
    for (std::size_t begin = 0, end = log.find('\n'); end != std::string::npos;
         begin = end + 1, end = log.find('\n', begin)) {
        if (auto text = utterance(log.substr(begin, end - begin))) {
            said.push_back(std::move(*text));
        }
    }
    return said;
}

std::optional<std::size_t> ScreenReaderDesktop::wait_for_speech(
    std::size_t from, const std::function<bool(const std::string&)>& wanted,
    std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto said = transcript();
        for (std::size_t i = from; i < said.size(); ++i) {
            if (wanted(said[i])) {
                return i;
            }
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string ScreenReaderDesktop::debug_log() const {
    return read_all(path("orca-debug.log"));
}

std::string ScreenReaderDesktop::diagnostics() const {
    std::string text;
    if (orca_) {
        text += "orca's standard error:\n" + orca_->stderr_text();
    }
    if (speech_) {
        text += "speech-dispatcher's log:\n" + read_all(path("logs/speech-dispatcher.log"));
    }
    text += "what orca said:\n" + lines(transcript());
    return text;
}

std::string lines(const std::vector<std::string>& transcript, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < transcript.size(); ++i) {
        text += transcript[i] + "\n";
    }
    return text;
}

}  // namespace installer::testing
