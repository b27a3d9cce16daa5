#include "worker/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "state/programs_dir.hpp"
#include "worker/file_io.hpp"
#include "worker/os_error.hpp"

namespace installer {

namespace {

// Bytes asked of the body per read.
constexpr std::size_t kChunkSize = 65536;
// Bytes written, and handed to the hasher, at a time: a multiple of kChunkSize.
constexpr std::size_t kBatchSize = 16 * kChunkSize;
// A batch that is not full yet is written all the same once this long has passed since the
// last write, or as soon as the server keeps the next bytes waiting that long, so that the bar
// of a slow or stalled download shows what has arrived.
constexpr auto kWriteInterval = std::chrono::milliseconds(100);
constexpr mode_t kProgramMode = 0755;

// The content on its way to the program's path. An unnamed file (O_TMPFILE) leaves nothing
// behind if the process dies; elsewhere a named one is used and removed on failure.
class PartialFile {
public:
    static Result<PartialFile> create(const std::string& folder) {
        PartialFile file;
        file.folder_ = folder;
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.fd_ = Fd(fd);
            return file;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return Failure{os_error_text(errno)};
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = partial_path(folder);
            const int named = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (named >= 0) {
                file.fd_ = Fd(named);
                file.name_ = std::move(name);
                return file;
            }
            if (errno != EEXIST) {
                return Failure{os_error_text(errno)};
            }
        }
        return Failure{os_error_text(EEXIST)};
    }

    PartialFile() = default;
    PartialFile(PartialFile&& other) noexcept
        : fd_(std::move(other.fd_)),
          folder_(std::move(other.folder_)),
          name_(std::exchange(other.name_, {})) {}
    PartialFile& operator=(PartialFile&&) = delete;
    ~PartialFile() {
        if (!name_.empty()) {
            ::unlink(name_.c_str());
        }
    }

    int fd() const { return fd_.get(); }

    std::optional<std::string> write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

