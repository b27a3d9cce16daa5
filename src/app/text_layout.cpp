#include "app/text_layout.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include <fribidi.h>
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/font_file.hpp"

// DejaVu Sans, put into the binary at build time.
extern "C" const unsigned char installer_font_regular_data[];
extern "C" const unsigned long long installer_font_regular_size;

namespace installer {

namespace {

// Faces tried for one character when the best ones cannot be read.
constexpr std::size_t kCandidates = 4;

// Faces at a size kept open at once: a few scripts at two sizes, and again after a change of
// the content scale. Characters beyond stay U+FFFD.
constexpr std::size_t kMaxSized = 96;

// An installed face is sized so that its em matches DejaVu's, within these bounds of the line,
// so a face whose metrics promise tiny or giant glyphs still fits the line.
constexpr float kMinFaceLines = 0.5F;
constexpr float kMaxFaceLines = 1.5F;

// The largest glyph of an installed face, in lines. A glyph beyond is broken or hostile.
constexpr double kMaxGlyphWidth = 3.0;
constexpr double kMaxGlyphHeight = 2.0;

// The largest bitmap of a colour face before it is scaled (Noto Color Emoji's are 136 x 128).
constexpr unsigned int kMaxBitmapSide = 1024;

// Text longer than this is cut: no label of the window comes near it, and shaping costs time
// in proportion.
constexpr std::size_t kMaxCharacters = 4096;

// Spaces and invisible format characters, the only ones whose glyph may draw nothing.
bool blank(char32_t c) {
    return c == 0x0020 || c == 0x00A0 || c == 0x1680 || c == 0x180E ||
           (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
           (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF;
}

// Characters that belong with the one before them: marks, joiners and variation selectors.
// They take its face when it has them, as a desktop's text stack does, so that a base and its
// marks shape together.
bool attaches(char32_t c) {
    if (c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) ||
        (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1F3FB && c <= 0x1F3FF)) {
        return true;
    }
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
        case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
            return true;
        default:
            return false;
    }
}

// UTF-8 as code points, each with the byte offset where it starts. Broken bytes become U+FFFD,
// one for each maximal bad sequence as the WHATWG decoder does.
void decode(std::string_view text, std::vector<char32_t>& out,
            std::vector<std::uint32_t>& offsets) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* at = begin;
    const auto* const end = at + text.size();
    while (at < end && out.size() < kMaxCharacters) {
        offsets.push_back(static_cast<std::uint32_t>(at - begin));
        const unsigned char lead = *at;
        int length = 0;
        char32_t c = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            out.push_back(lead);
            ++at;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 1;
            c = lead & 0x1FU;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 2;
            c = lead & 0x0FU;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 3;
            c = lead & 0x07U;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            out.push_back(0xFFFD);
            ++at;
            continue;
        }
        ++at;
        bool broken = false;
        for (int i = 0; i < length; ++i) {
            if (at >= end || *at < low || *at > high) {
                broken = true;
                break;
            }
            c = (c << 6U) | (*at & 0x3FU);
            ++at;
            low = 0x80;
            high = 0xBF;
        }
        out.push_back(broken ? 0xFFFD : c);
    }
}

}  // namespace

void TextLayout::LibraryDeleter::operator()(FT_LibraryRec_* library) const {
    FT_Done_FreeType(library);
}

void TextLayout::BufferDeleter::operator()(hb_buffer_t* buffer) const {
    hb_buffer_destroy(buffer);
}

