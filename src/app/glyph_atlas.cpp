#include "app/glyph_atlas.hpp"

#include <fcntl.h>
#include <imgui.h>
#include <stb_truetype.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>

// DejaVu Sans, put into the binary at build time.
extern "C" const unsigned char installer_font_regular_data[];
extern "C" const unsigned long long installer_font_regular_size;

namespace installer {

namespace {

static_assert(std::is_same_v<ImWchar, unsigned short>, "ranges are kept as 16-bit ImWchar");

constexpr float kBodyFontSize = 16.0F;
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

// The largest font files in Debian (Noto Serif CJK collections) have about 26 MB.
constexpr off_t kMaxFontFileBytes = 64 << 20;

// Faces tried for one character when the best ones cannot be read.
constexpr std::size_t kCandidates = 4;

// A font file mapped into memory, read-only, for one lookup or rebuild. Mapped rather than read:
// the atlas needs only the tables and the outlines of some glyphs of a file that can hold 20 MB.
// Font packages replace their files by renaming, so a mapped file does not change underneath.
struct FontBytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    FontBytes(const unsigned char* d, std::size_t s) : data(d), size(s) {}
    ~FontBytes() { ::munmap(const_cast<unsigned char*>(data), size); }
    FontBytes(const FontBytes&) = delete;
    FontBytes& operator=(const FontBytes&) = delete;
};

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

// The whole file, or nothing when it cannot be opened, is not a regular file, is empty or is
// larger than any font.
std::shared_ptr<const FontBytes> map_font_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    const FileCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        info.st_size > kMaxFontFileBytes) {
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    return std::make_shared<const FontBytes>(static_cast<const unsigned char*>(mapped), size);
}

}  // namespace

// One face opened with stb_truetype, the rasterizer of ImGui's atlas.
struct GlyphAtlas::Face {
    std::shared_ptr<const FontBytes> file;  // null for the built-in font, whose bytes are static
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int index = 0;
    stbtt_fontinfo info{};
    // ImGui sizes a font by its ascent minus descent; this is that height in ems. Installed
    // faces are sized so that their em matches DejaVu's, or Chinese would look small beside it.
    float height_per_em = 1.0F;

    bool open(int face_index) {
        index = face_index;
        const int offset = stbtt_GetFontOffsetForIndex(data, index);
        if (offset < 0 || stbtt_InitFont(&info, data, offset) == 0) {
            return false;
        }
        height_per_em =
            stbtt_ScaleForMappingEmToPixels(&info, 1.0F) / stbtt_ScaleForPixelHeight(&info, 1.0F);
        return std::isfinite(height_per_em) && height_per_em > 0.0F;
    }
    bool has(char32_t c) const { return stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0; }
};

GlyphAtlas::GlyphAtlas() : built_in_(std::make_unique<Face>()) {
    built_in_->data = installer_font_regular_data;
    built_in_->size = installer_font_regular_size;
    built_in_->open(0);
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
    if (!bytes || !opened->open(where.index)) {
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
    if (built_in_->has(c)) {
        source = kBuiltIn;  // DejaVu Sans stays first: Greek and Cyrillic come from it
    } else {
        for (const FontFace& candidate : system_.faces_for(c, kCandidates)) {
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
                          std::set<char32_t>& learnt) {
        for (char32_t c : wanted) {
            if (!asked.insert(c).second) {
                continue;
            }
            if (source_of(c) != kNowhere && this->learnt() < kMaxLearnt) {
                learnt.insert(c);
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
// merged into it each installed face with the characters it stands in for.
ImFont* GlyphAtlas::add_font(float pixels, const std::set<char32_t>& learnt) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    std::map<int, std::vector<ImWchar>> ranges;  // by source, in code point order
    ranges[kBuiltIn].assign(std::begin(kBuiltInRanges), std::end(kBuiltInRanges));
    for (char32_t c : learnt) {
        std::vector<ImWchar>& list = ranges[sources_.at(c)];
        const auto code = static_cast<ImWchar>(c);
        if (!list.empty() && list.back() + 1 == code) {
            list.back() = code;  // extends the last run
        } else {
            list.insert(list.end(), {code, code});
        }
    }

    ImFont* font = nullptr;
    for (auto& [source, list] : ranges) {
        if (source == kNowhere) {
            continue;
        }
        const Face* face = source == kBuiltIn ? built_in_.get() : open(source);
        if (face == nullptr) {
            continue;  // became unreadable since it was chosen; its characters stay U+FFFD
        }
        list.push_back(0);
        ranges_.push_back(std::move(list));
        ImFontConfig config;
        config.FontDataOwnedByAtlas = true;  // else ImGui copies the file; see let_go()
        config.FontNo = face->index;
        float size = std::round(pixels);
        if (source != kBuiltIn) {
            config.MergeMode = true;
            // Whole pixels, so that glyphs drawn without oversampling stay sharp.
            config.OversampleH = 1;
            config.PixelSnapH = true;
            size = pixels * face->height_per_em / built_in_->height_per_em;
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
    scale_ = scale;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    ranges_.clear();
    add_font(kBodyFontSize * scale, body_);
    heading_font_ = add_font(kHeadingFontSize * scale, heading_);
    if (!atlas.Build()) {
        // A face that stb_truetype cannot lay out after all: the built-in font alone.
        let_go(atlas);
        atlas.Clear();
        ranges_.clear();
        add_font(kBodyFontSize * scale, {});
        heading_font_ = add_font(kHeadingFontSize * scale, {});
        atlas.Build();
    }
    let_go(atlas);
    open_.clear();
}

}  // namespace installer
