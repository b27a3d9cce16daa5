#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/result.hpp"

// Helpers for tests that drive real windows: a private X server, child processes, and the few
// things a window manager or a user would do to a window.
namespace installer::testing {

using namespace std::chrono_literals;

// "NAME=value" entries, the whole environment of a child.
std::vector<std::string> environment(
    std::initializer_list<std::pair<std::string, std::string>> variables);

// A child process with exactly the given environment. Its standard output and error go to
// in-memory files that can be read at any time. Killed (SIGKILL) and collected on destruction
// if it is still running.
class Child {
public:
    // argv[0] is a path, or a name looked up on this process's PATH.
    Child(std::vector<std::string> argv, std::vector<std::string> env);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }  // why it did not start
    pid_t pid() const { return pid_; }

    // Waits up to `timeout` for the end: the exit status, 128 + the signal number when a signal
    // ended it, or nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    void kill(int signal);

    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    void release();

    pid_t pid_ = -1;
    std::optional<int> status_;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string error_;
};

// Runs a tool to its end (at most `timeout`) and gives its standard output, or a failure text
// with its exit status and standard error.
Result<std::string> run_tool(std::vector<std::string> argv, std::vector<std::string> env,
                             std::chrono::milliseconds timeout = 20s);

// An Xvfb server of its own on a free display, stopped on destruction.
class Xvfb {
public:
    // `extra_arguments` go to Xvfb as they are, e.g. {"-extension", "GLX"} for a server
    // without GLX.
    explicit Xvfb(std::vector<std::string> extra_arguments = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }  // ":N"

    // Ends the server at once (SIGKILL), as a crash would, and waits for it.
    void kill();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

// openbox on `display`, started with exactly `env` (DISPLAY included); once constructed and
// ok(), it manages windows. Ended on destruction.
class WindowManager {
public:
    explicit WindowManager(std::vector<std::string> env);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::optional<Child> openbox_;
    std::string error_;
};

// `xdotool` with `arguments` on `display`.
Result<std::string> xdotool(const std::string& display, std::vector<std::string> arguments);

// The first visible window whose name is exactly `title`, waiting up to `timeout` for it.
std::optional<unsigned long> find_window(const std::string& display, const std::string& title,
                                         std::chrono::milliseconds timeout = 20s);

// Asks the window to close as a window manager does: a WM_DELETE_WINDOW message.
Result<bool> close_window(const std::string& display, unsigned long window);

// How many pixels of the window have exactly this colour.
Result<long> count_pixels(const std::string& display, unsigned long window, int red, int green,
                          int blue);

// The first and the last line of the window with a pixel of this colour; nullopt when none has it.
Result<std::optional<std::pair<int, int>>> colour_span(const std::string& display,
                                                       unsigned long window, int red, int green,
                                                       int blue);

// A hash of the window's pixels: equal hashes mean nothing on the window changed.
Result<std::string> window_checksum(const std::string& display, unsigned long window);

// Sets the screen's Xft.dpi resource, from which programs started afterwards take their content
// scale (96 dpi is a scale of 1).
Result<bool> set_screen_dpi(const std::string& display, int dpi);

// The whole screen as a PNG file, for looking at by hand (xwd and ImageMagick's convert).
Result<bool> screenshot(const std::string& display, const std::string& png_path);

}  // namespace installer::testing