// A face of a font file, opened once to look at its characters and metrics.
struct TextLayout::Source {
    std::shared_ptr<const FontBytes> file;  // null for the built-in font, whose bytes are static
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int index = 0;
    FT_Face face = nullptr;
    hb_face_t* shaping = nullptr;  // HarfBuzz's view of the same bytes, which it reads itself
    float line_per_em = 1.0F;      // ascent minus descent
    float ascent_per_em = 1.0F;
    bool colour = false;

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
        hb_face_destroy(shaping);
        if (face != nullptr) {
            FT_Done_Face(face);
        }
    }

    bool open(FT_Library library, int face_index) {
        index = face_index;
        if (library == nullptr ||
            FT_New_Memory_Face(library, data, static_cast<FT_Long>(size), face_index, &face) != 0) {
            face = nullptr;
            return false;
        }
        if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
            return false;
        }
        hb_blob_t* blob =
            hb_blob_create(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size),
                           HB_MEMORY_MODE_READONLY, nullptr, nullptr);
        shaping = hb_face_create(blob, static_cast<unsigned int>(face_index));
        hb_blob_destroy(blob);  // the face keeps it
        colour = FT_HAS_COLOR(face);
        if (!FT_IS_SCALABLE(face)) {
            // Colour bitmaps of fixed sizes (emoji), scaled to the em.
            return colour && face->num_fixed_sizes > 0;
        }
        if (face->units_per_EM == 0 || face->ascender <= face->descender) {
            return false;
        }
        line_per_em = static_cast<float>(face->ascender - face->descender) /
                      static_cast<float>(face->units_per_EM);
        ascent_per_em = static_cast<float>(face->ascender) / static_cast<float>(face->units_per_EM);
        return std::isfinite(line_per_em) && line_per_em > 0.0F;
    }
    bool has(char32_t c) const { return face != nullptr && FT_Get_Char_Index(face, c) != 0; }
};

// A face opened again at one size: HarfBuzz and the rasterizer take the size from the face.
// HarfBuzz's font is made once per face and size: it keeps the face's tables and the compiled
// shaping plans, which cost more than shaping a name.
struct TextLayout::SizedFace {
    std::shared_ptr<const FontBytes> file;  // keeps the bytes mapped
    Sized sized;
    hb_font_t* shaper = nullptr;
    float line = 0.0F;  // the built-in font's line at this em, which bounds the glyphs

    SizedFace() = default;
    SizedFace(const SizedFace&) = delete;
    SizedFace& operator=(const SizedFace&) = delete;
    ~SizedFace() {
        hb_font_destroy(shaper);  // before the face it refers to
        if (sized.face != nullptr) {
            FT_Done_Face(sized.face);
        }
    }
};

TextLayout::TextLayout(FaceFinder finder)
    : finder_(std::move(finder)),
      built_in_(std::make_unique<Source>()),
      bmp_sources_(0x10000, kUnknown) {
    if (!finder_) {
        finder_ = [this](char32_t c, std::size_t limit) {
            return system_.faces_for(c, limit, /*colour=*/true);
        };
    }
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) == 0) {
        library_.reset(library);
    }
    built_in_->data = installer_font_regular_data;
    built_in_->size = installer_font_regular_size;
    if (!built_in_->open(library_.get(), 0) && built_in_->face != nullptr) {
        FT_Done_Face(built_in_->face);
        built_in_->face = nullptr;
    }
}

TextLayout::~TextLayout() {
    sized_.clear();
    open_.clear();
    built_in_.reset();
}

float TextLayout::line_per_em() const {
    return first().line_per_em;
}

std::optional<float> TextLayout::primary_ascent() const {
    if (!primary_) {
        return std::nullopt;
    }
    return primary_->ascent_per_em / primary_->line_per_em;
}

const TextLayout::Source& TextLayout::first() const {
    return primary_ ? *primary_ : *built_in_;
}

bool TextLayout::set_primary(const std::optional<FontFace>& font) {
    std::unique_ptr<Source> opened = font ? open_face(*font, nullptr) : nullptr;
    // Outside input like any installed font; a bitmap-only or colour face cannot be the font of
    // a whole line, and the built-in font takes over.
    if (opened && (opened->colour || !FT_IS_SCALABLE(opened->face) || !opened->has(U'a'))) {
        opened.reset();
    }
    // Every character's face is chosen again, and every face sized anew.
    sized_by_.clear();
    fitting_.clear();
    sized_.clear();
    primary_ = std::move(opened);
    std::fill(bmp_sources_.begin(), bmp_sources_.end(), kUnknown);
    sources_.clear();
    pending_.clear();
    return primary_ != nullptr;
}

