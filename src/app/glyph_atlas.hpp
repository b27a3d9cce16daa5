#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "app/system_fonts.hpp"
#include "ui/imgui_area.hpp"

struct ImFont;

namespace installer {

// The window's fonts in Dear ImGui's atlas: the built-in DejaVu Sans for body text and headings,
// and merged into them the glyphs of installed fonts for the characters that frames have shown
// and DejaVu lacks. ImGui draws only what its atlas holds, so the atlas follows what is shown.
// Window thread only; it reads font files, so never while a frame holds the shared lock.
class GlyphAtlas {
public:
    GlyphAtlas();
    ~GlyphAtlas();
    GlyphAtlas(const GlyphAtlas&) = delete;
    GlyphAtlas& operator=(const GlyphAtlas&) = delete;

    // Builds the atlas of the current ImGui context for a content scale, with every character
    // learnt so far. The caller then hands the pixels to the renderer.
    void build(float scale);

    // Looks up, once each, the characters of `missing` not asked for before. When installed fonts
    // have glyphs for some of them, rebuilds the atlas with them and returns true. A character
    // that no font has stays U+FFFD and is never looked up again.
    bool learn(const MissingGlyphs& missing);

    ImFont* heading_font() const { return heading_font_; }

    // Characters drawn beyond the built-in set, body and heading together.
    std::size_t learnt() const { return body_.size() + heading_.size(); }

private:
    struct Face;

    // Where a character's glyph comes from: kBuiltIn, an index into faces_, or kNowhere.
    int source_of(char32_t c);
    Face* open(int face);
    ImFont* add_font(float pixels, const std::set<char32_t>& learnt);

    static constexpr int kBuiltIn = -1;
    static constexpr int kNowhere = -2;

    SystemFonts system_;
    std::unique_ptr<Face> built_in_;
    std::vector<FontFace> faces_;                // installed faces in use, in order of first use
    std::map<int, std::unique_ptr<Face>> open_;  // read for one learn or build, then closed
    std::set<int> unreadable_;                   // faces that could not be read, never tried again
    std::map<char32_t, int> sources_;            // every character asked for, and its source
    std::set<char32_t> asked_body_;
    std::set<char32_t> asked_heading_;
    std::set<char32_t> body_;  // learnt, with a source
    std::set<char32_t> heading_;
    std::vector<std::vector<unsigned short>> ranges_;  // ImGui keeps pointers until the next build
    float scale_ = 1.0F;
    ImFont* heading_font_ = nullptr;
};

}  // namespace installer
