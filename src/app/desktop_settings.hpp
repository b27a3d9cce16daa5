#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "app/desktop_look.hpp"
#include "app/system_fonts.hpp"
#include "state/repaint.hpp"

namespace installer {

// The desktop's look with its font found among the installed ones.
struct DesktopAppearance {
    DesktopLook look;
    // The face of the desktop's interface font; nullopt when it names none that is installed (or
    // none at all): the built-in font is drawn instead.
    std::optional<FontFace> font;
    // The font's em in pixels at a content scale of 1, before the text scaling factor; 0 when the
    // desktop names no size.
    double font_pixels = 0.0;

    bool operator==(const DesktopAppearance&) const = default;
};

// The desktop's look, read from the XDG Settings portal (org.freedesktop.portal.Settings) on the
// session bus by a thread of its own, and followed while the window is open: the portal announces
// every change. The window thread only ever takes the latest state; it never talks to the bus.
class DesktopSettings {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the thread when there can be a session bus. Otherwise, or when no thread can be
    // started, the result is null and the window keeps its own look. `repaint` is asked for a
    // frame whenever the look changes.
    static std::unique_ptr<DesktopSettings> start(const Repaint& repaint);

    // Asks the thread to end and leaves without waiting for it.
    ~DesktopSettings();
    DesktopSettings(const DesktopSettings&) = delete;
    DesktopSettings& operator=(const DesktopSettings&) = delete;

    // Window thread: waits until the portal has answered, or failed to, but not beyond
    // `deadline`, and gives the look so far (the window's own when there was no answer).
    DesktopAppearance wait_first(Clock::time_point deadline);
    // Window thread: the look, when it changed since the last call (or wait_first).
    std::optional<DesktopAppearance> take_change();

    struct Channel;

private:
    explicit DesktopSettings(std::shared_ptr<Channel> channel);
    std::shared_ptr<Channel> channel_;
};

// The face and size that `look`'s font name gives: looks the font up with fontconfig.
DesktopAppearance find_appearance(const DesktopLook& look);

}  // namespace installer
