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
#include "worker/delta_update.hpp"
#include "worker/file_io.hpp"
#include "worker/os_error.hpp"
#include "worker/partial_file.hpp"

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

// Renames the complete file over the program's path and remembers `value` for it, but only
// once the rename is on disk for good: a power cut may still take back one that is not, and the
// next run's HEAD then differs and fetches the program again.
void put_in_place(GuardedShared& shared, const Repaint& repaint, const ProgramJob& job,
                  PartialFile file, const std::optional<std::string>& value,
                  RememberedValues& remembered) {
    auto committed = file.commit(job.path);
    if (!committed) {
        set_status(shared, repaint, job.index, status::Failed{committed.error()});
        return;
    }
    if (value && *committed) {
        remembered[job.name] = *value;
        save_state(job.folder, remembered);
    }
    set_status(shared, repaint, job.index, status::Installed{});
}

}  // namespace

void download(GuardedShared& shared, const Repaint& repaint, const ServerConfig& server,
              const ProgramJob& job, RememberedValues& remembered) {
    set_status(shared, repaint, job.index, status::Downloading{0, 0});
    const auto failed = [&](std::string message) {
        set_status(shared, repaint, job.index, status::Failed{std::move(message)});
    };

    // Built from the copy on disk and the changed blocks where the server offers that; any
    // doubt about the result, and the program is downloaded whole instead.
    if (server.delta_updates && !check_path_writable(job.path)) {
        if (auto built = build_from_delta(shared, repaint, server, job)) {
            // The bytes are the ones the control file describes, whose date is the HEAD's.
            put_in_place(shared, repaint, job, std::move(*built), job.current_value, remembered);
            return;
        }
    }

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
    // With several servers behind the URL, the GET may have reached one that still has the
    // earlier version: its own Last-Modified then describes the bytes.
    std::optional<std::string> value;
    if (job.current_value) {
        value = response->last_modified.value_or(*job.current_value);
    }
    put_in_place(shared, repaint, job, std::move(*file), value, remembered);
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