    // Mode 0755 exactly, flushed to disk, then renamed over `path` in one step. A program
    // whose mode cannot be set could not be run: it fails before it takes the program's name.
    // True when the rename is on disk too, false when the folder could not be flushed: the
    // program is in place, but a power cut may still take the rename back.
    Result<bool> commit(const std::string& path) {
        if (::fchmod(fd_.get(), kProgramMode) != 0) {
            return Failure{os_error_text(errno)};
        }
        if (::fsync(fd_.get()) != 0) {
            return Failure{os_error_text(errno)};
        }
        if (name_.empty()) {
            auto linked = link_unnamed();
            if (!linked) {
                return linked;
            }
        }
        if (::rename(name_.c_str(), path.c_str()) != 0) {
            return Failure{os_error_text(errno)};
        }
        name_.clear();
        return sync_folder();
    }

private:
    // Gives the unnamed file a temporary name in the folder, so that rename can replace the
    // program's path atomically (linkat cannot replace an existing file).
    Result<bool> link_unnamed() {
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
    bool sync_folder() const {
        const Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return dir && ::fsync(dir.get()) == 0;
    }

    Fd fd_;
    std::string folder_;
    std::string name_;  // empty while the file is unnamed or once it has been renamed
};

// What opening the program's path for writing would say, without truncating it: a directory
// or an unwritable copy at the path fails the download before anything is written. A copy
// that is running at the moment (ETXTBSY) is fine: it is replaced, not written.
std::optional<std::string> check_path_writable(const std::string& path) {
    if (path_refused(path)) {
        return os_error_text(EINVAL);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (errno == ENOENT || errno == ETXTBSY) {
        return std::nullopt;
    }
    return os_error_text(errno);
}

// Streams the body into the partial file; returns the failure text if any. The progress is
// published after each write and counts written bytes only, so the bar never shows more than
// the file holds.
std::optional<std::string> stream_body(GuardedShared& shared, const Repaint& repaint,
                                       std::size_t index, std::uint64_t total, BodyStream& body,
                                       PartialFile& file, BackgroundSha256* hash) {
    // Reads fill a batch, which is written in one call: a read brings 16 KiB or less from the
    // TLS layer, and a system call per read costs the download's thread more than the copy. With
    // a hash, two batches take turns: one is hashed on the hasher's thread while the next fills.
    // Not zeroed: a small program touches only the pages it fills.
    std::unique_ptr<std::byte[]> buffers[2] = {
        std::make_unique_for_overwrite<std::byte[]>(kBatchSize),
        hash != nullptr ? std::make_unique_for_overwrite<std::byte[]>(kBatchSize) : nullptr};
    // However the loop ends, the hasher lets go of a batch before the buffers go.
    struct Settle {
        BackgroundSha256* hash;
        ~Settle() {
            if (hash != nullptr) {
                hash->settle();
            }
        }
    } settle{hash};
    std::size_t current = 0;
    std::size_t filled = 0;
    std::uint64_t done = 0;
    auto last_write = std::chrono::steady_clock::now();
    // Hashed from the bytes at hand, never read back from the file.
    const auto flush = [&]() -> std::optional<std::string> {
        const std::string_view batch(reinterpret_cast<const char*>(buffers[current].get()), filled);
        filled = 0;
        if (batch.empty()) {
            return std::nullopt;
        }
        if (auto error = file.write(batch)) {
            return error;
        }
        last_write = std::chrono::steady_clock::now();
        if (hash != nullptr) {
            hash->post(batch);
            current = 1 - current;
        }
        done += batch.size();
        set_status(shared, repaint, index, status::Downloading{done, total});
        return std::nullopt;
    };
    for (;;) {
        // Bytes held back are written rather than left waiting behind a slow server.
        if (filled > 0 && !body.wait_until(last_write + kWriteInterval)) {
            if (auto error = flush()) {
                return error;
            }
        }
        auto read = body.read(std::span(buffers[current].get() + filled, kChunkSize));
        if (!read) {
            return read.error();
        }
        const std::size_t n = *read;
        if (n == 0) {
            return flush();
        }
        filled += n;
        if (filled + kChunkSize > kBatchSize ||
            std::chrono::steady_clock::now() - last_write >= kWriteInterval) {
            if (auto error = flush()) {
                return error;
            }
        }
    }
}

}  // namespace

void download(GuardedShared& shared, const Repaint& repaint, const ServerConfig& server,
              const ProgramJob& job, RememberedValues& remembered) {
    set_status(shared, repaint, job.index, status::Downloading{0, 0});
    const auto failed = [&](std::string message) {
        set_status(shared, repaint, job.index, status::Failed{std::move(message)});
    };

    auto response = request_program(server, job.url);
    if (!response) {
        failed(response.error());
        return;
    }
    if (auto refused = check_path_writable(job.path)) {
        failed(std::move(*refused));
        return;
    }
    auto file = PartialFile::create(job.folder);
    if (!file) {
        failed(file.error());
        return;
    }
    std::optional<BackgroundSha256> hash;
    if (job.expected_sum) {
        hash.emplace();
    }
    if (auto error = stream_body(shared, repaint, job.index, response->total, response->body, *file,
                                 hash ? &*hash : nullptr)) {
        failed(std::move(*error));
        return;
    }
    // Only bytes the publisher signed are put in place; the earlier copy stays otherwise.
    if (hash && hash->finish() != *job.expected_sum) {
        failed(std::string(kSumMismatchText));
        return;
    }
    auto committed = file->commit(job.path);
    if (!committed) {
        failed(committed.error());
        return;
    }

    // Remembered only what describes the bytes now on disk for good: with several servers
    // behind the URL, the GET may have reached one that still has the earlier version, and a
    // rename that is not on disk yet may be taken back by a power cut. Either way the next run's
    // HEAD then differs and fetches the program again.
    if (job.current_value && *committed) {
        remembered[job.name] = response->last_modified.value_or(*job.current_value);
        save_state(job.folder, remembered);
    }
    set_status(shared, repaint, job.index, status::Installed{});
}

Fd lock_folder_and_clean(const std::string& folder) {
    namespace fs = std::filesystem;
    Fd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock) {
        return lock;
    }
    // Alone only while no other installer holds even a shared lock; the exclusive one is held
    // for the clean-up alone, and this run holds a shared one from then on.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        std::error_code error;
        // Stepped with error codes throughout: the range form of the loop throws from its
        // increment.
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const fs::directory_entry& entry = *it;
            std::error_code entry_error;
            if (is_partial_name(entry.path().filename().native()) &&
                entry.is_regular_file(entry_error)) {
                fs::remove(entry.path(), entry_error);
            }
        }
    }
    // Waits only while another installer cleans up, which takes no network and no download.
    while (::flock(lock.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
    return lock;
}

}  // namespace installer
