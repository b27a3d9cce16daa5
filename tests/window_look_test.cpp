// The window wears the desktop's look: light or dark, high contrast, the desktop's font and text
// size, read from the XDG Settings portal (xdg-desktop-portal with its GTK backend, on a private
// session bus, over gsettings' keyfile backend) and followed while the window is open. The real
// shell and view (window_probe) under Xvfb; colours checked by the window's pixels, sizes by the
// names' boxes that screen readers are given.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_look.hpp"
#include "app/look_style.hpp"
#include "support/portal.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
    bool operator<(const Rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
};

constexpr Rgb kDarkBackground{15, 15, 15};  // ImGui's dark window colour, 0.06
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kRed{255, 0, 0};
constexpr const char* kName = "Programmliste";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A window of the probe in a desktop session.
class LookTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x_.ok()) << x_.error(); }

    // Opens the probe (phase "done", or "names" with kName) with `env` and waits for its window.
    void open(std::vector<std::string> env, const std::string& phase = "done",
              const std::string& name = kName) {
        std::vector<std::string> argv = {INSTALLER_WINDOW_PROBE, phase};
        if (phase == "names") {
            argv.push_back(name);
        }
        probe_.emplace(argv, std::move(env));
        ASSERT_TRUE(probe_->started()) << probe_->error();
        const auto window = find_window(x_.display(), "Programm-Installer");
        ASSERT_TRUE(window) << probe_->stderr_text();
        window_ = *window;
        ASSERT_TRUE(wait_until([&] { return frames() > 0; }, 20s)) << probe_->stderr_text();
    }

    int frames() const {
        int last = 0;
        std::istringstream lines(probe_->stdout_text());
        for (std::string word; lines >> word;) {
            if (word == "frame") {
                lines >> last;
            }
        }
        return last;
    }

    // Where the probe last drew the list's first name: x y width height.
    std::optional<std::vector<int>> name_box() const {
        std::istringstream lines(probe_->stdout_text());
        std::optional<std::vector<int>> last;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("name ", 0) == 0) {
                std::istringstream fields(line.substr(5));
                std::vector<int> box(4);
                fields >> box[0] >> box[1] >> box[2] >> box[3];
                last = box;
            }
        }
        return last;
    }

    // How many pixels of each colour the window shows now.
    std::map<Rgb, long> colours() {
        TempDir folder;
        const std::string picture = folder.str() + "/window.png";
        auto taken = run_tool({"/usr/bin/import", "-display", x_.display(), "-window",
                               std::to_string(window_), picture},
                              {"PATH=/usr/bin:/bin"});
        EXPECT_TRUE(taken) << taken.error();
        auto histogram = run_tool(
            {"/usr/bin/convert", picture, "-depth", "8", "-format", "%c", "histogram:info:-"},
            {"PATH=/usr/bin:/bin"});
        EXPECT_TRUE(histogram) << histogram.error();
        std::map<Rgb, long> counts;
        if (!histogram) {
            return counts;
        }
        // "   1234: (15,15,15) #0F0F0F srgb(15,15,15)"
        std::istringstream lines(*histogram);
        for (std::string text; std::getline(lines, text);) {
            long count = 0;
            Rgb colour;
            if (std::sscanf(text.c_str(), " %ld: (%d,%d,%d", &count, &colour.r, &colour.g,
                            &colour.b) == 4) {
                counts[colour] += count;
            }
        }
        return counts;
    }

    // The colour of most of the window.
    Rgb background() {
        const auto counts = colours();
        const auto most =
            std::max_element(counts.begin(), counts.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        return most == counts.end() ? Rgb{-1, -1, -1} : most->first;
    }

    bool background_becomes(Rgb colour, std::chrono::milliseconds timeout) {
        return wait_until([&] { return background() == colour; }, timeout);
    }

    Xvfb x_;
    std::optional<Child> probe_;
    unsigned long window_ = 0;
};

// --- Colours ---

// Whether every pixel is a grey, or a shade of the error red: no colour but these.
bool black_and_white(const std::map<Rgb, long>& counts) {
    for (const auto& [colour, count] : counts) {
        const bool grey = colour.r == colour.g && colour.g == colour.b;
        const bool reddish = colour.g == colour.b && colour.r >= colour.g;
        if (!grey && !reddish) {
            std::printf("not black and white: %d,%d,%d on %ld pixels\n", colour.r, colour.g,
                        colour.b, count);
            return false;
        }
    }
    return !counts.empty();
}

