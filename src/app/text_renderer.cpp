#include "app/text_renderer.hpp"

#include <GL/gl.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>

namespace installer {

namespace {

// The glyph texture: 16 MiB of RGBA, room for some 10,000 glyphs of a line of 16 pixels, or a
// few thousand at a content scale of 2; far more than a window shows at once.
constexpr int kTextureSide = 2048;
// Transparent pixels around each glyph, so that filtering never reaches a neighbour.
constexpr int kPadding = 1;
// Lines kept laid out: a window of rows shows a few hundred texts at most; a long list scrolled
// through would otherwise keep every name it has shown.
constexpr std::size_t kMaxLines = 8192;
// A text longer than this is laid out every frame instead of kept.
constexpr std::size_t kMaxKeptText = 1024;

std::uint64_t glyph_key(int face, unsigned int id) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(face)) << 32U) | id;
}

// The bitmap FreeType rendered, as straight (not premultiplied) RGBA: coverage in alpha for
// grey glyphs, the glyph's own colours for colour ones, scaled by `scale` with an area average.
std::vector<std::uint8_t> to_rgba(const FT_Bitmap& bitmap, float scale, int& width, int& height,
                                  bool& colour) {
    const auto source_width = static_cast<int>(bitmap.width);
    const auto source_height = static_cast<int>(bitmap.rows);
    colour = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && scale == 1.0F) {
        // Most glyphs: white, with the coverage as alpha.
        width = source_width;
        height = source_height;
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height) * 4U, 255);
        for (int y = 0; y < height; ++y) {
            const unsigned char* row =
                bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
            std::uint8_t* out = &rgba[static_cast<std::size_t>(y * width) * 4U];
            for (int x = 0; x < width; ++x) {
                out[x * 4 + 3] = row[x];
            }
        }
        return rgba;
    }
    // Premultiplied RGBA at the bitmap's own size.
    std::vector<float> pixels(static_cast<std::size_t>(source_width * source_height) * 4U, 0.0F);
    for (int y = 0; y < source_height; ++y) {
        const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
        for (int x = 0; x < source_width; ++x) {
            float* out = &pixels[static_cast<std::size_t>(y * source_width + x) * 4U];
            switch (bitmap.pixel_mode) {
                case FT_PIXEL_MODE_BGRA:  // premultiplied already
                    out[0] = row[x * 4 + 2];
                    out[1] = row[x * 4 + 1];
                    out[2] = row[x * 4 + 0];
                    out[3] = row[x * 4 + 3];
                    break;
                case FT_PIXEL_MODE_MONO: {
                    const auto bit = static_cast<unsigned>(7 - x % 8);
                    const bool on = ((static_cast<unsigned>(row[x / 8]) >> bit) & 1U) != 0;
                    out[0] = out[1] = out[2] = out[3] = on ? 255.0F : 0.0F;
                    break;
                }
                default:  // grey
                    out[0] = out[1] = out[2] = out[3] = row[x];
                    break;
            }
        }
    }
    width = std::max(1, static_cast<int>(std::lround(static_cast<float>(source_width) * scale)));
    height = std::max(1, static_cast<int>(std::lround(static_cast<float>(source_height) * scale)));
    if (scale == 1.0F) {
        width = source_width;
        height = source_height;
    }
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height) * 4U, 0);
    const float step_x = static_cast<float>(source_width) / static_cast<float>(width);
    const float step_y = static_cast<float>(source_height) / static_cast<float>(height);
    for (int y = 0; y < height; ++y) {
        const int y0 = static_cast<int>(static_cast<float>(y) * step_y);
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<float>(y + 1) * step_y));
        for (int x = 0; x < width; ++x) {
            const int x0 = static_cast<int>(static_cast<float>(x) * step_x);
            const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<float>(x + 1) * step_x));
            float sum[4] = {0.0F, 0.0F, 0.0F, 0.0F};
            int n = 0;
            for (int sy = y0; sy < std::min(y1, source_height); ++sy) {
                for (int sx = x0; sx < std::min(x1, source_width); ++sx) {
                    const float* in =
                        &pixels[static_cast<std::size_t>(sy * source_width + sx) * 4U];
                    for (int k = 0; k < 4; ++k) {
                        sum[k] += in[k];
                    }
                    ++n;
                }
            }
            std::uint8_t* out = &rgba[static_cast<std::size_t>(y * width + x) * 4U];
            const float alpha = n > 0 ? sum[3] / static_cast<float>(n) : 0.0F;
            out[3] = static_cast<std::uint8_t>(std::lround(std::clamp(alpha, 0.0F, 255.0F)));
            for (int k = 0; k < 3; ++k) {
                // Back to straight colour, which the renderer's blending expects; grey glyphs
                // are white, tinted by the text's colour when drawn.
                const float value = !colour        ? 255.0F
                                    : alpha > 0.0F ? sum[k] / static_cast<float>(n) * 255.0F / alpha
                                                   : 0.0F;
                out[k] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0F, 255.0F)));
            }
        }
    }
    return rgba;
}

}  // namespace

