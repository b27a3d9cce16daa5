#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/text_layout.hpp"
#include "ui/text_engine.hpp"

namespace installer {

// The window's text: lines laid out by TextLayout, their glyphs rasterized by FreeType into one
// OpenGL texture of bounded size, grey ones as coverage to be tinted, colour ones (emoji) as
// they are. Glyphs are cached by face, size and glyph; laid-out lines by text and size. When the
// texture is full it starts over, and the frame that filled it is drawn again. `shape` reads no
// file; characters that wait for the installed fonts are looked up by `resolve`, after the frame.
// Window thread only.
class TextRenderer final : public TextEngine {
public:
    explicit TextRenderer(TextLayout::FaceFinder finder = {});
    ~TextRenderer() override;
    TextRenderer(const TextRenderer&) = delete;
    TextRenderer& operator=(const TextRenderer&) = delete;

    const ShapedText& shape(std::string_view text, float line, float ascent) override;
    std::uintptr_t texture() const override { return texture_; }

    // Creates the texture; needs the window's OpenGL context. Without it (no window: benches),
    // glyphs are rasterized but go nowhere.
    bool create_texture();
    // Hands the glyphs rasterized since the last call to OpenGL. Call before drawing a frame.
    void upload();
    // Forgets every line and glyph: the content scale changed.
    void clear();
    // Lays text out in `font` (the desktop's) first, or in the built-in font first for nullopt,
    // and forgets every line and glyph. Opens the font file: outside a frame. False when the font
    // cannot be used and the built-in one is first.
    bool set_font(const std::optional<FontFace>& font);
    // The first font's line in ems (see TextLayout::line_per_em).
    float line_per_em() const { return layout_.line_per_em(); }

    // Looks up in the installed fonts the characters that lines waited for; outside a frame, as
    // it reads font files. True when some were found, so that the frame is worth drawing again.
    bool resolve();

    // Whether the texture filled up in the last frame, so that glyphs drawn before it started
    // over are gone and the frame must be drawn again. Clears the flag.
    bool take_restarted();

    // Glyphs in the texture and laid-out lines kept.
    std::size_t glyphs() const { return glyphs_.size(); }
    std::size_t lines() const { return line_count_; }

private:
    struct Cached {
        float left = 0.0F;  // from the glyph's origin to its bitmap, pixels, y downwards
        float top = 0.0F;
        float width = 0.0F;
        float height = 0.0F;
        float u0 = 0.0F, v0 = 0.0F, u1 = 0.0F, v1 = 0.0F;
        bool colour = false;
        bool empty = true;
    };
    struct Upload {
        int x = 0, y = 0, width = 0, height = 0;
        std::vector<std::uint8_t> rgba;
    };

    const Cached& glyph(int face, unsigned int id);
    bool place(int width, int height, int& x, int& y);
    void restart();

    TextLayout layout_;
    std::unordered_map<std::uint64_t, Cached> glyphs_;
    std::vector<Upload> uploads_;
    // Lines by size (in 1/64 pixel) and text.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Lines = std::unordered_map<std::string, ShapedText, Hash, std::equal_to<>>;
    std::map<std::pair<long, long>, Lines> lines_;
    std::size_t line_count_ = 0;
    ShapedText scratch_;  // a line too long to keep
    // Shelf packing: rows of glyphs, each as high as its highest.
    int shelf_x_ = 0;
    int shelf_y_ = 0;
    int shelf_height_ = 0;
    bool restarted_ = false;
    unsigned int texture_ = 0;
};

}  // namespace installer