struct Scheme {
    const char* name;
    const char* color_scheme;  // gsettings' value
    bool high_contrast;
    Rgb background;
    Rgb text;
};

class Schemes : public LookTest, public ::testing::WithParamInterface<Scheme> {};

TEST_P(Schemes, TheWindowTakesTheDesktopsColours) {
    const Scheme& scheme = GetParam();
    DesktopSession session(x_.display(),
                           {{"org.gnome.desktop.interface", "color-scheme", scheme.color_scheme},
                            {"org.gnome.desktop.a11y.interface", "high-contrast",
                             scheme.high_contrast ? "true" : "false"}});
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_NO_FATAL_FAILURE(open(session.window_environment()));
    ASSERT_TRUE(background_becomes(scheme.background, 10s));
    const auto counts = colours();
    EXPECT_GT(counts.count(scheme.text) != 0 ? counts.at(scheme.text) : 0, 200)
        << "the text's own colour, in the cores of its letters";
    EXPECT_GT(counts.count(kRed) != 0 ? counts.at(kRed) : 0, 100) << "the failures stay red";
    EXPECT_EQ(black_and_white(counts), scheme.high_contrast);
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, Schemes,
    ::testing::Values(Scheme{"Dark", "prefer-dark", false, kDarkBackground, kWhite},
                      Scheme{"NoPreference", "default", false, kDarkBackground, kWhite},
                      Scheme{"Light", "prefer-light", false, kWhite, kBlack},
                      Scheme{"HighContrast", "default", true, kBlack, kWhite},
                      Scheme{"HighContrastLight", "prefer-light", true, kWhite, kBlack}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LookTest, AChangeOnTheDesktopIsFollowedWhileTheWindowIsOpen) {
    DesktopSession session(x_.display(),
                           {{"org.gnome.desktop.interface", "color-scheme", "prefer-dark"}});
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_NO_FATAL_FAILURE(open(session.window_environment()));
    ASSERT_TRUE(background_becomes(kDarkBackground, 10s));

    const auto asked = Clock::now();
    ASSERT_TRUE(session.set("org.gnome.desktop.interface", "color-scheme", "prefer-light"));
    ASSERT_TRUE(background_becomes(kWhite, 10s));
    std::printf(
        "figure: light %lld ms after gsettings set\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    ASSERT_TRUE(session.set("org.gnome.desktop.a11y.interface", "high-contrast", "true"));
    // The light blue of the button is gone.
    ASSERT_TRUE(wait_until([&] { return black_and_white(colours()); }, 10s));
    EXPECT_EQ(background(), kWhite);
    ASSERT_TRUE(session.set("org.gnome.desktop.interface", "color-scheme", "prefer-dark"));
    EXPECT_TRUE(background_becomes(kBlack, 10s));
}

// --- Font and size ---

// The width of `text` as HarfBuzz lays it out in `font` at `em` pixels.
double shaped_width(const std::string& font, const std::string& text, double em) {
    // In 1/64 pixel: hb-shape gives whole units of its font size.
    auto out = run_tool({"hb-shape", "--font-funcs=ot", "--font-size=" + std::to_string(em * 64.0),
                         "--output-format=json", "--no-glyph-names", font, text},
                        {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
    EXPECT_TRUE(out) << out.error();
    double width = 0.0;
    const std::string json = out ? *out : "";
    const std::string advance = "\"ax\":";
    for (auto at = json.find(advance); at != std::string::npos; at = json.find(advance, at + 1)) {
        width += std::strtod(json.c_str() + at + advance.size(), nullptr);
    }
    return width / 64.0;
}

constexpr const char* kSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
constexpr const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr double kPixelsPerPoint = 96.0 / 72.0;

TEST_F(LookTest, TheDesktopsFontAndTextSizeMakeTheNamesGrowAsTheyShould) {
    DesktopSession session(x_.display(),
                           {{"org.gnome.desktop.interface", "font-name", "DejaVu Serif 14"},
                            {"org.gnome.desktop.interface", "text-scaling-factor", "1.0"}});
    ASSERT_TRUE(session.ok()) << session.error();
    // Capitals whose widths differ most between the two faces.
    const std::string name = "MMMWWW";
    ASSERT_NO_FATAL_FAILURE(open(session.window_environment(), "names", name));
    ASSERT_TRUE(wait_until([&] { return name_box().has_value(); }, 10s));
    const std::vector<int> serif = *name_box();
    // The line is the atlas's, in whole pixels: the em is within a few per cent of 14 points.
    const double expected = shaped_width(kSerif, name, 14.0 * kPixelsPerPoint);
    const auto near = [](double width, double wanted) {
        return std::abs(width - wanted) <= wanted * 0.03 + 1.0;
    };
    EXPECT_TRUE(near(serif[2], expected)) << serif[2] << " for " << expected;
    EXPECT_FALSE(near(serif[2], shaped_width(kSans, name, 14.0 * kPixelsPerPoint)))
        << "the faces must differ more than the tolerance for the check to mean anything";

    // While the window is open, and what screen readers are told follows at once.
    ASSERT_TRUE(session.set("org.gnome.desktop.interface", "text-scaling-factor", "1.5"));
    ASSERT_TRUE(wait_until([&] { return name_box() && (*name_box())[2] > serif[2]; }, 10s));
    const std::vector<int> larger = *name_box();
    EXPECT_NEAR(static_cast<double>(larger[2]) / serif[2], 1.5, 0.04);
    EXPECT_NEAR(static_cast<double>(larger[3]) / serif[3], 1.5, 0.06);

    ASSERT_TRUE(session.set("org.gnome.desktop.interface", "font-name", "DejaVu Sans 14"));
    const double sans = shaped_width(kSans, name, 14.0 * kPixelsPerPoint * 1.5);
    EXPECT_TRUE(wait_until([&] { return name_box() && near((*name_box())[2], sans); }, 10s))
        << "last width " << (name_box() ? (*name_box())[2] : -1) << ", expected " << sans;
}

// --- Without a portal, and against bus clients that are not the desktop's portal ---

TEST_F(LookTest, WithoutAPortalTheWindowKeepsItsOwnLook) {
    // A session bus on which nobody answers, and no session bus at all.
    DesktopSession session(x_.display(), {}, DesktopSession::Portal::kNone);
    ASSERT_TRUE(session.ok()) << session.error();
    for (const auto& env : {session.window_environment(),
                            environment({{"DISPLAY", x_.display()}, {"HOME", "/nonexistent"}})}) {
        ASSERT_NO_FATAL_FAILURE(open(env, "names"));
        EXPECT_TRUE(background_becomes(kDarkBackground, 10s));
        ASSERT_TRUE(wait_until([&] { return name_box().has_value(); }, 10s));
        // The built-in DejaVu Sans, 16 pixels a line.
        EXPECT_NEAR((*name_box())[2], shaped_width(kSans, kName, 16.0 * 2048.0 / 2384.0), 1.5);
        probe_.reset();
    }
}

TEST_F(LookTest, SettingChangedFromAnyoneButThePortalChangesNothing) {
    DesktopSession session(x_.display(),
                           {{"org.gnome.desktop.interface", "color-scheme", "prefer-dark"}});
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_NO_FATAL_FAILURE(open(session.window_environment()));
    ASSERT_TRUE(background_becomes(kDarkBackground, 10s));

    // To everyone, and to each connection on the bus by name, which passes any match rule.
    ASSERT_TRUE(session.run_on_bus({INSTALLER_FAKE_PORTAL, "signal"}));
    auto names = session.run_on_bus({"dbus-send", "--print-reply", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
    ASSERT_TRUE(names) << names.error();
    int sent = 0;
    // `string ":1.5"`: each connection's unique name.
    for (auto at = names->find("\":"); at != std::string::npos; at = names->find("\":", at + 1)) {
        const auto end = names->find('"', at + 1);
        const std::string name = names->substr(at + 1, end - at - 1);
        sent += session.run_on_bus({INSTALLER_FAKE_PORTAL, "signal", name}) ? 1 : 0;
    }
    EXPECT_GE(sent, 3);  // the portal, its backend and the window at least
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(background(), kDarkBackground);

    // The portal's own signal is followed: the check above could have seen a change.
    ASSERT_TRUE(session.set("org.gnome.desktop.interface", "color-scheme", "prefer-light"));
    EXPECT_TRUE(background_becomes(kWhite, 10s));
}

struct Hostile {
    const char* name;  // the fake portal's case
    Rgb background;
};

class HostilePortal : public LookTest, public ::testing::WithParamInterface<Hostile> {};

// A portal that answers with values of the wrong type, out of range, or far too many: the window
// opens, in a look it can draw, with text no more than four times its own size.
TEST_P(HostilePortal, TheWindowOpensInALookItCanDraw) {
    DesktopSession session(x_.display(), {}, DesktopSession::Portal::kNone);
    ASSERT_TRUE(session.ok()) << session.error();
    Child portal({INSTALLER_FAKE_PORTAL, "serve", GetParam().name}, session.window_environment());
    ASSERT_TRUE(wait_until([&] { return portal.stdout_text() == "ready\n"; }, 10s))
        << portal.stderr_text();
    ASSERT_NO_FATAL_FAILURE(open(session.window_environment(), "names"));
    EXPECT_TRUE(background_becomes(GetParam().background, 10s));
    ASSERT_TRUE(wait_until([&] { return name_box().has_value(); }, 10s));
    const std::vector<int> box = *name_box();
    EXPECT_GE(box[3], 8);
    EXPECT_LE(box[3], 4 * 16);
    EXPECT_TRUE(probe_->running());
    EXPECT_TRUE(portal.running()) << portal.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, HostilePortal,
    ::testing::Values(
        Hostile{"light", kWhite},  // the fake portal's answers do arrive
        // The portal's own setting for high contrast, as newer desktops send it.
        Hostile{"contrast", kBlack}, Hostile{"scheme-as-text", kDarkBackground},
        Hostile{"scheme-99", kDarkBackground}, Hostile{"deep-variant", kDarkBackground},
        Hostile{"many-keys", kDarkBackground}, Hostile{"wrong-shape", kDarkBackground},
        Hostile{"scaling-nan", kDarkBackground}, Hostile{"scaling-huge", kDarkBackground},
        Hostile{"scaling-negative", kDarkBackground}, Hostile{"font-huge", kDarkBackground},
        Hostile{"font-long", kDarkBackground}, Hostile{"font-path", kDarkBackground}),
    [](const auto& param_info) {
        std::string name = param_info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// --- Contrast of every text on what it is drawn on ---

double luminance(const ImVec4& c) {
    const auto linear = [](float v) {
        const double s = v;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.x) + 0.7152 * linear(c.y) + 0.0722 * linear(c.z);
}

double contrast(const ImVec4& a, const ImVec4& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

ImVec4 over(const ImVec4& top, const ImVec4& below) {
    const float a = top.w;
    return {top.x * a + below.x * (1 - a), top.y * a + below.y * (1 - a),
            top.z * a + below.z * (1 - a), 1.0F};
}

TEST(LookStyle, EveryTextMeetsAaContrastOnWhatItIsDrawnOn) {
    for (const bool high_contrast : {false, true}) {
        for (const ColourScheme scheme :
             {ColourScheme::kNoPreference, ColourScheme::kDark, ColourScheme::kLight}) {
            DesktopLook look;
            look.scheme = scheme;
            look.high_contrast = high_contrast;
            const ImGuiStyle style = look_style(look, 1.0F);
            const ImVec4 window = look_background(look);
            const ImVec4 text = style.Colors[ImGuiCol_Text];
            SCOPED_TRACE(std::to_string(static_cast<int>(scheme)) +
                         (high_contrast ? " high contrast" : ""));
            // The list's rows (hovered, focused, pressed), the button, the progress bar's frame
            // and its filled part, under the percentage once the bar is nearly full.
            for (const ImGuiCol under :
                 {ImGuiCol_WindowBg, ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive,
                  ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive, ImGuiCol_FrameBg,
                  ImGuiCol_PlotHistogram}) {
                const ImVec4 colour =
                    under == ImGuiCol_WindowBg ? window : over(style.Colors[under], window);
                EXPECT_GE(contrast(text, colour), 4.5) << ImGui::GetStyleColorName(under);
            }
            // The error red keeps its colour: 4.0:1 on white, the known limit of light mode.
            EXPECT_GE(contrast({1.0F, 0.0F, 0.0F, 1.0F}, window), look.light() ? 3.99 : 4.5);
        }
    }
}

}  // namespace
}  // namespace installer::testing
