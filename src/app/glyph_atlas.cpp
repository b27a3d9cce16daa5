#include "app/glyph_atlas.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "app/font_file.hpp"

// DejaVu Sans, put into the binary at build time.
extern "C" const unsigned char installer_font_regular_data[];
extern "C" const unsigned long long installer_font_regular_size;

namespace installer {

namespace {

static_assert(std::is_same_v<ImWchar, unsigned short>, "ranges are kept as 16-bit ImWchar");

constexpr float kBodyFontSize = GlyphAtlas::kBodyLine;
constexpr float kHeadingFontSize = 22.0F;

// Latin-1 and the symbols of the fixed texts; U+FFFD stands in for broken bytes and for
// characters that no installed font has.
constexpr ImWchar kBuiltInRanges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x2026, 0x2026,  // …
    0x2713, 0x2713,  // ✓
    0x2717, 0x2717,  // ✗
    0xFFFD, 0xFFFD,  // �
};

// A real list of programs shows a few thousand different characters at most (10,000 names in
// nine scripts, Chinese among them, need about 5,000). The cap keeps a hostile list from growing
// the atlas past what every graphics driver can hold (about 4096x4096 pixels at a content scale of
// 2); characters beyond it stay U+FFFD.
constexpr std::size_t kMaxLearnt = 16'384;

// Pixels of glyphs, with their padding, in one atlas: glyphs of installed fonts beyond this stay
// U+FFFD. Half of a 4096x4096 texture, which leaves room for the packing's waste.
constexpr double kMaxSurface = 4096.0 * 2048.0;

// The largest glyph of an installed font, in lines (the built-in font's ascent minus descent).
// A glyph beyond is broken or hostile; it also keeps each glyph far below what ImGui's FreeType
// builder can rasterize (256 KiB of 32-bit pixels) at the largest content scale.
constexpr double kMaxGlyphWidth = 3.0;
constexpr double kMaxGlyphHeight = 2.0;

// An installed face is sized so that its em matches DejaVu's, within these bounds of the line,
// so a face whose metrics promise tiny or giant glyphs still fits the line.
constexpr float kMinFaceLines = 0.5F;
constexpr float kMaxFaceLines = 1.5F;

// Installed faces are drawn unhinted: their hinting programs move points where they like, while
// an unhinted glyph is its outline scaled, whose size is known before ImGui draws it. These two
// go together: the builder's flags, and the FreeType load flags that the builder derives.
constexpr unsigned int kInstalledBuilderFlags = ImGuiFreeTypeBuilderFlags_NoHinting;
constexpr FT_Int32 kInstalledLoadFlags = FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING;

// Faces tried for one character when the best ones cannot be read.
constexpr std::size_t kCandidates = 4;

}  // namespace

namespace {

// Spaces and invisible format characters, the only ones whose glyph may draw nothing.
bool blank(char32_t c) {
    return c == 0x00A0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
           c == 0xFEFF;
}

}  // namespace

void GlyphAtlas::LibraryDeleter::operator()(FT_LibraryRec_* library) const {
    FT_Done_FreeType(library);
}

// One face opened with FreeType as ImGui's FreeType builder opens it, so that a face accepted
// here cannot make the atlas build fail.
struct GlyphAtlas::Face {
    std::shared_ptr<const FontBytes> file;  // null for the built-in font, whose bytes are static
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int index = 0;
    FT_Face face = nullptr;
    // ImGui sizes a font by its ascent minus descent; this is that height in ems.
    float height_per_em = 1.0F;

