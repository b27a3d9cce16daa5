/*
 * Builds a program's content in a temporary file and puts it in place with one rename, so the
 * final path never shows a half-written program. A file starts unnamed where the file system
 * allows it, else under a temporary name, and is filled through its descriptor before commit is
 * called. An empty name_ tells the destructor that there is nothing to unlink, so every step that
 * gives or takes away the name must keep it current.
 */
#include "worker/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "worker/os_error.hpp"

namespace installer {

namespace {

constexpr mode_t kProgramMode = 0755;

}  // namespace

Result<PartialFile> PartialFile::create(const std::string& folder) {
    PartialFile file;
    file.folder_ = folder;
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        file.fd_ = Fd(fd);
        return file;
    }
    // These are the errors by which a kernel or file system without O_TMPFILE shows itself, and
    // only they lead to the named file. Others, such as a full disk or missing permission, are
    // reported at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return Failure{os_error_text(errno)};
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = partial_path(folder);
        const int named = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (named >= 0) {
            file.fd_ = Fd(named);
            // Set only after O_EXCL has proved the file to be ours; otherwise the destructor could
            // unlink a file that belongs to someone else.
            file.name_ = std::move(name);
            return file;
        }
        if (errno != EEXIST) {
            return Failure{os_error_text(errno)};
        }
    }
    return Failure{os_error_text(EEXIST)};
}

// A moved-from string need not be empty, so name_ is exchanged for an empty one. Otherwise the old
// object's destructor would unlink the file that the new one now owns.
PartialFile::PartialFile(PartialFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      folder_(std::move(other.folder_)),
      name_(std::exchange(other.name_, {})) {}

PartialFile::~PartialFile() {
    if (!name_.empty()) {
        ::unlink(name_.c_str());
    }
}

std::optional<std::string> PartialFile::write_at(std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        // pwrite may take only part of the bytes, so the loop goes on with the remainder at the
        // advanced offset.
        const ssize_t n =
            ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error_text(errno);
        }
        if (n == 0) {
            return std::string("failed to write whole buffer");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

Result<bool> PartialFile::commit(const std::string& path) {
    if (::fchmod(fd_.get(), kProgramMode) != 0) {
        return Failure{os_error_text(errno)};
    }
    // The content must reach the disk before the rename does, or a power cut could leave the
    // program's name on incomplete data.
    if (::fsync(fd_.get()) != 0) {
        return Failure{os_error_text(errno)};
    }
    if (name_.empty()) {
        // rename needs a source name. Once link_unnamed has set name_, a failing rename leaves the
        // clean-up to the destructor.
        auto linked = link_unnamed();
        if (!linked) {
            return linked;
        }
    }
    if (::rename(name_.c_str(), path.c_str()) != 0) {
        return Failure{os_error_text(errno)};
    }
    // The temporary name no longer exists, so the destructor must not try to remove it.
    name_.clear();
    return sync_folder();
}

// Gives the unnamed file a temporary name in the folder, so that rename can replace the
// program's path atomically (linkat cannot replace an existing file).
Result<bool> PartialFile::link_unnamed() {
    // Following this link leads linkat to the open file itself, which has no path of its own.
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = partial_path(folder_);
        int result =
            ::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (result != 0 && errno == ENOENT) {
            // No /proc: this form needs more privilege but is tried all the same.
            result = ::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        }
        if (result == 0) {
            name_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) {
            return Failure{os_error_text(errno)};
        }
    }
    return Failure{os_error_text(EEXIST)};
}

// Makes the rename itself durable; whether it is.
bool PartialFile::sync_folder() const {
    // A rename changes the folder's entries, not the file, so the folder needs its own fsync. A
    // failure gives false, as the program is already in place.
    const Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.get()) == 0;
}

}  // namespace installer
