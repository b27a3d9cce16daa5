/*
 * Maps a regular file read-only and hands it out as a shared FontBytes, whose destructor unmaps it
 * once the last owner lets go.
 */
#include "app/font_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace installer {

namespace {

// The largest font files in Debian (Noto Serif CJK collections) have about 26 MB.
constexpr off_t kMaxFontFileBytes = 64 << 20;

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

}  // namespace

FontBytes::~FontBytes() {
    ::munmap(const_cast<unsigned char*>(data), size);
}

std::shared_ptr<const FontBytes> map_font_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // Closes the descriptor on every return below; the mapping stays valid without it.
    const FileCloser closer{fd};
    struct stat info {};
    // Checked before the cast to an unsigned size, and because mmap refuses a length of zero.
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

}  // namespace installer
