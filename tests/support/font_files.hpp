#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Broken and hostile fonts for the tests, made from a copy of an installed TrueType font: its
// tables are taken apart, patched and put together again.
namespace installer::testing {

// An sfnt (TrueType or OpenType) file as its tables, by tag.
struct Sfnt {
    std::uint32_t version = 0x00010000;
    std::map<std::string, std::string> tables;

    // Empty when `bytes` is no sfnt whose table directory lies within the file.
    static Sfnt parse(const std::string& bytes);
    // A file with the tables in `first` first, in that order, then the rest by tag.
    std::string write(const std::vector<std::string>& first = {}) const;

    // The glyph index that the font's Unicode cmap gives `c`, 0 for none.
    std::uint16_t glyph_of(char32_t c) const;
};

std::uint16_t get_u16(const std::string& bytes, std::size_t at);
std::uint32_t get_u32(const std::string& bytes, std::size_t at);
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value);
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value);

// A cmap table with one format 4 subtable (Unicode BMP) for exactly these characters.
std::string cmap_table(const std::map<char32_t, std::uint16_t>& glyphs);

}  // namespace installer::testing
