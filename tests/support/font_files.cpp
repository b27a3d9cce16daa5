/*
 * Takes sfnt font files apart and builds them again, with every number stored high byte first. All
 * number access goes through the get and put helpers: a read past the end gives 0, and a write
 * past the end grows the string. Sfnt::parse turns the table directory into a map by tag, and
 * write derives offsets and lengths anew from that map, so a table may change its size in between.
 * glyph_of looks up characters in the same cmap format that cmap_table produces.
 */
#include "support/font_files.hpp"

#include <algorithm>

namespace installer::testing {

std::uint16_t get_u16(const std::string& bytes, std::size_t at) {
    if (at + 2 > bytes.size()) {
        return 0;
    }
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise widen to a
    // negative number and fill the upper bits.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
    // Each half is bounds-checked by itself, so with two bytes left the upper half is real and the
    // lower half is 0.
    return (static_cast<std::uint32_t>(get_u16(bytes, at)) << 16) | get_u16(bytes, at + 2);
}

void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
    // Growing fills any gap with zero bytes, which lets a caller skip a field and write it later.
    if (bytes.size() < at + 2) {
        bytes.resize(at + 2);
    }
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value & 0xFF);
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    put_u16(bytes, at, static_cast<std::uint16_t>(value >> 16));
    put_u16(bytes, at + 2, static_cast<std::uint16_t>(value & 0xFFFF));
}

Sfnt Sfnt::parse(const std::string& bytes) {
    Sfnt font;
    font.version = get_u32(bytes, 0);
    const std::size_t count = get_u16(bytes, 4);
    for (std::size_t i = 0; i < count; ++i) {
        // A header of 12 bytes comes first, then records of 16: tag, checksum, offset and length,
        // four bytes each.
        const std::size_t entry = 12 + 16 * i;
        const std::size_t offset = get_u32(bytes, entry + 8);
        const std::size_t length = get_u32(bytes, entry + 12);
        // The length is compared with what remains behind the offset, so no sum can wrap. In a
        // file of 100 bytes, offset 90 with length 20 fails because 20 is more than 10. One bad
        // record discards the whole font.
        if (entry + 16 > bytes.size() || offset > bytes.size() || length > bytes.size() - offset) {
            return {};
        }
        font.tables[bytes.substr(entry, 4)] = bytes.substr(offset, length);
    }
    return font;
}

std::string Sfnt::write(const std::vector<std::string>& first) const {
    std::vector<std::string> order = first;
    for (const auto& [tag, table] : tables) {
        if (std::find(order.begin(), order.end(), tag) == order.end()) {
            order.push_back(tag);
        }
    }
    std::string file;
    put_u32(file, 0, version);
    put_u16(file, 4, static_cast<std::uint16_t>(tables.size()));
    // searchRange and its kin stay 0: FreeType does not need them.
    put_u16(file, 6, 0);
    put_u16(file, 8, 0);
    put_u16(file, 10, 0);
    // Data begins right behind the directory: with three tables at 12 + 48 = 60.
    std::size_t offset = 12 + 16 * tables.size();
    std::size_t index = 0;
    std::string body;
    // The directory is sorted by tag; the data goes in `order`.
    std::map<std::string, std::size_t> offsets;
    for (const std::string& tag : order) {
        offsets[tag] = offset + body.size();
        // at() throws for a tag that is not in the map, so `first` may name existing tables only.
        body += tables.at(tag);
        // Each table starts on a multiple of four: 5 bytes are padded to 8, and 8 stay 8. The
        // directory below still records the unpadded length.
        body.resize((body.size() + 3) / 4 * 4, '\0');
    }
    for (const auto& [tag, table] : tables) {
        const std::size_t entry = 12 + 16 * index++;
        file.resize(entry + 16);
        // The tag must be exactly four characters long, or the bytes behind it would shift.
        file.replace(entry, 4, tag);
        put_u32(file, entry + 4, 0);  // checksum: nobody checks it
        put_u32(file, entry + 8, static_cast<std::uint32_t>(offsets.at(tag)));
        put_u32(file, entry + 12, static_cast<std::uint32_t>(table.size()));
    }
    return file + body;
}