const TextLayout::Sized& TextLayout::face(int number) const {
    return sized_.at(static_cast<std::size_t>(number))->sized;
}

TextLayout::Source* TextLayout::open(int source) {
    if (source == kBuiltIn) {
        return built_in_->face != nullptr ? built_in_.get() : nullptr;
    }
    if (source == kPrimary) {
        return primary_.get();
    }
    if (auto found = open_.find(source); found != open_.end()) {
        return found->second.get();
    }
    const FontFace& where = faces_[static_cast<std::size_t>(source)];
    // The faces of a collection share one file, mapped once.
    std::shared_ptr<const FontBytes> bytes;
    for (const auto& [index, other] : open_) {
        if (other && faces_[static_cast<std::size_t>(index)].file == where.file) {
            bytes = other->file;
        }
    }
    // A face that does not open is never tried again.
    return open_.emplace(source, open_face(where, std::move(bytes))).first->second.get();
}

std::unique_ptr<TextLayout::Source> TextLayout::open_face(const FontFace& where,
                                                          std::shared_ptr<const FontBytes> bytes) {
    if (!bytes) {
        bytes = map_font_file(where.file);
    }
    if (!bytes) {
        return nullptr;
    }
    auto opened = std::make_unique<Source>();
    opened->file = bytes;
    opened->data = bytes->data;
    opened->size = bytes->size;
    if (!opened->open(library_.get(), where.index)) {
        return nullptr;
    }
    return opened;
}

std::optional<int> TextLayout::known_source(char32_t c) const {
    if (c < bmp_sources_.size()) {
        const int source = bmp_sources_[c];
        return source == kUnknown ? std::nullopt : std::optional<int>(source);
    }
    if (auto known = sources_.find(c); known != sources_.end()) {
        return known->second;
    }
    return std::nullopt;
}

void TextLayout::remember(char32_t c, int source) {
    if (c < bmp_sources_.size()) {
        bmp_sources_[c] = source;
    } else {
        sources_.emplace(c, source);
    }
}

int TextLayout::source_of(char32_t c) {
    if (const auto known = known_source(c)) {
        return *known;
    }
    if (primary_ && primary_->has(c)) {
        remember(c, kPrimary);
        return kPrimary;
    }
    if (built_in_->has(c)) {
        remember(c, kBuiltIn);
        return kBuiltIn;
    }
    if (pending_.size() < kMaxCharacters &&
        std::find(pending_.begin(), pending_.end(), c) == pending_.end()) {
        pending_.push_back(c);
    }
    return kPending;
}

bool TextLayout::resolve() {
    bool gained = false;
    for (const char32_t c : pending_) {
        if (!known_source(c)) {
            gained = look_up(c) != kNowhere || gained;
        }
    }
    pending_.clear();
    return gained;
}

int TextLayout::look_up(char32_t c) {
    int source = kNowhere;
    if (primary_ && primary_->has(c)) {
        source = kPrimary;
    } else if (built_in_->has(c)) {
        source = kBuiltIn;  // DejaVu Sans comes next: Greek, Cyrillic, Hebrew and Arabic
    } else {
        for (const FontFace& candidate : finder_(c, kCandidates)) {
            auto known = std::find(faces_.begin(), faces_.end(), candidate);
            const auto index = static_cast<int>(known - faces_.begin());
            if (known == faces_.end()) {
                faces_.push_back(candidate);
            }
            // fontconfig's character set may promise more than the file holds.
            const Source* face = open(index);
            if (face != nullptr && face->has(c)) {
                source = index;
                break;
            }
        }
    }
    remember(c, source);
    return source;
}

