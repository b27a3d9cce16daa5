#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace installer {

// Names in the programs folder that start with this belong to the installer itself; the program
// list cannot claim them.
inline constexpr std::string_view kReservedPrefix = ".programm-installer-";

// Prefix of the temporary files that the worker makes in the programs folder.
inline constexpr const char* kPartialPrefix = ".programm-installer-partial-";

// A file descriptor that is closed on every path out.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A path that holds a NUL would reach every C file API cut short at it, naming another file;
// such a path fails as the system fails an invalid argument (EINVAL).
inline bool path_refused(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// Writes every byte, repeating short and interrupted writes. The failure text is the system's,
// or "failed to write whole buffer" when a write reports that it wrote nothing.
std::optional<std::string> write_all(int fd, std::string_view bytes);

// A fresh path in `folder` for a temporary file: the prefix above, `tag`, and a random part.
std::string partial_path(const std::string& folder, std::string_view tag = {});

// Whether `name` is exactly of the form `partial_path` makes, for the tags the worker uses or
// once used ("state-": earlier versions replaced the state file through a temporary file).
bool is_partial_name(std::string_view name);

}  // namespace installer
