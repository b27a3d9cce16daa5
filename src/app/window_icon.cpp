/*
 * Decodes the PNGs linked into the program into RGBA pixels, in one pass over a table that pairs
 * each data symbol with its length and expected edge. An entry that fails a check is skipped and
 * the pass goes on, so the images keep the table's order. The stb_image implementation is compiled
 * here as well; defining it in a second source file would clash at link time.
 */
#include "app/window_icon.hpp"

#include <cstddef>
#include <limits>
#include <utility>

// PNG only, from memory: the program reads no image files.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb/stb_image.h>

// The PNGs that src/CMakeLists.txt renders from packaging/de.bastelbox.ProgrammInstaller.svg.
#define INSTALLER_ICON(size)                                              \
    extern "C" const unsigned char installer_window_icon_##size##_data[]; \
    extern "C" const unsigned long long installer_window_icon_##size##_size;
// Declares installer_window_icon_16_data and installer_window_icon_16_size; the array has no
// bound, so its length comes from the second symbol.
INSTALLER_ICON(16)
INSTALLER_ICON(32)
INSTALLER_ICON(48)
INSTALLER_ICON(64)
INSTALLER_ICON(128)
#undef INSTALLER_ICON

namespace installer {

namespace {

struct EmbeddedPng {
    const unsigned char* data;
    const unsigned long long& size;
    int edge;
};

}  // namespace

std::vector<IconImage> window_icon_images() {
    const EmbeddedPng pngs[] = {
        {installer_window_icon_16_data, installer_window_icon_16_size, 16},
        {installer_window_icon_32_data, installer_window_icon_32_size, 32},
        {installer_window_icon_48_data, installer_window_icon_48_size, 48},
        {installer_window_icon_64_data, installer_window_icon_64_size, 64},
        {installer_window_icon_128_data, installer_window_icon_128_size, 128},
    };
    std::vector<IconImage> images;
    for (const EmbeddedPng& png : pngs) {
        // stb_image takes the length as an int, so a larger one would not survive the cast below.
        if (png.size > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
            continue;
        }
        int width = 0;
        int height = 0;
        int channels = 0;
        // The final 4 forces four channels whatever the PNG stores; `channels` receives the file's
        // own count.
        stbi_uc* pixels = stbi_load_from_memory(png.data, static_cast<int>(png.size), &width,
                                                &height, &channels, 4);
        if (pixels == nullptr) {
            continue;
        }
        // Only the size the build asked rsvg-convert for; anything else is not this icon.
        if (width == png.edge && height == png.edge) {
            IconImage image{width, height, {}};
            // Copied because stb_image owns `pixels` until the free below; an edge of 48 gives 48
            // * 48 * 4 = 9216 bytes.
            image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) *
                                                   static_cast<std::size_t>(height) * 4);
            images.push_back(std::move(image));
        }
        stbi_image_free(pixels);
    }
    return images;
}

}  // namespace installer
