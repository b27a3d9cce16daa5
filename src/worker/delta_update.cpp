#include "worker/delta_update.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "worker/byte_ranges.hpp"
#include "worker/http_client.hpp"
#include "worker/sha256.hpp"
#include "worker/zsync.hpp"

namespace installer {

namespace {

// Ranges per request: keeps the Range header a few hundred bytes long.
constexpr std::size_t kMaxRangesPerRequest = 64;
// Bytes asked for per request, so that one answer never stands for the whole update.
constexpr std::uint64_t kMaxBytesPerRequest = std::uint64_t{64} << 20;
// A copy on disk larger than this is not mapped to be matched.
constexpr std::uint64_t kMaxOldCopy = std::uint64_t{16} << 30;
// What a multipart answer may bring per range beyond the range's bytes: the delimiter and the
// part's head, which the reader takes up to 8 KiB.
constexpr std::uint64_t kPartOverhead = 9 * 1024;
// Bytes read from a response body at a time.
constexpr std::size_t kChunkSize = 65536;
// The progress is shown again after this many more bytes, and at the end of every response.
constexpr std::uint64_t kProgressStep = std::uint64_t{1} << 20;

// The copy on disk, mapped read-only for the matching.
class Mapping {
public:
    static std::optional<Mapping> open(const std::string& path) {
        const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat info {};
        if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
            static_cast<std::uint64_t>(info.st_size) > kMaxOldCopy) {
            return std::nullopt;
        }
        const auto size = static_cast<std::size_t>(info.st_size);
        void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (data == MAP_FAILED) {
            return std::nullopt;
        }
        ::madvise(data, size, MADV_SEQUENTIAL);
        Mapping mapping;
        mapping.data_ = static_cast<std::byte*>(data);
        mapping.size_ = size;
        return mapping;
    }

    Mapping(Mapping&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Mapping& operator=(Mapping&&) = delete;
    ~Mapping() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }

    std::span<const std::byte> bytes() const { return {data_, size_}; }

private:
    Mapping() = default;
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// The control file beside the program, read whole within its bound; none when it cannot be had.
std::optional<zsync::Control> fetch_control(const ServerConfig& server, const ProgramJob& job) {
    const auto url = program_url(server, job.name + ".zsync");
    if (!url) {
        return std::nullopt;
    }
    auto response = http::request(http::Method::Get, *url, server.roots);
    if (!response || response->status != 200) {
        return std::nullopt;
    }
    std::string bytes;
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(kChunkSize);
    for (;;) {
        auto read = response->body.read(std::span(buffer.get(), kChunkSize));
        if (!read) {
            return std::nullopt;
        }
        if (*read == 0) {
            break;
        }
        if (bytes.size() + *read > zsync::kMaxControlBytes) {
            return std::nullopt;
        }
        bytes.append(reinterpret_cast<const char*>(buffer.get()), *read);
    }
    auto control = zsync::parse_control(bytes);
    if (!control) {
        return std::nullopt;
    }
    return std::move(*control);
}

// Whether the control file describes the program that the HEAD described.
bool describes_current(const zsync::Control& control, const ProgramJob& job) {
    if (!job.current_value || control.length == 0 ||
        (job.current_length && *job.current_length != control.length)) {
        return false;
    }
    const auto stamped = zsync::parse_date(control.mtime);
    const auto served = zsync::parse_date(*job.current_value);
    return stamped && served && *stamped == *served;
}

// The ranges of the new file that no block on disk supplies, adjacent ones joined.
std::vector<http::ByteRange> missing_ranges(
    const zsync::Control& control, const std::vector<std::optional<std::uint64_t>>& found) {
    std::vector<http::ByteRange> ranges;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i]) {
            continue;
        }
        const std::uint64_t first = std::uint64_t{i} * control.block_size;
        const std::uint64_t last = std::min(first + control.block_size, control.length) - 1;
        if (!ranges.empty() && ranges.back().last + 1 == first) {
            ranges.back().last = last;
        } else {
            ranges.push_back({first, last});
        }
    }
    return ranges;
}

// Whether the union of `got` holds every byte of `wanted`.
bool covered(const http::ByteRange& wanted, const std::vector<http::ByteRange>& got) {
    std::uint64_t next = wanted.first;
    for (const auto& range : got) {  // sorted by first
        if (range.first > next) {
            break;
        }
        if (range.last >= next) {
            if (range.last >= wanted.last) {
                return true;
            }
            next = range.last + 1;
        }
    }
    return false;
}

// One update's new file as it is assembled.
class Assembly {
public:
    Assembly(GuardedShared& shared, const Repaint& repaint, std::size_t index,
             const zsync::Control& control, PartialFile file)
        : shared_(shared),
          repaint_(repaint),
          index_(index),
          control_(control),
          file_(std::move(file)) {}

