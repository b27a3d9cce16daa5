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
                continue;
            }
            return os_error_text(errno);
        }
        if (written == 0) {
            return "failed to write whole buffer";
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

std::string partial_path(const std::string& folder, std::string_view tag) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name = kPartialPrefix;
    name += tag;
    for (int i = 0; i < 12; ++i) {
        name += kAlphabet[pick(engine)];
    }
    return join_path(folder, name);
}

}  // namespace installer
