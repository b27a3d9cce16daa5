#include "worker/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "state/programs_dir.hpp"
#include "state/text.hpp"
#include "worker/file_io.hpp"
#include "worker/text_lines.hpp"

namespace installer {

namespace {

// A state file holds one short line per program ever installed: even 100,000 programs with
// long names stay far below this. Anything larger is no state file of ours (a link to
// /dev/zero, say) and is not read further.
constexpr std::size_t kMaxStateBytes = 64u << 20;

// The state file opened with `flags`, or nothing when what stands at the path (after symbolic
// links) is not a regular file: a FIFO, a device or a socket is no state file of ours. Opened
// without blocking, so that a FIFO without a peer cannot hold the run at the open.
Fd open_regular(const std::string& path, int flags) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return Fd();
    }
    return fd;
}

// The whole file, or nothing when it cannot be read for any reason, is no regular file or is
// too large.
std::optional<std::string> read_whole_file(const std::string& path) {
    const Fd fd = open_regular(path, O_RDONLY);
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

}  // namespace

RememberedValues parse_state(std::string_view text) {
    RememberedValues values;
    // A file with bytes that are not UTF-8 is no file of ours, or a damaged one: none of its
    // values can be trusted, so every program is fetched again.
    if (!is_valid_utf8(text)) {
        return values;
    }
    while (!text.empty()) {
        const std::string_view line = take_line(text);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) {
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
    // Written in place, so that the file keeps its inode, mode, owner and links, and a writable
    // file in a folder that is not writable is still written. A rewrite cut short leaves a
    // shortened file: a line cut in its name has no TAB, and a value cut short matches no
    // server's value, so the worst outcome is one more download. Only a regular file is
    // truncated and written; anything else at the path leaves the rewrite undone.
    const Fd fd = open_regular(join_path(programs_folder, kStateFileName), O_WRONLY | O_CREAT);
    if (fd && ::ftruncate(fd.get(), 0) == 0) {
        (void)write_all(fd.get(), text);
    }
}

}  // namespace installer