    // Copies the blocks found on disk to their places, runs that are adjacent on both sides in
    // one write.
    bool copy_found(std::span<const std::byte> old_copy,
                    const std::vector<std::optional<std::uint64_t>>& found) {
        const std::uint64_t block = control_.block_size;
        for (std::size_t i = 0; i < found.size();) {
            if (!found[i]) {
                ++i;
                continue;
            }
            std::size_t end = i + 1;
            while (end < found.size() && found[end] && *found[end] == *found[end - 1] + block) {
                ++end;
            }
            const std::uint64_t to = std::uint64_t{i} * block;
            const std::uint64_t length = std::min(std::uint64_t{end} * block, control_.length) - to;
            // A short last block may stand at the copy's very end, its padding not on disk.
            const std::uint64_t available =
                std::min<std::uint64_t>(length, old_copy.size() - *found[i]);
            const auto from = old_copy.subspan(static_cast<std::size_t>(*found[i]),
                                               static_cast<std::size_t>(available));
            if (file_.write_at(to, std::string_view(reinterpret_cast<const char*>(from.data()),
                                                    from.size()))) {
                return false;
            }
            if (available < length) {
                const std::string zeros(static_cast<std::size_t>(length - available), '\0');
                if (file_.write_at(to + available, zeros)) {
                    return false;
                }
            }
            advance(length);
            i = end;
        }
        show();
        return true;
    }

    // Fetches the ranges, several per request, asking again for what an answer left out; false
    // as soon as an answer is unusable or brings nothing that was asked for.
    bool fetch(const ServerConfig& server, const std::string& url,
               std::vector<http::ByteRange> missing) {
        std::deque<http::ByteRange> todo(missing.begin(), missing.end());
        // Every answer must bring at least one asked-for range, so this many requests suffice.
        std::size_t requests_left = todo.size();
        while (!todo.empty()) {
            if (requests_left-- == 0) {
                return false;
            }
            std::vector<http::ByteRange> batch;
            std::uint64_t bytes = 0;
            while (!todo.empty() && batch.size() < kMaxRangesPerRequest &&
                   (batch.empty() ||
                    bytes + (todo.front().last - todo.front().first + 1) <= kMaxBytesPerRequest)) {
                bytes += todo.front().last - todo.front().first + 1;
                batch.push_back(todo.front());
                todo.pop_front();
            }
            auto response = http::request(http::Method::Get, url, server.roots,
                                          http::range_header_value(batch));
            if (!response) {
                return false;
            }
            if (response->status == 200) {
                // The server ignores ranges: its answer is the whole file.
                return take_whole(*response);
            }
            if (response->status != 206) {
                return false;
            }
            std::vector<http::ByteRange> got;
            if (!take_parts(*response, got, bytes + batch.size() * kPartOverhead)) {
                return false;
            }
            std::sort(got.begin(), got.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            bool progress = false;
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
                if (covered(*it, got)) {
                    progress = true;
                } else {
                    todo.push_front(*it);
                }
            }
            if (!progress) {
                return false;
            }
            show();
        }
        return true;
    }