std::uint16_t Sfnt::glyph_of(char32_t c) const {
    const auto found = tables.find("cmap");
    if (found == tables.end() || c > 0xFFFF) {
        return 0;
    }
    const std::string& cmap = found->second;
    const std::size_t count = get_u16(cmap, 2);
    for (std::size_t i = 0; i < count; ++i) {
        // Encoding records take 8 bytes each after a header of 4, and their last four bytes give
        // the subtable's offset from the start of the cmap. Platform and encoding are not looked
        // at; the format decides.
        const std::size_t sub = get_u32(cmap, 4 + 8 * i + 4);
        if (get_u16(cmap, sub) != 4) {
            continue;
        }
        const std::size_t segments = get_u16(cmap, sub + 6) / 2;
        const std::size_t ends = sub + 14;
        // The extra 2 steps over the reserved field between the end codes and the start codes.
        const std::size_t starts = ends + 2 * segments + 2;
        const std::size_t deltas = starts + 2 * segments;
        const std::size_t range_offsets = deltas + 2 * segments;
        for (std::size_t s = 0; s < segments; ++s) {
            // End codes ascend, so the first segment that ends at or after `c` is the one that can
            // hold it. If it starts later, `c` lies in a gap.
            if (c > get_u16(cmap, ends + 2 * s)) {
                continue;
            }
            const std::uint16_t start = get_u16(cmap, starts + 2 * s);
            if (c < start) {
                return 0;
            }
            const std::uint16_t delta = get_u16(cmap, deltas + 2 * s);
            const std::uint16_t range = get_u16(cmap, range_offsets + 2 * s);
            if (range == 0) {
                // The sum wraps at 65536: 0x41 with delta 0xFFC4 gives 0x10005, which is glyph 5.
                return static_cast<std::uint16_t>(c + delta);
            }
            // A range offset counts in bytes from its own slot in the array, not from the start of
            // the table.
            const std::size_t at = range_offsets + 2 * s + range + 2 * (c - start);
            const std::uint16_t glyph = get_u16(cmap, at);
            return glyph == 0 ? 0 : static_cast<std::uint16_t>(glyph + delta);
        }
    }
    return 0;
}

std::string cmap_table(const std::map<char32_t, std::uint16_t>& glyphs) {
    // One segment per character, and the final 0xFFFF one.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> segments;
    for (const auto& [c, glyph] : glyphs) {
        // U+FFFF is left to the closing segment, and characters above it do not fit into 16 bits.
        // The map's order keeps the segments ascending, as the format requires.
        if (c < 0xFFFF) {
            segments.emplace_back(static_cast<std::uint16_t>(c), glyph);
        }
    }
    segments.emplace_back(0xFFFF, 0);
    const std::size_t count = segments.size();
    std::string sub;
    put_u16(sub, 0, 4);
    put_u16(sub, 4, 0);  // language
    put_u16(sub, 6, static_cast<std::uint16_t>(2 * count));
    // The binary search's hints, which some rasterizers rely on.
    std::size_t power = 1;
    int log = 0;
    // Finds the largest power of two within the count. Five segments give power 4 and log 2, so
    // the three hints are 8, 2 and 10 - 8 = 2.
    while (power * 2 <= count) {
        power *= 2;
        ++log;
    }
    put_u16(sub, 8, static_cast<std::uint16_t>(2 * power));
    put_u16(sub, 10, static_cast<std::uint16_t>(log));
    put_u16(sub, 12, static_cast<std::uint16_t>(2 * count - 2 * power));
    std::size_t at = 14;
    for (const auto& [c, glyph] : segments) {
        put_u16(sub, at, c);  // end
        at += 2;
    }
    put_u16(sub, at, 0);  // reserved
    at += 2;
    for (const auto& [c, glyph] : segments) {
        put_u16(sub, at, c);  // start
        at += 2;
    }
    // For character 0x41 and glyph 5 the delta is 5 - 65 = -60, stored as 0xFFC4, which glyph_of()
    // adds back.
    for (const auto& [c, glyph] : segments) {
        // The glyph is the character plus the delta, modulo 65536; the last segment maps to 0.
        put_u16(sub, at, c == 0xFFFF ? 1 : static_cast<std::uint16_t>(glyph - c));
        at += 2;
    }
    for (std::size_t i = 0; i < count; ++i) {
        put_u16(sub, at, 0);  // no glyph id array
        at += 2;
    }
    // The length is known only now; its place was zero-filled when the field behind it was
    // written. The subtable takes 16 + 8 * count bytes, so 8189 segments are the most that this
    // 16-bit field can describe.
    put_u16(sub, 2, static_cast<std::uint16_t>(sub.size()));

    std::string cmap;
    put_u16(cmap, 0, 0);
    put_u16(cmap, 2, 1);
    put_u16(cmap, 4, 3);  // Windows
    put_u16(cmap, 6, 1);  // Unicode BMP
    // The subtable follows the header of 4 bytes and its single record of 8.
    put_u32(cmap, 8, 12);
    return cmap + sub;
}

}  // namespace installer::testing
