#pragma once

#include <functional>
#include <string>
#include <variant>

#include "state/repaint.hpp"
#include "state/result.hpp"
#include "ui/area.hpp"

namespace installer {

// How the window starts. The installer keeps the defaults.
struct WindowOptions {
    // Content size in screen coordinates at a content scale of 1; grows with the monitor's scale.
    int width = 640;
    int height = 480;
};

// What the creator receives from the shell.
struct CreationContext {
    // Any thread may ask the window for a new frame through it, also while the window closes and
    // after it has closed; such late requests have no effect.
    Repaint repaint;
};

// The application's per-frame operation: draws the whole window content into the area.
using FrameFunction = std::function<void(Area&)>;
// Called once, on the window thread, before the first frame.
using Creator = std::function<Result<FrameFunction>(const CreationContext&)>;

using Closed = std::monostate;

// Opens the window titled `title`, calls `creator` once, then draws frames until the user closes
// the window. Frames are drawn on demand: on a repaint request, after input, and while something
// animates; at most one per refresh interval after input, and at most 30 a second for repaint
// requests and animation alone. A frame that would look the same as the one on screen is not
// drawn again. Returns once the window is closed and the toolkit
// is shut down, or with a failure text when the window cannot be opened or driven; in that case
// the creator has not been called unless the failure is its own.
Result<Closed> run_window(const std::string& title, const WindowOptions& options, Creator creator);

// Ends the process with the outcome of `run_window`: status 0 when the window was closed, or the
// line "Error: " + the failure text on standard error and status 1. It leaves with _Exit, so no
// static destructor or library clean-up races a detached worker that is inside a request.
[[noreturn]] void end_process(const Result<Closed>& outcome);

}  // namespace installer