    // The file is exactly the control file's length and SHA-1, and the signed sum if one is
    // expected. Read back from the file, so that what is checked is what will be installed.
    bool verify(const std::optional<Sha256Digest>& expected_sum) {
        struct stat info {};
        if (::fstat(file_.fd(), &info) != 0 ||
            static_cast<std::uint64_t>(info.st_size) != control_.length) {
            return false;
        }
        zsync::Sha1 sha1;
        std::optional<Sha256> sha256;
        if (expected_sum) {
            sha256.emplace();
        }
        auto buffer = std::make_unique_for_overwrite<char[]>(16 * kChunkSize);
        for (std::uint64_t offset = 0; offset < control_.length;) {
            const ssize_t n =
                ::pread(file_.fd(), buffer.get(), 16 * kChunkSize, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            const std::string_view piece(buffer.get(), static_cast<std::size_t>(n));
            sha1.update(std::as_bytes(std::span(piece)));
            if (sha256) {
                sha256->update(piece);
            }
            offset += static_cast<std::uint64_t>(n);
        }
        return sha1.finish() == control_.sha1 && (!sha256 || sha256->finish() == *expected_sum);
    }

    PartialFile take_file() && { return std::move(file_); }

private:
    // A 206 with one range in Content-Range, or a multipart/byteranges body with several.
    // `limit`: the bytes a body may bring, so that an answer longer than what was asked for
    // (a padded preamble, parts sent again and again) ends the delta instead of running on.
    bool take_parts(http::Response& response, std::vector<http::ByteRange>& got,
                    std::uint64_t limit) {
        const auto type = header_rule(response.headers, "Content-Type");
        if (const auto boundary = type ? http::byteranges_boundary(*type) : std::nullopt) {
            http::MultipartReader reader(*boundary,
                                         [&](const http::ContentRange& part, std::uint64_t offset,
                                             std::string_view bytes) -> std::optional<std::string> {
                                             if (part.total != control_.length) {
                                                 return std::string("another file");
                                             }
                                             if (offset == part.first) {
                                                 got.push_back({part.first, part.last});
                                             }
                                             if (file_.write_at(offset, bytes)) {
                                                 return std::string("not written");
                                             }
                                             advance(bytes.size());
                                             return std::nullopt;
                                         });
            std::uint64_t taken = 0;
            return read_body(response.body,
                             [&](std::string_view bytes) {
                                 taken += bytes.size();
                                 return taken <= limit && !reader.feed(bytes);
                             }) &&
                   !reader.finish();
        }
        const auto value = header_rule(response.headers, "Content-Range");
        const auto range = value ? http::parse_content_range(*value) : std::nullopt;
        if (!range || range->total != control_.length) {
            return false;
        }
        std::uint64_t offset = range->first;
        const bool read = read_body(response.body, [&](std::string_view bytes) {
            if (bytes.size() > range->last + 1 - offset || file_.write_at(offset, bytes)) {
                return false;
            }
            offset += bytes.size();
            advance(bytes.size());
            return true;
        });
        if (!read || offset != range->last + 1) {
            return false;
        }
        got.push_back({range->first, range->last});
        return true;
    }

    // A 200: the whole file, written over everything assembled so far.
    bool take_whole(http::Response& response) {
        const auto length = header_rule(response.headers, "Content-Length");
        if (length && http::parse_length(*length) != control_.length) {
            return false;
        }
        done_ = 0;
        std::uint64_t offset = 0;
        const bool read = read_body(response.body, [&](std::string_view bytes) {
            if (bytes.size() > control_.length - offset || file_.write_at(offset, bytes)) {
                return false;
            }
            offset += bytes.size();
            advance(bytes.size());
            return true;
        });
        show();
        return read && offset == control_.length;
    }

    // Hands the body to `take` read by read; false when a read fails or `take` refuses.
    template <class Take>
    bool read_body(http::Body& body, Take take) {
        auto buffer = std::make_unique_for_overwrite<std::byte[]>(kChunkSize);
        for (;;) {
            auto read = body.read(std::span(buffer.get(), kChunkSize));
            if (!read) {
                return false;
            }
            if (*read == 0) {
                return true;
            }
            if (!take(std::string_view(reinterpret_cast<const char*>(buffer.get()), *read))) {
                return false;
            }
        }
    }

    void advance(std::uint64_t bytes) {
        done_ = std::min(done_ + bytes, control_.length);
        if (done_ >= shown_ + kProgressStep) {
            show();
        }
    }

    void show() {
        shown_ = done_;
        set_status(shared_, repaint_, index_, status::Downloading{done_, control_.length});
    }

    GuardedShared& shared_;
    const Repaint& repaint_;
    std::size_t index_;
    const zsync::Control& control_;
    PartialFile file_;
    std::uint64_t done_ = 0;
    std::uint64_t shown_ = 0;
};

}  // namespace

std::optional<PartialFile> build_from_delta(GuardedShared& shared, const Repaint& repaint,
                                            const ServerConfig& server, const ProgramJob& job) {
    if (!job.current_value || path_refused(job.path)) {
        return std::nullopt;
    }
    auto old_copy = Mapping::open(job.path);
    if (!old_copy) {
        return std::nullopt;
    }
    const auto control = fetch_control(server, job);
    if (!control || !describes_current(*control, job)) {
        return std::nullopt;
    }
    const auto found = zsync::match_blocks(*control, old_copy->bytes());
    auto missing = missing_ranges(*control, found);
    if (std::none_of(found.begin(), found.end(), [](const auto& at) { return at.has_value(); })) {
        return std::nullopt;  // nothing on disk to build from: the ordinary GET costs less
    }
    if (missing.empty()) {
        // Everything is on disk already; the last block is fetched all the same, so that the
        // server's file, not the control file alone, vouches for the new version's size.
        const std::uint64_t first =
            (control->length - 1) / control->block_size * control->block_size;
        missing.push_back({first, control->length - 1});
    }
    auto file = PartialFile::create(job.folder);
    if (!file) {
        return std::nullopt;
    }
    Assembly assembly(shared, repaint, job.index, *control, std::move(*file));
    if (!assembly.copy_found(old_copy->bytes(), found) ||
        !assembly.fetch(server, job.url, std::move(missing)) ||
        !assembly.verify(job.expected_sum)) {
        return std::nullopt;
    }
    return std::move(assembly).take_file();
}

}  // namespace installer
