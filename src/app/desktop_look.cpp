/*
 * Takes one portal setting at a time into a DesktopLook. apply_setting picks the field by
 * namespace and key, and as gives null when the value holds another type. set then stores the
 * value and reports whether it differed, which on_setting_changed uses to decide whether to
 * publish.
 */
#include "app/desktop_look.hpp"

#include <algorithm>
#include <cmath>

namespace installer {

namespace {

template <typename T>
const T* as(const SettingValue& value) {
    return std::get_if<T>(&value);
}

template <typename T>
bool set(T& field, T value) {
    if (field == value) {
        return false;
    }
    field = std::move(value);
    return true;
}

}  // namespace

bool apply_setting(DesktopLook& look, std::string_view group, std::string_view key,
                   const SettingValue& value) {
    if (group == kAppearance && key == "color-scheme") {
        const std::uint32_t* scheme = as<std::uint32_t>(value);
        if (scheme == nullptr) {
            return false;
        }
        return set(look.scheme, *scheme == 1   ? ColourScheme::kDark
                                : *scheme == 2 ? ColourScheme::kLight
                                               : ColourScheme::kNoPreference);
    }
    if (group == kAppearance && key == "contrast") {
        const std::uint32_t* contrast = as<std::uint32_t>(value);
        // A number other than 1 turns the field off, while a value of another type leaves it as it
        // was.
        return contrast != nullptr && set(look.more_contrast, *contrast == 1);
    }
    if (group == kAccessibility && key == "high-contrast") {
        const bool* on = as<bool>(value);
        return on != nullptr && set(look.high_contrast, *on);
    }
    if (group == kInterface && key == "font-name") {
        const std::string* name = as<std::string>(value);
        if (name == nullptr) {
            return false;
        }
        // Only the first kMaxFontName bytes are ever read.
        return set(look.font_name, name->substr(0, kMaxFontName));
    }
    if (group == kInterface && key == "text-scaling-factor") {
        const double* factor = as<double>(value);
        // NaN must stop here: clamp would pass it through, and as it never equals itself, set
        // would report a change every time.
        if (factor == nullptr || !std::isfinite(*factor)) {
            return false;
        }
        // Clamped before set compares: with 3.0 stored, a factor of 5.0 becomes 3.0 and returns
        // false.
        return set(look.text_scaling, std::clamp(*factor, kMinTextScaling, kMaxTextScaling));
    }
    return false;
}

}  // namespace installer