TextRenderer::TextRenderer(TextLayout::FaceFinder finder) : layout_(std::move(finder)) {}

TextRenderer::~TextRenderer() {
    if (texture_ != 0) {
        const GLuint name = texture_;
        glDeleteTextures(1, &name);
    }
}

bool TextRenderer::create_texture() {
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) {
        return false;
    }
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Zeros: every pixel outside a glyph is transparent.
    const std::vector<std::uint8_t> clear(
        static_cast<std::size_t>(kTextureSide) * kTextureSide * 4U, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kTextureSide, kTextureSide, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, clear.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    texture_ = name;
    return glGetError() == GL_NO_ERROR;
}

void TextRenderer::upload() {
    if (texture_ == 0 || uploads_.empty()) {
        uploads_.clear();
        return;
    }
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (const Upload& upload : uploads_) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, upload.x, upload.y, upload.width, upload.height, GL_RGBA,
                        GL_UNSIGNED_BYTE, upload.rgba.data());
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    uploads_.clear();
}

void TextRenderer::clear() {
    restart();
    restarted_ = false;
}

bool TextRenderer::set_font(const std::optional<FontFace>& font) {
    const bool set = layout_.set_primary(font);
    clear();
    return set;
}

bool TextRenderer::take_restarted() {
    const bool restarted = restarted_;
    restarted_ = false;
    return restarted;
}

bool TextRenderer::resolve() {
    if (!layout_.resolve()) {
        return false;
    }
    lines_.clear();
    line_count_ = 0;
    return true;
}

void TextRenderer::restart() {
    glyphs_.clear();
    uploads_.clear();
    lines_.clear();
    line_count_ = 0;
    shelf_x_ = shelf_y_ = shelf_height_ = 0;
    restarted_ = true;
}

bool TextRenderer::place(int width, int height, int& x, int& y) {
    if (width > kTextureSide || height > kTextureSide) {
        return false;
    }
    if (shelf_x_ + width > kTextureSide) {
        shelf_y_ += shelf_height_;
        shelf_x_ = 0;
        shelf_height_ = 0;
    }
    if (shelf_y_ + height > kTextureSide) {
        return false;
    }
    x = shelf_x_;
    y = shelf_y_;
    shelf_x_ += width;
    shelf_height_ = std::max(shelf_height_, height);
    return true;
}

