#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace installer {

// One face of an installed font file (a collection holds several).
struct FontFace {
    std::string file;
    int index = 0;
    bool operator==(const FontFace&) const = default;
};

// The installed fonts as fontconfig knows them: where to find a glyph that the built-in font
// lacks. The one place that talks to fontconfig.
class SystemFonts {
public:
    SystemFonts();
    ~SystemFonts();
    SystemFonts(const SystemFonts&) = delete;
    SystemFonts& operator=(const SystemFonts&) = delete;

    // The faces whose character set holds `c`, best first as fontconfig ranks fonts for
    // sans-serif text in the user's language; at most `limit`. Only TrueType and OpenType faces,
    // and colour ones (emoji) only when `colour`. Reads fontconfig's configuration and font cache
    // on the first call; empty when fontconfig cannot be set up.
    std::vector<FontFace> faces_for(char32_t c, std::size_t limit, bool colour = false);

    // The regular face of the first of `families` that is installed, as fontconfig matches a
    // desktop's font name ("Cantarell"); a generic family ("Sans", "Monospace") takes what
    // fontconfig puts in for it. nullopt when none is installed: fontconfig would name a stand-in.
    // Uses a configuration of its own, so any one thread may call it.
    static std::optional<FontFace> face_named(const std::vector<std::string>& families);

private:
    struct Catalogue;
    std::unique_ptr<Catalogue> catalogue_;
    bool loaded_ = false;
};

}  // namespace installer