    Face() = default;
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    ~Face() {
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
        if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0 || !FT_IS_SCALABLE(face) ||
            face->units_per_EM == 0 || face->ascender <= face->descender) {
            return false;
        }
        height_per_em = static_cast<float>(face->ascender - face->descender) /
                        static_cast<float>(face->units_per_EM);
        return std::isfinite(height_per_em) && height_per_em > 0.0F;
    }
    bool has(char32_t c) const { return FT_Get_Char_Index(face, c) != 0; }

    // Sets the size as ImGui's builder does: whole pixels of ascent minus descent.
    bool set_size(int pixels) {
        FT_Size_RequestRec request{};
        request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
        request.height = static_cast<FT_Long>(pixels) * 64;
        return FT_Request_Size(face, &request) == 0;
    }

    // Whether the glyph of `c`, loaded as the builder loads it at the current size, can be drawn
    // within the limits of a line of `line` pixels; adds its pixels to `surface`.
    bool fits(char32_t c, float line, double& surface) const {
        const FT_UInt glyph = FT_Get_Char_Index(face, c);
        if (glyph == 0 || FT_Load_Glyph(face, glyph, kInstalledLoadFlags) != 0 ||
            face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
            return false;
        }
        if (face->glyph->outline.n_points == 0 && !blank(c)) {
            return false;  // a glyph whose outline is lost (a broken loca gives empty ones)
        }
        FT_BBox box{};
        FT_Outline_Get_CBox(&face->glyph->outline, &box);
        // The rasterizer's bitmap covers the box rounded out to whole pixels.
        const double left = std::floor(static_cast<double>(box.xMin) / 64.0);
        const double right = std::ceil(static_cast<double>(box.xMax) / 64.0);
        const double bottom = std::floor(static_cast<double>(box.yMin) / 64.0);
        const double top = std::ceil(static_cast<double>(box.yMax) / 64.0);
        const double width = right - left;
        const double height = top - bottom;
        const double lines = static_cast<double>(line);
        if (width > kMaxGlyphWidth * lines || height > kMaxGlyphHeight * lines ||
            top > kMaxGlyphHeight * lines || bottom < -lines) {
            return false;
        }
        surface += (width + 1.0) * (height + 1.0);
        return surface <= kMaxSurface;
    }
};

GlyphAtlas::GlyphAtlas(FaceFinder finder)
    : finder_(std::move(finder)), built_in_(std::make_unique<Face>()) {
    if (!finder_) {
        finder_ = [this](char32_t c, std::size_t limit) { return system_.faces_for(c, limit); };
    }
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) == 0) {
        library_.reset(library);
    }
    built_in_->data = installer_font_regular_data;
    built_in_->size = installer_font_regular_size;
    built_in_->open(library_.get(), 0);
}

GlyphAtlas::~GlyphAtlas() = default;

GlyphAtlas::Face* GlyphAtlas::open(int face) {
    if (auto found = open_.find(face); found != open_.end()) {
        return found->second.get();
    }
    if (unreadable_.contains(face)) {
        return nullptr;
    }
    const FontFace& where = faces_[static_cast<std::size_t>(face)];
    // The faces of a collection share one file, read once.
    std::shared_ptr<const FontBytes> bytes;
    for (const auto& [index, other] : open_) {
        if (faces_[static_cast<std::size_t>(index)].file == where.file) {
            bytes = other->file;
        }
    }
    if (!bytes) {
        bytes = map_font_file(where.file);
    }
    auto opened = std::make_unique<Face>();
    if (bytes) {
        opened->file = bytes;
        opened->data = bytes->data;
        opened->size = bytes->size;
    }
    if (!bytes || !opened->open(library_.get(), where.index)) {
        unreadable_.insert(face);
        return nullptr;
    }
    return open_.emplace(face, std::move(opened)).first->second.get();
}

int GlyphAtlas::source_of(char32_t c) {
    if (auto known = sources_.find(c); known != sources_.end()) {
        return known->second;
    }
    int source = kNowhere;
    if (built_in_->face != nullptr && built_in_->has(c)) {
        source = kBuiltIn;  // DejaVu Sans stays first: Greek and Cyrillic come from it
    } else {
        for (const FontFace& candidate : finder_(c, kCandidates)) {
            auto known = std::find(faces_.begin(), faces_.end(), candidate);
            const auto index = static_cast<int>(known - faces_.begin());
            if (known == faces_.end()) {
                faces_.push_back(candidate);
            }
            // fontconfig's character set may promise more than the file holds.
            const Face* face = open(index);
            if (face != nullptr && face->has(c)) {
                source = index;
                break;
            }
        }
    }
    sources_.emplace(c, source);
    return source;
}

bool GlyphAtlas::learn(const MissingGlyphs& missing) {
    bool gained = false;
    const auto take = [&](const std::vector<char32_t>& wanted, std::set<char32_t>& asked,
                          std::vector<char32_t>& learnt) {
        for (char32_t c : wanted) {
            if (!asked.insert(c).second) {
                continue;
            }
            if (this->learnt() < kMaxLearnt && source_of(c) != kNowhere) {
                learnt.push_back(c);
                gained = true;
            }
        }
    };
    take(missing.body, asked_body_, body_);
    take(missing.heading, asked_heading_, heading_);
    if (gained) {
        build(scale_);
    }
    open_.clear();
    return gained;
}

