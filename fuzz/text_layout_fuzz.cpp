// Any bytes as an installed font file and any bytes as the text, through the window's text
// layout and glyph rasterizer: shaping (HarfBuzz), bidirectional order (FriBidi),
// glyph checks and rasterizing (FreeType), all fed by what the font file says. The first byte
// gives the length of the text; the text is followed by "日本語", whose characters the built-in
// font lacks, and the rest of the input is the font. Against references: a character of "日本語"
// is drawn from the font only where FreeType itself, asked directly, says the font maps it, and
// is reported missing otherwise; the text has as many character boxes as screen readers count
// characters in it. Every glyph stays within the limits of a line and inside the texture. All of
// it twice: with the font as a fallback for the characters the built-in font lacks, and as the
// desktop's interface font, before the built-in one.
// Nothing may crash, leak or read out of bounds.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/a11y/text_units.hpp"
#include "app/text_renderer.hpp"
#include "font_reference.hpp"
#include "fuzz_check.hpp"
#include "state/text.hpp"

#define CHECK(condition) \
    ((condition) ? void(0) : installer::fuzz::violated(#condition, __FILE__, __LINE__))

namespace {

constexpr char32_t kWanted[] = {0x65E5, 0x672C, 0x8A9E};
constexpr char kWantedText[] = "日本語";
constexpr float kLine = 16.0F;    // the body font's line at a content scale of 1
constexpr float kAscent = 15.0F;  // and DejaVu Sans's ascent on it

void check(installer::TextRenderer& renderer, const std::string& text,
           const std::vector<bool>& has) {
    const installer::ShapedText* shaped = &renderer.shape(text, kLine, kAscent);
    renderer.resolve();
    shaped = &renderer.shape(text, kLine, kAscent);

    CHECK(static_cast<std::int64_t>(shaped->characters.size()) ==
          installer::a11y::character_count(installer::lossy_utf8(text)));
    CHECK(std::isfinite(shaped->width) && shaped->width >= 0.0F);
    for (const auto& [left, right] : shaped->characters) {
        CHECK(std::isfinite(left) && std::isfinite(right) && left <= right);
        CHECK(left >= -0.01F && right <= shaped->width + 0.01F);
    }
    for (const installer::GlyphQuad& quad : shaped->quads) {
        CHECK(quad.x1 - quad.x0 <= 3.0F * kLine + 1.0F && quad.x1 >= quad.x0);
        CHECK(quad.y1 - quad.y0 <= 2.0F * kLine + 1.0F && quad.y1 >= quad.y0);
        CHECK(quad.u0 >= 0.0F && quad.u1 <= 1.0F && quad.v0 >= 0.0F && quad.v1 <= 1.0F);
    }

    // "日本語" ends the text, and the built-in font lacks its characters: one that the font lacks
    // too is drawn as U+FFFD and reported missing.
    for (std::size_t i = 0; i < std::size(kWanted); ++i) {
        const bool missing = std::find(shaped->missing.begin(), shaped->missing.end(),
                                       kWanted[i]) != shaped->missing.end();
        if (!has[i]) {
            CHECK(missing);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t text_size = std::min<std::size_t>(data[0], size - 1);
    const std::string text =
        std::string(reinterpret_cast<const char*>(data + 1), text_size) + kWantedText;
    const std::string font(reinterpret_cast<const char*>(data + 1 + text_size),
                           size - 1 - text_size);
    static const std::string path = installer::fuzz::font_path("text_layout_fuzz");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << font;

    installer::TextRenderer renderer([](char32_t, std::size_t) {
        return std::vector<installer::FontFace>{{path, 0}};
    });
    const std::vector<bool> has = installer::fuzz::font_maps(font, kWanted);
    for (const bool desktop_font : {false, true}) {
        if (desktop_font) {
            renderer.set_font(installer::FontFace{path, 0});
            const float line_per_em = renderer.line_per_em();
            CHECK(std::isfinite(line_per_em) && line_per_em > 0.0F);
        }
        check(renderer, text, has);
    }
    return 0;
}
