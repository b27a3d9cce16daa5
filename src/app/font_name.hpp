#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// A font as the desktop names it: families, best first, and a size.
struct FontName {
    std::vector<std::string> families;  // at least one, none empty, each trimmed
    // In Pango's steps of 1/1024, as GTK programs get it: 10.7 reads as 10957/1024. > 0 when
    // given, else 0.
    double size = 0.0;
    bool size_in_pixels = false;  // "12px" rather than points; as written, also for "0px"

    friend bool operator==(const FontName&, const FontName&) = default;
};

// Reads a Pango font description ("Cantarell 11", "Noto Sans, Sans Bold 10.5", "Monospace 12px")
// word by word from the end as Pango does, so that the window reads the desktop's font setting
// as GTK programs do. Style words (Bold, Italic, Condensed, …) and variations ("@wght=500") are
// recognised and skipped, as only family and size are used. Empty family names between commas
// are dropped; nullopt when no family is named.
//
// The text comes from another process, so the work is bounded: only the first 1024 bytes are
// read (a real font name is far shorter), and, as for Pango, the text ends at a NUL byte.
std::optional<FontName> parse_font_name(std::string_view text);

}  // namespace installer