// One ImGui font: DejaVu Sans with the built-in ranges and the learnt characters it has, and
// merged into it each installed face with the characters it stands in for whose glyphs fit.
ImFont* GlyphAtlas::add_font(float pixels, const std::vector<char32_t>& learnt, double& surface) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const float line = std::round(pixels);
    std::map<int, std::set<char32_t>> chosen;  // by source
    chosen[kBuiltIn];
    std::map<int, int> sizes;  // by installed face
    for (char32_t c : learnt) {
        const int source = sources_.at(c);
        if (source == kBuiltIn) {
            chosen[kBuiltIn].insert(c);
            continue;
        }
        Face* face = open(source);
        if (face == nullptr) {
            continue;  // became unreadable since it was chosen; its characters stay U+FFFD
        }
        auto size = sizes.find(source);
        if (size == sizes.end()) {
            // DejaVu's em, within bounds of the line; whole pixels, as the builder sizes.
            const float wanted = line * face->height_per_em / built_in_->height_per_em;
            const auto whole = static_cast<int>(
                std::round(std::clamp(wanted, line * kMinFaceLines, line * kMaxFaceLines)));
            size = sizes.emplace(source, face->set_size(std::max(whole, 1)) ? whole : 0).first;
        }
        if (size->second > 0 && face->fits(c, line, surface)) {
            chosen[source].insert(c);
        }
    }

    ImFont* font = nullptr;
    for (const auto& [source, characters] : chosen) {
        std::vector<ImWchar> list;
        if (source == kBuiltIn) {
            list.assign(std::begin(kBuiltInRanges), std::end(kBuiltInRanges));
        }
        for (char32_t c : characters) {
            const auto code = static_cast<ImWchar>(c);
            if (!list.empty() && list.back() + 1 == code) {
                list.back() = code;  // extends the last run
            } else {
                list.insert(list.end(), {code, code});
            }
        }
        if (list.empty()) {
            continue;
        }
        const Face* face = source == kBuiltIn ? built_in_.get() : open(source);
        list.push_back(0);
        ranges_.push_back(std::move(list));
        ImFontConfig config;
        config.FontDataOwnedByAtlas = true;  // else ImGui copies the file; see let_go()
        config.FontNo = face->index;
        float size = line;
        if (source != kBuiltIn) {
            config.MergeMode = true;
            config.PixelSnapH = true;
            config.FontBuilderFlags = kInstalledBuilderFlags;
            // An advance beyond the glyph limit would push the rest of the name away.
            config.GlyphMaxAdvanceX = static_cast<float>(kMaxGlyphWidth) * line;
            size = static_cast<float>(sizes.at(source));
        }
        // ImGui takes a mutable pointer but only reads the font.
        void* data = const_cast<unsigned char*>(face->data);
        const auto bytes = static_cast<int>(face->size);
        ImFont* added =
            atlas.AddFontFromMemoryTTF(data, bytes, size, &config, ranges_.back().data());
        if (font == nullptr) {
            font = added;
        }
    }
    return font;
}

namespace {

// The font data stays this class's own: ImGui is told that it owns it, so that it does not copy
// whole font files (a Chinese one has 20 MB), and is disowned again before it lets go of its
// input, which it no longer needs once the glyphs are in the pixels.
void let_go(ImFontAtlas& atlas) {
    for (ImFontConfig& config : atlas.ConfigData) {
        config.FontDataOwnedByAtlas = false;
    }
    atlas.ClearInputData();
}

}  // namespace

void GlyphAtlas::build(float scale) {
    ++builds_;
    scale_ = scale;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    ranges_.clear();
    double surface = 0.0;
    add_font(kBodyFontSize * scale, body_, surface);
    heading_font_ = add_font(kHeadingFontSize * scale, heading_, surface);
    if (!atlas.Build()) {
        // Not expected, as every face was opened as the builder opens it: the built-in font alone.
        let_go(atlas);
        atlas.Clear();
        ranges_.clear();
        add_font(kBodyFontSize * scale, {}, surface);
        heading_font_ = add_font(kHeadingFontSize * scale, {}, surface);
        atlas.Build();
    }
    let_go(atlas);
    open_.clear();
}

}  // namespace installer
