#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "app/system_fonts.hpp"
#include "ui/imgui_area.hpp"

struct ImFont;
struct FT_LibraryRec_;

namespace installer {

// The window's fonts in Dear ImGui's atlas, rasterized by FreeType: the built-in DejaVu Sans for
// body text and headings, and merged into them the glyphs of installed fonts for the characters
// that the window shows and DejaVu lacks. ImGui draws only what its atlas holds, so the atlas
// follows what is shown. An installed font is outside input: a face that FreeType refuses, a
// glyph it cannot load and a glyph far larger than a line all leave their characters U+FFFD.
// Window thread only; it reads font files, so never while a frame holds the shared lock.
class GlyphAtlas {
public:
    // Where to look for a character that the built-in font lacks: faces best first, at most the
    // given number.
    using FaceFinder = std::function<std::vector<FontFace>(char32_t, std::size_t)>;

    // The installed fonts as fontconfig knows them, unless `finder` is given (fuzzing).
    explicit GlyphAtlas(FaceFinder finder = {});
    ~GlyphAtlas();
    GlyphAtlas(const GlyphAtlas&) = delete;
    GlyphAtlas& operator=(const GlyphAtlas&) = delete;

    // The body text's line in pixels at a scale of 1.
    static constexpr float kBodyLine = 16.0F;

    // Builds the atlas of the current ImGui context for a scale (the content scale times the
    // desktop's text size), with every character learnt so far. The caller then hands the pixels
    // to the renderer.
    void build(float scale);

    // Looks up, once each, the characters of `missing` not asked for before. When installed fonts
    // have glyphs for some of them, rebuilds the atlas with them and returns true. A character
    // that no font has stays U+FFFD and is never looked up again.
    bool learn(const MissingGlyphs& missing);

    ImFont* heading_font() const { return heading_font_; }

    // Characters drawn beyond the built-in set, body and heading together.
    std::size_t learnt() const { return body_.size() + heading_.size(); }

    // Atlas builds so far, the first one included.
    std::size_t builds() const { return builds_; }

private:
    struct Face;
    struct LibraryDeleter {
        void operator()(FT_LibraryRec_* library) const;
    };

    // Where a character's glyph comes from: kBuiltIn, an index into faces_, or kNowhere.
    int source_of(char32_t c);
    Face* open(int face);
    ImFont* add_font(float pixels, const std::vector<char32_t>& learnt, double& surface);

    static constexpr int kBuiltIn = -1;
    static constexpr int kNowhere = -2;

    std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library_;  // before the faces it opens
    SystemFonts system_;
    FaceFinder finder_;
    std::unique_ptr<Face> built_in_;
    std::vector<FontFace> faces_;                // installed faces in use, in order of first use
    std::map<int, std::unique_ptr<Face>> open_;  // read for one learn or build, then closed
    std::set<int> unreadable_;                   // faces that could not be read, never tried again
    std::map<char32_t, int> sources_;            // every character asked for, and its source
    std::set<char32_t> asked_body_;
    std::set<char32_t> asked_heading_;
    std::vector<char32_t> body_;  // learnt, with a source, in the order they were asked for
    std::vector<char32_t> heading_;
    std::vector<std::vector<unsigned short>> ranges_;  // ImGui keeps pointers until the next build
    float scale_ = 1.0F;
    ImFont* heading_font_ = nullptr;
    std::size_t builds_ = 0;
};

}  // namespace installer
