#include "app/system_fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace installer {

namespace {

struct ConfigDeleter {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FontSetDeleter {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

// The formats that FreeType reads and the window draws: TrueType and OpenType.
bool drawable(FcPattern* font) {
    FcChar8* format = nullptr;
    if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch) {
        return false;
    }
    const std::string_view name(reinterpret_cast<const char*>(format));
    return name == "TrueType" || name == "CFF";
}

// Colour fonts hold bitmaps or layers (emoji).
bool coloured(FcPattern* font) {
    FcBool colour = FcFalse;
    return FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch && colour == FcTrue;
}

bool same_family(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool generic(std::string_view family) {
    for (const char* name :
         {"sans", "sans-serif", "serif", "monospace", "system-ui", "cursive", "fantasy"}) {
        if (same_family(family, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Every drawable face, in fontconfig's order of preference, with its character set. The sets
// belong to the font set, which lives as long as this.
struct SystemFonts::Catalogue {
    struct Entry {
        FontFace face;
        const FcCharSet* charset = nullptr;
        bool colour = false;
    };
    std::unique_ptr<FcConfig, ConfigDeleter> config;
    std::unique_ptr<FcFontSet, FontSetDeleter> sorted;
    std::vector<Entry> entries;
};

SystemFonts::SystemFonts() = default;
SystemFonts::~SystemFonts() = default;

std::vector<FontFace> SystemFonts::faces_for(char32_t c, std::size_t limit, bool colour) {
    if (!loaded_) {
        loaded_ = true;
        auto catalogue = std::make_unique<Catalogue>();
        catalogue->config.reset(FcInitLoadConfigAndFonts());
        std::unique_ptr<FcPattern, PatternDeleter> pattern(
            FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
        if (catalogue->config && pattern) {
            FcConfigSubstitute(catalogue->config.get(), pattern.get(), FcMatchPattern);
            FcDefaultSubstitute(pattern.get());  // adds the language of the user's locale
            FcResult result = FcResultNoMatch;
            // Untrimmed: a face that adds nothing new still stands in when a better one fails.
            catalogue->sorted.reset(
                FcFontSort(catalogue->config.get(), pattern.get(), FcFalse, nullptr, &result));
        }
        if (catalogue->sorted) {
            for (int i = 0; i < catalogue->sorted->nfont; ++i) {
                FcPattern* font = catalogue->sorted->fonts[i];
                FcChar8* file = nullptr;
                int index = 0;
                FcCharSet* charset = nullptr;
                if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
                    FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch ||
                    !drawable(font)) {
                    continue;
                }
                FcPatternGetInteger(font, FC_INDEX, 0, &index);
                // Above 16 bits the index names an instance of a variable font; its default
                // instance is the face itself and comes on its own.
                if (index < 0 || index > 0xFFFF) {
                    continue;
                }
                catalogue->entries.push_back({FontFace{reinterpret_cast<const char*>(file), index},
                                              charset, coloured(font)});
            }
        }
        catalogue_ = std::move(catalogue);
    }

    std::vector<FontFace> faces;
    for (const auto& entry : catalogue_->entries) {
        if (faces.size() >= limit) {
            break;
        }
        if ((colour || !entry.colour) &&
            FcCharSetHasChar(entry.charset, static_cast<FcChar32>(c)) == FcTrue) {
            faces.push_back(entry.face);
        }
    }
    return faces;
}

std::optional<FontFace> SystemFonts::face_named(const std::vector<std::string>& families) {
    std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
    if (!config) {
        return std::nullopt;
    }
    for (const std::string& family : families) {
        std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
        if (!pattern || family.find('\0') != std::string::npos) {
            continue;
        }
        // As a family name only: FcNameParse would read ':' and '-' in it as more properties.
        FcPatternAddString(pattern.get(), FC_FAMILY,
                           reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
        FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
        FcDefaultSubstitute(pattern.get());
        FcResult result = FcResultNoMatch;
        std::unique_ptr<FcPattern, PatternDeleter> font(
            FcFontMatch(config.get(), pattern.get(), &result));
        FcChar8* file = nullptr;
        FcChar8* matched = nullptr;
        int index = 0;
        if (!font || FcPatternGetString(font.get(), FC_FILE, 0, &file) != FcResultMatch ||
            FcPatternGetString(font.get(), FC_FAMILY, 0, &matched) != FcResultMatch ||
            !drawable(font.get()) || coloured(font.get())) {
            continue;
        }
        FcPatternGetInteger(font.get(), FC_INDEX, 0, &index);
        if (index < 0 || index > 0xFFFF) {
            continue;
        }
        // fontconfig always names some font; anything but the family asked for is a stand-in,
        // and the built-in font is the better one.
        bool named = generic(family);
        for (int i = 0;
             !named && FcPatternGetString(font.get(), FC_FAMILY, i, &matched) == FcResultMatch;
             ++i) {
            named = same_family(reinterpret_cast<const char*>(matched), family);
        }
        if (named) {
            return FontFace{reinterpret_cast<const char*>(file), index};
        }
    }
    return std::nullopt;
}

}  // namespace installer
