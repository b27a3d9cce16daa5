#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/system_fonts.hpp"

struct FT_FaceRec_;
struct FT_LibraryRec_;
struct hb_buffer_t;

namespace installer {

struct FontBytes;

// One glyph of a laid-out line.
struct LaidGlyph {
    int face = 0;               // the sized face that draws it: TextLayout::face
    unsigned int glyph = 0;     // 0 for an invisible character: nothing to draw
    std::uint32_t cluster = 0;  // the byte in the text where the characters it shows start
    float x = 0.0F;             // where its origin goes, in pixels right of the line's left edge
    float y = 0.0F;             // and below the baseline
    float advance = 0.0F;       // how far the next glyph goes
};

// A line of text as the desktop lays it out: shaped by HarfBuzz, in the order of the Unicode
// bidirectional algorithm, each run of characters in a face that has them.
struct LaidLine {
    std::vector<LaidGlyph> glyphs;  // in display order, left to right, as HarfBuzz gives them
    float width = 0.0F;
    bool right_to_left = false;  // the direction of its first strong character, as a label's
    // Each character's (code point's) left and right edge, in the text's own order. Characters
    // that make one glyph (a ligature, a base with its marks) share its width.
    std::vector<std::pair<float, float>> characters;
    // Characters drawn as U+FFFD because no face can draw them, each once, in text order.
    std::vector<char32_t> missing;
    // Some of them have not been looked up in the installed fonts yet: see TextLayout::resolve.
    bool pending = false;
};

// Lays out lines of text, ordered by the bidirectional algorithm (FriBidi) and shaped by HarfBuzz,
// in the desktop's font when one is set, the built-in DejaVu Sans and, for characters they lack,
// the installed faces that fontconfig
// names (colour ones for emoji). Installed fonts are outside input: a face that FreeType refuses, a
// glyph it cannot load and a glyph far larger than a line all leave their characters U+FFFD.
// Laying out reads no file: a character that the faces opened so far lack waits for `resolve`,
// which asks fontconfig and opens font files, outside a frame. Window thread only.
class TextLayout {
public:
    // Where to look for a character that the built-in font lacks: faces best first, at most the
    // given number.
    using FaceFinder = std::function<std::vector<FontFace>(char32_t, std::size_t)>;

    // The installed fonts as fontconfig knows them, unless `finder` is given (tests, fuzzing).
    explicit TextLayout(FaceFinder finder = {});
    ~TextLayout();
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    // `text` at `em` pixels to the built-in font's em; other faces get the same em, within
    // bounds of the line. Broken UTF-8 shows as U+FFFD.
    LaidLine lay_out(std::string_view text, float em);

    // Looks up the characters that lines laid out since the last call were waiting for, once
    // each. True when some of them now have a face.
    bool resolve();

    // The first font's line (ascent minus descent) in ems: a line of `line` pixels is laid out at
    // an em of line / line_per_em().
    float line_per_em() const;

    // Makes `font` (the desktop's interface font) the first font, before the built-in one, or
    // the built-in one first again for nullopt. Opens and maps the font file: outside a frame.
    // False when the font cannot be used, so the built-in font stays first.
    bool set_primary(const std::optional<FontFace>& font);
    // Where the desktop's font puts the baseline, as a part of its line from the top; nullopt
    // while the built-in font is first.
    std::optional<float> primary_ascent() const;

    // A face at one size, as FreeType draws it. A colour face without outlines has bitmaps of
    // fixed sizes, drawn `scale` times their size.
    struct Sized {
        FT_FaceRec_* face = nullptr;
        float scale = 1.0F;
        bool colour = false;
    };
    const Sized& face(int number) const;

private:
    struct Source;
    struct SizedFace;
    struct LibraryDeleter {
        void operator()(FT_LibraryRec_* library) const;
    };
    struct BufferDeleter {
        void operator()(hb_buffer_t* buffer) const;
    };

    int source_of(char32_t c);  // kPending for a character not looked up yet
    std::optional<int> known_source(char32_t c) const;
    void remember(char32_t c, int source);
    int look_up(char32_t c);
    Source* open(int source);
    // A face of an installed file, from `bytes` when the file is mapped already; null when
    // FreeType refuses it.
    std::unique_ptr<Source> open_face(const FontFace& where,
                                      std::shared_ptr<const FontBytes> bytes);
    int sized(int source, float em);
    bool fits(int sized_face, unsigned int glyph, char32_t shown, double* advance);

    static constexpr int kBuiltIn = -1;
    static constexpr int kNowhere = -2;
    static constexpr int kPending = -3;
    static constexpr int kUnknown = -4;  // not looked up yet
    static constexpr int kPrimary = -5;

    const Source& first() const;

    std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library_;  // before the faces it opens
    SystemFonts system_;
    FaceFinder finder_;
    std::unique_ptr<Source> built_in_;
    std::unique_ptr<Source> primary_;  // the desktop's font, when it names one that opens
    std::vector<FontFace> faces_;      // installed faces, in order of first use
    std::map<int, std::unique_ptr<Source>> open_;  // opened once, kept
    // Every character looked up, and its source: a table for the Basic Multilingual Plane, where
    // a list's characters are, so that a name costs no hashing; a map beyond.
    std::vector<int> bmp_sources_;
    std::unordered_map<char32_t, int> sources_;
    std::vector<char32_t> pending_;  // waiting to be looked up
    std::vector<std::unique_ptr<SizedFace>> sized_;
    std::unique_ptr<hb_buffer_t, BufferDeleter> buffer_;  // reused from line to line
    std::map<std::pair<int, long>, int> sized_by_;        // (source, em in 1/64) -> sized
    // (sized face << 32 | glyph) -> drawable, and the advance of a bitmap glyph
    std::unordered_map<std::uint64_t, std::pair<bool, double>> fitting_;
};

}  // namespace installer