// The face of `source` at `em` pixels, opened on first use; -1 when it cannot be.
int TextLayout::sized(int source, float em) {
    const long key_em = std::lround(em * 64.0F);
    if (auto found = sized_by_.find({source, key_em}); found != sized_by_.end()) {
        return found->second;
    }
    int number = -1;
    const Source* from = open(source);
    if (from != nullptr && sized_.size() < kMaxSized && library_) {
        auto face = std::make_unique<SizedFace>();
        face->file = from->file;
        face->line = em * first().line_per_em;
        FT_Face ft = nullptr;
        int shaper_scale = 0;
        if (FT_New_Memory_Face(library_.get(), from->data, static_cast<FT_Long>(from->size),
                               from->index, &ft) == 0) {
            face->sized.face = ft;
            face->sized.colour = from->colour;
            bool ready = FT_Select_Charmap(ft, FT_ENCODING_UNICODE) == 0;
            if (ready && FT_IS_SCALABLE(ft)) {
                // DejaVu's em, within bounds of the line.
                const float wanted = std::clamp(em * from->line_per_em, face->line * kMinFaceLines,
                                                face->line * kMaxFaceLines) /
                                     from->line_per_em;
                const auto size = static_cast<FT_F26Dot6>(std::lround(wanted * 64.0F));
                ready = size > 0 && FT_Set_Char_Size(ft, 0, size, 0, 0) == 0;
                shaper_scale = static_cast<int>(size);
            } else if (ready) {
                // Bitmaps only: the strike nearest above the em, else the largest.
                int best = 0;
                for (int i = 1; i < ft->num_fixed_sizes; ++i) {
                    const FT_Pos have = ft->available_sizes[i].y_ppem;
                    const FT_Pos chosen = ft->available_sizes[best].y_ppem;
                    const bool above = have >= static_cast<FT_Pos>(em * 64.0F);
                    if ((above && (chosen < static_cast<FT_Pos>(em * 64.0F) || have < chosen)) ||
                        (!above && have > chosen)) {
                        best = i;
                    }
                }
                const FT_Pos ppem = ft->available_sizes[best].y_ppem;
                ready = ppem > 0 && FT_Select_Size(ft, best) == 0;
                face->sized.scale = ready ? em * 64.0F / static_cast<float>(ppem) : 1.0F;
                shaper_scale = static_cast<int>(ppem);
            }
            if (ready && from->shaping != nullptr) {
                // Positions in 1/64 pixel, unhinted, from the font's own tables; HarfBuzz's font
                // functions read them directly, faster than through FreeType.
                face->shaper = hb_font_create(from->shaping);
                hb_font_set_scale(face->shaper, shaper_scale, shaper_scale);
            }
            if (ready && face->shaper != nullptr && std::isfinite(face->sized.scale) &&
                face->sized.scale > 0.0F) {
                number = static_cast<int>(sized_.size());
                sized_.push_back(std::move(face));
            }
        }
    }
    sized_by_.emplace(std::pair{source, key_em}, number);
    return number;
}

// Whether a glyph of an installed face can be drawn within the limits of a line; for a face of
// bitmaps, also the glyph's advance, which HarfBuzz cannot scale without outlines.
bool TextLayout::fits(int sized_face, unsigned int glyph, char32_t shown, double* advance) {
    const std::uint64_t key =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(sized_face)) << 32U) | glyph;
    if (auto known = fitting_.find(key); known != fitting_.end()) {
        if (advance != nullptr) {
            *advance = known->second.second;
        }
        return known->second.first;
    }
    double bitmap_advance = 0.0;
    const SizedFace& sized = *sized_[static_cast<std::size_t>(sized_face)];
    const FT_Face face = sized.sized.face;
    const auto line = static_cast<double>(sized.line);
    bool fit = false;
    if (sized.sized.colour && !FT_IS_SCALABLE(face)) {
        if (FT_Load_Glyph(face, glyph, FT_LOAD_COLOR) == 0 &&
            face->glyph->format == FT_GLYPH_FORMAT_BITMAP) {
            const FT_Bitmap& bitmap = face->glyph->bitmap;
            const auto scale = static_cast<double>(sized.sized.scale);
            fit = bitmap.width <= kMaxBitmapSide && bitmap.rows <= kMaxBitmapSide &&
                  bitmap.width * scale <= kMaxGlyphWidth * line &&
                  bitmap.rows * scale <= kMaxGlyphHeight * line;
            bitmap_advance = static_cast<double>(face->glyph->metrics.horiAdvance) / 64.0 * scale;
            fit = fit && std::isfinite(bitmap_advance) && bitmap_advance >= 0.0 &&
                  bitmap_advance <= kMaxGlyphWidth * line;
        }
    } else if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) == 0 &&
               face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        FT_BBox box{};
        FT_Outline_Get_CBox(&face->glyph->outline, &box);
        // A glyph whose outline is lost (a broken loca gives empty ones) draws nothing.
        const bool lost = face->glyph->outline.n_points == 0 && !blank(shown);
        const double left = std::floor(static_cast<double>(box.xMin) / 64.0);
        const double right = std::ceil(static_cast<double>(box.xMax) / 64.0);
        const double bottom = std::floor(static_cast<double>(box.yMin) / 64.0);
        const double top = std::ceil(static_cast<double>(box.yMax) / 64.0);
        fit = !lost && right - left <= kMaxGlyphWidth * line &&
              top - bottom <= kMaxGlyphHeight * line && top <= kMaxGlyphHeight * line &&
              bottom >= -line;
    }
    fitting_.emplace(key, std::pair{fit, bitmap_advance});
    if (advance != nullptr) {
        *advance = bitmap_advance;
    }
    return fit;
}

