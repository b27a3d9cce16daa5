#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace installer {

// What the desktop prefers for windows: the XDG Settings portal's colour scheme.
enum class ColourScheme { kNoPreference, kDark, kLight };

// How the desktop wants windows to look, as far as this window follows it.
struct DesktopLook {
    ColourScheme scheme = ColourScheme::kNoPreference;
    bool high_contrast = false;  // GNOME's accessibility setting
    bool more_contrast = false;  // the portal's own "contrast" (newer GNOME, KDE)
    // The interface font as the desktop names it ("Cantarell 11"); empty: the built-in font at
    // its own size.
    std::string font_name;
    double text_scaling = 1.0;  // the desktop's text scaling factor, within kTextScaling*

    // Light only when the desktop asks for it: "no preference" is the default most users never
    // change, and the window has always been dark.
    bool light() const { return scheme == ColourScheme::kLight; }
    // High contrast, whichever of the two settings asks for it.
    bool contrasting() const { return high_contrast || more_contrast; }

    bool operator==(const DesktopLook&) const = default;
};

inline constexpr double kMinTextScaling = 0.5;  // GNOME's own bounds for the factor
inline constexpr double kMaxTextScaling = 3.0;
inline constexpr std::size_t kMaxFontName = 1024;

// One setting's value as the portal sends it.
using SettingValue =
    std::variant<std::monostate, bool, std::uint32_t, std::int32_t, double, std::string>;

// Takes one setting of the portal (namespace, key, value) into the look. Settings this window
// does not follow, and values of another type, change nothing; a colour scheme it does not know
// counts as no preference, a scaling factor that is not a number is ignored and one out of
// bounds is clamped. True when the look changed.
bool apply_setting(DesktopLook& look, std::string_view group, std::string_view key,
                   const SettingValue& value);

// The namespaces whose settings apply_setting takes.
inline constexpr const char* kAppearance = "org.freedesktop.appearance";
inline constexpr const char* kInterface = "org.gnome.desktop.interface";
inline constexpr const char* kAccessibility = "org.gnome.desktop.a11y.interface";

}  // namespace installer
