#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace installer {

// One glyph of shaped text as a textured rectangle: where it goes, relative to the text's top
// left corner, and where its pixels are in the engine's texture (0..1).
struct GlyphQuad {
    float x0 = 0.0F;
    float y0 = 0.0F;
    float x1 = 0.0F;
    float y1 = 0.0F;
    float u0 = 0.0F;
    float v0 = 0.0F;
    float u1 = 0.0F;
    float v1 = 0.0F;
    bool colour = false;  // drawn in its own colours (emoji), not in the text's colour
};

// A line of text as the desktop lays it out, ready to draw.
struct ShapedText {
    float width = 0.0F;
    std::vector<GlyphQuad> quads;
    // Each character's (code point's) left and right edge, in the text's own order.
    std::vector<std::pair<float, float>> characters;
    // Characters drawn as U+FFFD because no font has them.
    std::vector<char32_t> missing;
};

// Lays out and rasterizes text for the view: shaping, order of scripts and directions, fonts for
// every script. The view draws the quads it gives with its texture.
class TextEngine {
public:
    virtual ~TextEngine() = default;

    // `text` on a line of `line` pixels (the font's size) whose baseline lies `ascent` below its
    // top. The reference holds until the next call.
    virtual const ShapedText& shape(std::string_view text, float line, float ascent) = 0;

    // The texture that the quads' coordinates refer to, as the renderer names it.
    virtual std::uintptr_t texture() const = 0;
};

}  // namespace installer