namespace {

// A stretch of characters of one direction, script and face: what HarfBuzz shapes at once.
struct Run {
    std::size_t start = 0;
    std::size_t end = 0;
    FriBidiLevel level = 0;
    hb_script_t script = HB_SCRIPT_COMMON;
    int face = 0;
};

// Each character's script, with characters of no script of their own (spaces, digits,
// punctuation, marks) taking the script of the text around them: the one before, or at the
// start the first one after.
std::vector<hb_script_t> scripts_of(const std::vector<char32_t>& chars) {
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    std::vector<hb_script_t> scripts(chars.size(), HB_SCRIPT_COMMON);
    hb_script_t last = HB_SCRIPT_INVALID;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const hb_script_t script = hb_unicode_script(unicode, chars[i]);
        const bool own = script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED &&
                         script != HB_SCRIPT_UNKNOWN;
        if (own) {
            if (last == HB_SCRIPT_INVALID) {
                std::fill(scripts.begin(), scripts.begin() + static_cast<std::ptrdiff_t>(i),
                          script);
            }
            last = script;
        }
        scripts[i] = last == HB_SCRIPT_INVALID ? HB_SCRIPT_COMMON : last;
    }
    return scripts;
}

// The runs in display order: rule L2 of the bidirectional algorithm, which reverses every
// sequence of runs at a level or above, from the highest level down to the lowest odd one.
void reorder(std::vector<Run>& runs) {
    int highest = 0;
    int lowest_odd = std::numeric_limits<int>::max();
    for (const Run& run : runs) {
        highest = std::max(highest, static_cast<int>(run.level));
        if ((run.level & 1) != 0) {
            lowest_odd = std::min(lowest_odd, static_cast<int>(run.level));
        }
    }
    for (int level = highest; level >= lowest_odd && level > 0; --level) {
        for (std::size_t i = 0; i < runs.size();) {
            if (runs[i].level < level) {
                ++i;
                continue;
            }
            std::size_t end = i + 1;
            while (end < runs.size() && runs[end].level >= level) {
                ++end;
            }
            std::reverse(runs.begin() + static_cast<std::ptrdiff_t>(i),
                         runs.begin() + static_cast<std::ptrdiff_t>(end));
            i = end;
        }
    }
}

}  // namespace

