// The desktop's look as the window's settings thread reads it from the real portal
// (xdg-desktop-portal and its GTK backend on a private session bus, gsettings' keyfile backend),
// taken from another thread as the window takes it. Also runs under ThreadSanitizer.
#include "app/desktop_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/portal.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Sets an environment variable for one test, and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DesktopSettings, FollowsThePortalFromAThreadOfItsOwn) {
    Xvfb x;  // the portal's GTK backend needs a display
    ASSERT_TRUE(x.ok()) << x.error();
    DesktopSession session(x.display(),
                           {{"org.gnome.desktop.interface", "color-scheme", "prefer-light"},
                            {"org.gnome.desktop.interface", "font-name", "DejaVu Serif 13"},
                            {"org.gnome.desktop.interface", "text-scaling-factor", "1.25"}});
    ASSERT_TRUE(session.ok()) << session.error();
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", session.address().c_str());

    Repaint repaint;
    const auto settings = DesktopSettings::start(repaint);
    ASSERT_TRUE(settings);
    const DesktopAppearance first = settings->wait_first(Clock::now() + 20s);
    EXPECT_EQ(first.look.scheme, ColourScheme::kLight);
    EXPECT_FALSE(first.look.high_contrast);
    EXPECT_EQ(first.look.font_name, "DejaVu Serif 13");
    EXPECT_DOUBLE_EQ(first.look.text_scaling, 1.25);
    ASSERT_TRUE(first.font);
    EXPECT_TRUE(first.font->file.ends_with("/DejaVuSerif.ttf")) << first.font->file;
    EXPECT_NEAR(first.font_pixels, 13.0 * 96.0 / 72.0, 0.01);
    EXPECT_FALSE(settings->take_change()) << "wait_first has taken it";

    // Changes arrive while another thread takes them, as the window's frames do, until it has
    // the desktop's last state.
    const auto requests_before = repaint.requests();
    DesktopAppearance seen = first;
    std::thread window([&] {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline &&
               !(seen.look.high_contrast && seen.look.font_name == "No Such Family 12")) {
            if (auto change = settings->take_change()) {
                seen = *change;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    for (const char* scheme : {"prefer-dark", "default", "prefer-light", "prefer-dark"}) {
        EXPECT_TRUE(session.set("org.gnome.desktop.interface", "color-scheme", scheme));
    }
    EXPECT_TRUE(session.set("org.gnome.desktop.a11y.interface", "high-contrast", "true"));
    // Not installed: the built-in font is drawn, at the size the desktop names.
    EXPECT_TRUE(session.set("org.gnome.desktop.interface", "font-name", "No Such Family 12"));
    window.join();
    EXPECT_EQ(seen.look.scheme, ColourScheme::kDark);
    EXPECT_TRUE(seen.look.high_contrast);
    EXPECT_EQ(seen.look.font_name, "No Such Family 12");
    EXPECT_FALSE(seen.font);
    EXPECT_NEAR(seen.font_pixels, 16.0, 0.01);
    EXPECT_GT(repaint.requests(), requests_before);
}

TEST(DesktopSettings, NothingStartsWithoutASessionBus) {
    TempDir runtime;  // no "bus" in it
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedVariable runtime_dir("XDG_RUNTIME_DIR", runtime.str().c_str());
    EXPECT_FALSE(DesktopSettings::start(Repaint()));
}

}  // namespace
}  // namespace installer::testing
