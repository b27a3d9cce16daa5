/*
 * Writes whole buffers to descriptors, and makes and recognises the names of the worker's
 * temporary files. The maker and the recogniser share one alphabet and one length, because the
 * clean-up in download.cpp deletes by name alone: a change to either leaves files with old names
 * behind.
 */
#include "worker/file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <random>

#include "state/programs_dir.hpp"
#include "worker/os_error.hpp"

namespace installer {

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::optional<std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                // Nothing was written before the signal, so the same bytes are tried again.
                continue;
            }
            return os_error_text(errno);
        }
        if (written == 0) {
            return "failed to write whole buffer";
        }
        // After 3 of 10 bytes, the next round offers the last 7.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLength = 12;

}  // namespace

std::string partial_path(const std::string& folder, std::string_view tag) {
    // One engine per thread, seeded on its first call, so no lock is needed.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // Both bounds are inclusive: 0 to 35 for the 36 characters.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name = kPartialPrefix;
    name += tag;
    for (std::size_t i = 0; i < kRandomLength; ++i) {
        name += kAlphabet[pick(engine)];
    }
    return join_path(folder, name);
}

bool is_partial_name(std::string_view name) {
    if (!name.starts_with(kPartialPrefix)) {
        return false;
    }
    name.remove_prefix(std::string_view(kPartialPrefix).size());
    if (name.starts_with("state-")) {
        name.remove_prefix(6);
    }
    // The exact length also turns away names with any other tag.
    return name.size() == kRandomLength &&
           name.find_first_not_of(kAlphabet) == std::string_view::npos;
}

}  // namespace installer
