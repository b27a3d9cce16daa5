#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace installer {

// A font file mapped into memory, read-only. Mapped rather than read: FreeType needs only the
// tables and the outlines of some glyphs of a file that can hold 20 MB. Font packages replace
// their files by renaming, so a mapped file does not change underneath.
struct FontBytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    FontBytes(const unsigned char* d, std::size_t s) : data(d), size(s) {}
    ~FontBytes();
    FontBytes(const FontBytes&) = delete;
    FontBytes& operator=(const FontBytes&) = delete;
};

// The whole file, or nothing when it cannot be opened, is not a regular file, is empty or is
// larger than any font.
std::shared_ptr<const FontBytes> map_font_file(const std::string& path);

}  // namespace installer
