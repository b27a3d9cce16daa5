// Any bytes as an installed font file, through the window's glyph atlas: the atlas looks up
// characters that the built-in font lacks in it, checks the face and its glyphs with FreeType and
// has ImGui's FreeType builder rasterize what passes. Every character asked for must end up as a
// glyph of its own or as U+FFFD, and never as a glyph that the reference (FreeType itself, asked
// directly) says the font does not have; glyphs that made it must fit the limits that keep the
// builder's buffers safe. Nothing may crash, leak or read out of bounds.

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/glyph_atlas.hpp"
#include "font_reference.hpp"
#include "fuzz_check.hpp"

#define CHECK(condition) \
    ((condition) ? void(0) : installer::fuzz::violated(#condition, __FILE__, __LINE__))

namespace {

// Ideographs, Hangul, Yi and Devanagari, none of which the built-in font has; the seeds map the
// first three.
constexpr char32_t kWanted[] = {0x65E5, 0x672C, 0x8A9E, 0xAC00, 0xA000, 0x0915};
constexpr float kLine = 16.0F;  // the body font's line at a content scale of 1

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    static const std::string path = installer::fuzz::font_path("font_atlas_fuzz");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    installer::GlyphAtlas atlas([](char32_t, std::size_t) {
        return std::vector<installer::FontFace>{{path, 0}};
    });
    atlas.build(1.0F);
    installer::MissingGlyphs wanted;
    wanted.body.assign(std::begin(kWanted), std::end(kWanted));
    wanted.heading.assign(std::begin(kWanted), std::begin(kWanted) + 2);
    atlas.learn(wanted);
    CHECK(atlas.builds() <= 2);  // the first build, and at most one for all it learnt

    const std::vector<bool> has = installer::fuzz::font_maps(bytes, kWanted);
    const ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
    CHECK(fonts.Fonts.Size == 2);
    CHECK(atlas.heading_font() == fonts.Fonts[1]);
    for (int f = 0; f < fonts.Fonts.Size; ++f) {
        const ImFont* font = fonts.Fonts[f];
        const float line = f == 0 ? kLine : 22.0F;
        CHECK(font->FindGlyphNoFallback(0xFFFD) != nullptr);  // U+FFFD stands in
        for (std::size_t i = 0; i < std::size(kWanted); ++i) {
            const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(kWanted[i]));
            if (glyph == nullptr) {
                CHECK(font->FindGlyph(static_cast<ImWchar>(kWanted[i])) ==
                      font->FindGlyphNoFallback(0xFFFD));
                continue;
            }
            CHECK(has[i]);
            CHECK(glyph->X1 - glyph->X0 <= 3.0F * line + 1.0F);
            CHECK(glyph->Y1 - glyph->Y0 <= 2.0F * line + 1.0F);
            CHECK(glyph->AdvanceX >= 0.0F && glyph->AdvanceX <= 3.0F * line);
        }
    }
    CHECK(fonts.TexWidth > 0 && fonts.TexWidth <= 4096);
    CHECK(fonts.TexHeight > 0 && fonts.TexHeight <= 4096);
    ImGui::GetIO().Fonts->Clear();
    return 0;
}
