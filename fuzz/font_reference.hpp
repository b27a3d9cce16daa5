#pragma once

// What the font-fed fuzz targets check against: FreeType asked directly, and a file for the font.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace installer::fuzz {

// Which of `wanted` the font's first face maps to a glyph, as FreeType itself says.
inline std::vector<bool> font_maps(const std::string& bytes, std::span<const char32_t> wanted) {
    std::vector<bool> has(wanted.size(), false);
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        return has;
    }
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
        if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0) {
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                has[i] = FT_Get_Char_Index(face, wanted[i]) != 0;
            }
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return has;
}

// A file of this process's own for the font, as fontconfig and the window name fonts by path.
inline std::string font_path(const char* target) {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr ? folder : "/tmp") + "/" + target + "." +
           std::to_string(::getpid()) + ".ttf";
}

}  // namespace installer::fuzz