const TextRenderer::Cached& TextRenderer::glyph(int face, unsigned int id) {
    const std::uint64_t key = glyph_key(face, id);
    if (auto found = glyphs_.find(key); found != glyphs_.end()) {
        return found->second;
    }
    Cached cached;
    const TextLayout::Sized& sized = layout_.face(face);
    FT_Face ft = sized.face;
    // Grey glyphs with light hinting, which fits them to the pixel grid vertically only and so
    // keeps HarfBuzz's advances; colour ones as the font gives them.
    const FT_Int32 flags = sized.colour ? FT_LOAD_COLOR : FT_LOAD_TARGET_LIGHT;
    if (FT_Load_Glyph(ft, id, flags) == 0 &&
        (ft->glyph->format == FT_GLYPH_FORMAT_BITMAP ||
         FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) == 0) &&
        ft->glyph->bitmap.width > 0 && ft->glyph->bitmap.rows > 0 &&
        ft->glyph->bitmap.width <= 1024 && ft->glyph->bitmap.rows <= 1024) {
        const FT_Bitmap& bitmap = ft->glyph->bitmap;
        const float scale = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA ? sized.scale : 1.0F;
        int width = 0;
        int height = 0;
        bool colour = false;
        std::vector<std::uint8_t> rgba = to_rgba(bitmap, scale, width, height, colour);
        int x = 0;
        int y = 0;
        if (!place(width + 2 * kPadding, height + 2 * kPadding, x, y)) {
            restart();
            place(width + 2 * kPadding, height + 2 * kPadding, x, y);
        }
        // With its padding, so that the upload also clears what a glyph before left there.
        Upload upload{x, y, width + 2 * kPadding, height + 2 * kPadding, {}};
        upload.rgba.assign(static_cast<std::size_t>(upload.width * upload.height) * 4U, 0);
        for (int row = 0; row < height; ++row) {
            std::copy_n(
                &rgba[static_cast<std::size_t>(row * width) * 4U],
                static_cast<std::size_t>(width) * 4U,
                &upload.rgba[static_cast<std::size_t>((row + kPadding) * upload.width + kPadding) *
                             4U]);
        }
        uploads_.push_back(std::move(upload));
        constexpr float kSide = kTextureSide;
        // Whole pixels, so that a scaled bitmap is not blurred again when drawn.
        cached.left = std::round(static_cast<float>(ft->glyph->bitmap_left) * scale);
        cached.top = -std::round(static_cast<float>(ft->glyph->bitmap_top) * scale);
        cached.width = static_cast<float>(width);
        cached.height = static_cast<float>(height);
        cached.u0 = static_cast<float>(x + kPadding) / kSide;
        cached.v0 = static_cast<float>(y + kPadding) / kSide;
        cached.u1 = static_cast<float>(x + kPadding + width) / kSide;
        cached.v1 = static_cast<float>(y + kPadding + height) / kSide;
        cached.colour = colour;
        cached.empty = false;
    }
    return glyphs_.emplace(key, cached).first->second;
}

const ShapedText& TextRenderer::shape(std::string_view text, float line, float ascent) {
    // The view places lines by the built-in font's ascent; the desktop's font has its own.
    if (const auto primary = layout_.primary_ascent()) {
        ascent = std::round(line * *primary);
    }
    const std::pair<long, long> size{std::lround(line * 64.0F), std::lround(ascent * 64.0F)};
    auto& kept = lines_[size];
    if (auto found = kept.find(text); found != kept.end()) {
        return found->second;
    }
    const LaidLine laid = layout_.lay_out(text, line / layout_.line_per_em());
    ShapedText shaped;
    shaped.width = laid.width;
    shaped.characters = laid.characters;
    shaped.missing = laid.missing;
    shaped.quads.reserve(laid.glyphs.size());
    for (const LaidGlyph& glyph : laid.glyphs) {
        if (glyph.glyph == 0) {
            continue;
        }
        const bool restarted_before = restarted_;
        const Cached& cached = this->glyph(glyph.face, glyph.glyph);
        if (restarted_ && !restarted_before) {
            // Glyphs placed before are gone from the texture: lay out this line again below.
            return shape(text, line, ascent);
        }
        if (cached.empty) {
            continue;
        }
        // Whole pixels, as glyphs are cached at one position each.
        const float x = std::round(glyph.x) + cached.left;
        const float y = ascent + std::round(glyph.y) + cached.top;
        shaped.quads.push_back({x, y, x + cached.width, y + cached.height, cached.u0, cached.v0,
                                cached.u1, cached.v1, cached.colour});
    }
    if (laid.pending || text.size() > kMaxKeptText) {
        scratch_ = std::move(shaped);
        return scratch_;
    }
    if (line_count_ >= kMaxLines) {
        lines_.clear();
        line_count_ = 0;
    }
    ++line_count_;
    return lines_[size].emplace(std::string(text), std::move(shaped)).first->second;
}

}  // namespace installer
