#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/result.hpp"
#include "worker/file_io.hpp"

namespace installer {

// The content on its way to a program's path, in the programs folder. An unnamed file
// (O_TMPFILE) leaves nothing behind if the process dies; elsewhere a named one is used and
// removed on failure.
class PartialFile {
public:
    static Result<PartialFile> create(const std::string& folder);

    PartialFile() = default;
    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&&) = delete;
    ~PartialFile();

    int fd() const { return fd_.get(); }

    // Appends at the file's offset.
    std::optional<std::string> write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

    // Writes at `offset`, whatever the file's offset; the file grows as needed.
    std::optional<std::string> write_at(std::uint64_t offset, std::string_view bytes);

    // Mode 0755 exactly, flushed to disk, then renamed over `path` in one step. A program
    // whose mode cannot be set could not be run: it fails before it takes the program's name.
    // True when the rename is on disk too, false when the folder could not be flushed: the
    // program is in place, but a power cut may still take the rename back.
    Result<bool> commit(const std::string& path);

private:
    Result<bool> link_unnamed();
    bool sync_folder() const;

    Fd fd_;
    std::string folder_;
    std::string name_;  // empty while the file is unnamed or once it has been renamed
};

}  // namespace installer
