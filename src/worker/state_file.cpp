#include "worker/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "state/programs_dir.hpp"
#include "worker/file_io.hpp"
#include "worker/os_error.hpp"
#include "worker/text_lines.hpp"

namespace installer {

namespace {

// A state file holds one short line per program ever installed: even 100,000 programs with
// long names stay far below this. Anything larger is no state file of ours (a link to
// /dev/zero, say) and is not read further.
constexpr std::size_t kMaxStateBytes = 64u << 20;

// The whole file, or nothing when it cannot be read for any reason or is too large.
std::optional<std::string> read_whole_file(const std::string& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A directory at the path fails here with EISDIR.
            return got == 0 ? std::optional<std::string>(std::move(bytes)) : std::nullopt;
        }
        if (bytes.size() + static_cast<std::size_t>(got) > kMaxStateBytes) {
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Opens a new file next to the state file. It carries the prefix of the partial downloads, so
// a copy left behind by a killed run is cleaned up with them.
int create_temporary(const std::string& folder, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = partial_path(folder, "state-");
        const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

RememberedValues parse_state(std::string_view text) {
    RememberedValues values;
    while (!text.empty()) {
        const std::string_view line = take_line(text);
        // One damaged line costs only its own entry, not every other one.
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || !is_valid_utf8(line)) {
            continue;
        }
        values.insert_or_assign(std::string(line.substr(0, tab)),
                                std::string(line.substr(tab + 1)));
    }
    return values;
}

RememberedValues load_state(const std::string& programs_folder) {
    const auto bytes = read_whole_file(join_path(programs_folder, kStateFileName));
    return bytes ? parse_state(*bytes) : RememberedValues{};
}

void save_state(const std::string& programs_folder, const RememberedValues& values) {
    std::string text;
    for (const auto& [name, value] : values) {
        text += name;
        text += '\t';
        text += value;
        text += '\n';
    }
    // The new content goes to a file of its own that then replaces "state" in one step: a
    // crash or a full disk part-way leaves the old file whole instead of a shortened one.
    std::string temporary;
    const int fd = create_temporary(programs_folder, temporary);
    if (fd < 0) {
        return;
    }
    const bool written = !write_all(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed ||
        ::rename(temporary.c_str(), join_path(programs_folder, kStateFileName).c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

}  // namespace installer