LaidLine TextLayout::lay_out(std::string_view text, float em) {
    LaidLine line;
    std::vector<char32_t> chars;
    std::vector<std::uint32_t> offsets;
    decode(text, chars, offsets);
    const std::size_t count = chars.size();
    line.characters.assign(count, {0.0F, 0.0F});
    const int built_in = built_in_->face != nullptr ? sized(kBuiltIn, em) : -1;
    if (count == 0 || built_in < 0 || !std::isfinite(em) || em <= 0.0F) {
        return line;
    }

    // Each character's face: its own source, or the one before it for a mark it has.
    std::vector<int> faces(count, built_in);
    std::vector<bool> nowhere(count, false);
    int previous_source = kBuiltIn;
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t c = chars[i];
        int source = kNowhere;
        // Spaces and punctuation between words of an installed face stay in it, as they do on
        // the desktop, where a run keeps its font for the characters of no script that it has;
        // emoji are a run of their own there.
        const bool common =
            hb_unicode_script(hb_unicode_funcs_get_default(), c) == HB_SCRIPT_COMMON;
        if (i > 0 && previous_source != kBuiltIn && common) {
            const Source* before = open(previous_source);
            // Not a colour face: its spaces are as wide as its emoji.
            if (before != nullptr && !before->colour && before->has(c)) {
                source = previous_source;
            }
        }
        if (source == kNowhere && i > 0 && attaches(c)) {
            const Source* before = open(previous_source);
            if (before != nullptr &&
                (before->has(c) || c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F))) {
                source = previous_source;
            }
        }
        if (source == kNowhere) {
            source = source_of(c);
        }
        if (source == kPending) {
            line.pending = true;
        }
        const int number =
            source < 0 && source != kBuiltIn && source != kPrimary ? -1 : sized(source, em);
        if (number < 0) {
            nowhere[i] = true;  // shaped with the built-in font, which draws U+FFFD for it
        } else {
            faces[i] = number;
            previous_source = source;
        }
    }

    // The characters' levels by the bidirectional algorithm; the paragraph's direction is its
    // first strong character's.
    std::vector<FriBidiCharType> types(count);
    std::vector<FriBidiBracketType> brackets(count);
    std::vector<FriBidiLevel> levels(count, 0);
    const auto* bidi_text = reinterpret_cast<const FriBidiChar*>(chars.data());
    fribidi_get_bidi_types(bidi_text, static_cast<FriBidiStrIndex>(count), types.data());
    fribidi_get_bracket_types(bidi_text, static_cast<FriBidiStrIndex>(count), types.data(),
                              brackets.data());
    FriBidiParType direction = FRIBIDI_PAR_ON;
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(),
                                            static_cast<FriBidiStrIndex>(count), &direction,
                                            levels.data()) == 0) {
        std::fill(levels.begin(), levels.end(), 0);
        direction = FRIBIDI_PAR_LTR;
    }
    line.right_to_left = direction == FRIBIDI_PAR_RTL;

    const std::vector<hb_script_t> scripts = scripts_of(chars);
    std::vector<Run> runs;
    for (std::size_t i = 0; i < count; ++i) {
        if (runs.empty() || runs.back().level != levels[i] || runs.back().face != faces[i] ||
            runs.back().script != scripts[i]) {
            runs.push_back({i, i + 1, levels[i], scripts[i], faces[i]});
        } else {
            runs.back().end = i + 1;
        }
    }
    reorder(runs);

    // The glyphs of the runs, left to right; HarfBuzz gives a right-to-left run's glyphs from
    // left to right already.
    struct Shaped {
        int face;
        hb_glyph_info_t info;
        hb_glyph_position_t position;
    };
    std::vector<Shaped> glyphs;
    if (!buffer_) {
        buffer_.reset(hb_buffer_create());
    }
    hb_buffer_t* const buffer = buffer_.get();
    for (const Run& run : runs) {
        hb_buffer_clear_contents(buffer);
        // The whole text as context, so that a run's edges shape as within the text.
        hb_buffer_add_codepoints(buffer, reinterpret_cast<const hb_codepoint_t*>(chars.data()),
                                 static_cast<int>(count), static_cast<unsigned int>(run.start),
                                 static_cast<int>(run.end - run.start));
        hb_buffer_set_direction(buffer, (run.level & 1) != 0 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_set_script(buffer, run.script);
        hb_buffer_set_language(buffer, hb_language_get_default());
        hb_shape(sized_[static_cast<std::size_t>(run.face)]->shaper, buffer, nullptr, 0);
        unsigned int shaped = 0;
        const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &shaped);
        const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
        for (unsigned int g = 0; g < shaped; ++g) {
            glyphs.push_back({run.face, infos[g], positions[g]});
        }
    }
    const std::size_t glyph_count = glyphs.size();

    const FT_Face built_in_face = sized_[static_cast<std::size_t>(built_in)]->sized.face;
    const FT_UInt replacement = FT_Get_Char_Index(built_in_face, 0xFFFD);
    FT_Fixed replacement_advance = 0;  // 16.16 pixels
    FT_Get_Advance(built_in_face, replacement, FT_LOAD_NO_HINTING, &replacement_advance);

    // Each cluster's left and right edge; a cluster starts at the character it is named by.
    std::map<std::uint32_t, std::pair<double, double>> clusters;
    std::vector<bool> drawn_missing(count, false);
    double pen = 0.0;
    line.glyphs.reserve(glyph_count);
    for (std::size_t g = 0; g < glyph_count; ++g) {
        const Shaped& glyph = glyphs[g];
        const std::uint32_t cluster =
            std::min(glyph.info.cluster, static_cast<std::uint32_t>(count - 1));
        int face = glyph.face;
        const auto scale = static_cast<double>(sized_[static_cast<std::size_t>(face)]->sized.scale);
        double advance = glyph.position.x_advance / 64.0 * scale;
        double x_offset = glyph.position.x_offset / 64.0 * scale;
        double y_offset = glyph.position.y_offset / 64.0 * scale;
        unsigned int id = glyph.info.codepoint;
        const bool bitmaps = !FT_IS_SCALABLE(sized_[static_cast<std::size_t>(face)]->sized.face);
        double bitmap_advance = 0.0;
        const bool missing = nowhere[cluster] || id == 0 ||
                             (face != built_in && !fits(face, id, chars[cluster], &bitmap_advance));
        if (bitmaps && !missing) {
            advance = bitmap_advance;
            x_offset = 0.0;
            y_offset = 0.0;
        }
        if (missing) {
            if (!blank(chars[cluster]) || nowhere[cluster]) {
                drawn_missing[cluster] = true;
                face = built_in;
                id = replacement;
                advance = static_cast<double>(replacement_advance) / 65536.0;
                x_offset = 0.0;
                y_offset = 0.0;
            } else {
                id = 0;  // an invisible character: nothing to draw
            }
        }
        // A broken or hostile font's advance: nothing goes backwards or far beyond a glyph.
        if (!std::isfinite(advance) || advance < 0.0 ||
            advance > kMaxGlyphWidth * 2.0 * static_cast<double>(em)) {
            advance = 0.0;
        }
        line.glyphs.push_back({face, id, offsets[cluster], static_cast<float>(pen + x_offset),
                               static_cast<float>(-y_offset), static_cast<float>(advance)});
        auto [edges, fresh] = clusters.try_emplace(cluster, pen, pen + advance);
        if (!fresh) {
            edges->second.first = std::min(edges->second.first, pen);
            edges->second.second = std::max(edges->second.second, pen + advance);
        }
        pen += advance;
    }
    line.width = static_cast<float>(pen);

    for (auto at = clusters.begin(); at != clusters.end(); ++at) {
        const std::size_t first = at->first;
        const auto next = std::next(at);
        const std::size_t end = next == clusters.end() ? count : next->first;
        const auto [left, right] = at->second;
        const double share = (right - left) / static_cast<double>(end - first);
        const bool rtl = (levels[first] & 1) != 0;
        for (std::size_t i = first; i < end; ++i) {
            const double k = static_cast<double>(i - first);
            const double from = rtl ? right - (k + 1.0) * share : left + k * share;
            line.characters[i] = {static_cast<float>(from), static_cast<float>(from + share)};
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (drawn_missing[i] &&
            std::find(line.missing.begin(), line.missing.end(), chars[i]) == line.missing.end()) {
            line.missing.push_back(chars[i]);
        }
    }
    return line;
}

}  // namespace installer
