// zsync control files as a server may send them, and the matching of their blocks against an
// old copy. The first byte picks one of three inputs:
//   0: a control file (any bytes) and a small old copy. What parses must hold together and read
//      back the same from zsyncmake's layout, and its blocks must be found where a matcher that
//      tries every block at every offset finds them: each block reported stands where it is
//      reported, and each block that stands outside the matches (which the matcher jumps over)
//      is reported.
//   1: a new file, an old copy assembled from pieces of it, zeros and other bytes, and hash
//      lengths, all from the input: their control file is written in zsyncmake's layout, read,
//      and matched against the same reference, so that the matcher meets real matches, shifted
//      blocks, repeated blocks and sums that agree only in part.
//   2: a date. What parses reads back the same as an HTTP date.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "worker/zsync.hpp"

namespace {

namespace zsync = installer::zsync;

// Bounds that keep the reference (every offset, the block size's bytes hashed at each) quick.
constexpr std::size_t kMaxOldCopy = 3072;
constexpr std::uint32_t kMaxReferenceBlock = 1024;

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Reads the input from the front; zeros once it is used up.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::size_t number(std::size_t below) {
        const std::size_t value = static_cast<std::size_t>(byte()) << 8 | byte();
        return below == 0 ? 0 : value % below;
    }
    std::string take(std::size_t count) {
        count = std::min(count, size_ - at_);
        std::string bytes(reinterpret_cast<const char*>(data_ + at_), count);
        at_ += count;
        return bytes;
    }
    std::string rest() { return take(size_ - at_); }
    bool done() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// The control file as zsyncmake lays it out.
std::string serialize(const zsync::Control& control) {
    std::string text = "zsync: 0.6.2\nFilename: prog\n";
    if (!control.mtime.empty()) {
        text += "MTime: " + control.mtime + "\n";
    }
    text += "Blocksize: " + std::to_string(control.block_size) +
            "\nLength: " + std::to_string(control.length) +
            "\nHash-Lengths: " + std::to_string(control.seq_matches) + "," +
            std::to_string(control.rsum_bytes) + "," + std::to_string(control.checksum_bytes) +
            "\nURL: prog\nSHA-1: " + hex(control.sha1) + "\n\n";
    for (const auto& block : control.blocks) {
        for (int i = control.rsum_bytes - 1; i >= 0; --i) {
            text += static_cast<char>(block.rsum >> (8 * i));
        }
        text.append(reinterpret_cast<const char*>(block.strong.data()),
                    static_cast<std::size_t>(control.checksum_bytes));
    }
    return text;
}

bool same(const zsync::Control& x, const zsync::Control& y) {
    return x.length == y.length && x.block_size == y.block_size && x.seq_matches == y.seq_matches &&
           x.rsum_bytes == y.rsum_bytes && x.checksum_bytes == y.checksum_bytes &&
           x.mtime == y.mtime && x.sha1 == y.sha1 && x.blocks == y.blocks;
}

// What parse_control promises of what it accepts.
void check_parsed(const zsync::Control& control) {
    FUZZ_CHECK(control.block_size >= 512 && control.block_size <= (64u << 20));
    FUZZ_CHECK((control.block_size & (control.block_size - 1)) == 0);
    FUZZ_CHECK(control.seq_matches >= 1 && control.seq_matches <= 2);
    FUZZ_CHECK(control.rsum_bytes >= 1 && control.rsum_bytes <= 4);
    FUZZ_CHECK(control.checksum_bytes >= 3 && control.checksum_bytes <= 16);
    FUZZ_CHECK(control.blocks.size() ==
               control.length / control.block_size + (control.length % control.block_size != 0));
    for (const auto& block : control.blocks) {
        FUZZ_CHECK(control.rsum_bytes == 4 || block.rsum >> (8 * control.rsum_bytes) == 0);
        for (std::size_t i = static_cast<std::size_t>(control.checksum_bytes); i < 16; ++i) {
            FUZZ_CHECK(block.strong[i] == 0);
        }
    }
    const auto again = zsync::parse_control(serialize(control));
    FUZZ_CHECK(again.ok() && same(*again, control));
}

// The matcher against the reference: each block's sums compared with the sums of the block
// size's bytes (zeros past the end) at every offset of the old copy, where its own bytes fit;
// with seq_matches 2, a block other than the last counts only beside its successor or its
// predecessor at the neighbouring offset. The rolling sum at each offset comes from prefix sums,
// not by rolling; the MD4 is taken where the rolling sum agrees with some block's. What is
// reported must stand there. After a match (an offset where a block stands with its successor,
// or any block without pairs) the matcher jumps a block on, so the offsets less than a block
// after a match need not be searched. A block that stands at any other offset must be
// reported, and so must the second of a pair whose first stands at one.
void check_matching(const zsync::Control& control, std::string_view old) {
    const auto found = zsync::match_blocks(control, bytes_of(old));
    const std::size_t count = control.blocks.size();
    FUZZ_CHECK(found.size() == count);
    const std::uint64_t block = control.block_size;
    const std::uint32_t mask =
        control.rsum_bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * control.rsum_bytes)) - 1;
    std::vector<std::uint64_t> sum(old.size() + 1), weighted(old.size() + 1);
    for (std::size_t j = 0; j < old.size(); ++j) {
        const auto byte = static_cast<std::uint8_t>(old[j]);
        sum[j + 1] = sum[j] + byte;
        weighted[j + 1] = weighted[j] + j * byte;
    }
    std::vector<std::uint32_t> wanted;
    for (const auto& sums : control.blocks) {
        wanted.push_back(sums.rsum);
    }
    std::sort(wanted.begin(), wanted.end());
    std::vector<std::optional<zsync::BlockSum>> window(old.size());
    std::map<std::string_view, zsync::BlockSum> seen;
    for (std::size_t x = 0; x < old.size(); ++x) {
        const std::size_t end = std::min<std::size_t>(old.size(), x + block);
        const std::uint64_t a = sum[end] - sum[x];
        const std::uint64_t b = (block + x) * a - (weighted[end] - weighted[x]);
        const auto rsum = static_cast<std::uint32_t>((a & 0xFFFF) << 16 | (b & 0xFFFF)) & mask;
        if (std::binary_search(wanted.begin(), wanted.end(), rsum)) {
            const std::string_view bytes = old.substr(x, block);
            auto at = seen.find(bytes);
            if (at == seen.end()) {
                at = seen.emplace(bytes, zsync::block_sum(control, bytes_of(bytes))).first;
            }
            FUZZ_CHECK(at->second.rsum == rsum);
            window[x] = at->second;
        }
    }
    const auto length = [&](std::size_t i) {
        return i + 1 < count ? block : control.length - (count - 1) * block;
    };
    const auto matches = [&](std::size_t i, std::uint64_t x) {
        return x < old.size() && x + length(i) <= old.size() && window[x] == control.blocks[i];
    };
    const bool pairs = control.seq_matches == 2 && count >= 2;
    // With its successor, or alone where pairs are not asked for or it is the last block.
    const auto leads = [&](std::size_t i, std::uint64_t x) {
        return matches(i, x) && (!pairs || i + 1 == count || matches(i + 1, x + block));
    };
    const auto follows = [&](std::size_t i, std::uint64_t x) {
        return pairs && i > 0 && x >= block && matches(i, x) && matches(i - 1, x - block);
    };
    // Offsets inside a match: after one, less than a block on.
    std::vector<bool> inside(old.size());
    std::optional<std::uint64_t> last_match;
    for (std::uint64_t x = 0; x < old.size(); ++x) {
        inside[x] = last_match && x - *last_match < block;
        for (std::size_t i = 0; window[x] && i < count; ++i) {
            if (pairs ? i + 1 < count && leads(i, x) : matches(i, x)) {
                last_match = x;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (found[i]) {
            FUZZ_CHECK(leads(i, *found[i]) || follows(i, *found[i]));
            continue;
        }
        for (std::uint64_t x = 0; x < old.size(); ++x) {
            FUZZ_CHECK(!leads(i, x) || inside[x]);
            FUZZ_CHECK(!follows(i, x) || inside[x - block]);
        }
    }
}

void control_and_old_copy(Input& in) {
    const std::string control_bytes = in.take(in.number(65536));
    const std::string old = in.take(kMaxOldCopy);
    const auto control = zsync::parse_control(control_bytes);
    if (!control) {
        FUZZ_CHECK(!control.error().empty());
        return;
    }
    check_parsed(*control);
    if (control->block_size <= kMaxReferenceBlock) {
        check_matching(*control, old);
    }
}

// Bytes from a recipe: literal bytes from the input, runs of zeros, or (given a source) copies
// of a stretch of it, at most `limit` in all.
std::string assemble(Input& in, const std::string* source, std::size_t limit) {
    std::string bytes;
    for (std::size_t pieces = in.byte() % 16 + 1; pieces > 0 && bytes.size() < limit; --pieces) {
        const std::uint8_t kind = in.byte() % (source ? 4 : 3);
        const std::size_t length = in.number(2 * kMaxReferenceBlock + 1);
        if (kind == 0) {
            bytes += in.take(length);
        } else if (kind == 1) {
            bytes.append(length, '\0');
        } else if (kind == 2) {
            bytes.append(length, static_cast<char>(in.byte()));
        } else if (!source->empty()) {
            bytes += source->substr(in.number(source->size()), length);
        }
    }
    bytes.resize(std::min(bytes.size(), limit));
    return bytes;
}

void made_control(Input& in) {
    zsync::Control control;
    control.block_size = in.byte() % 2 == 0 ? 512 : 1024;
    control.seq_matches = in.byte() % 2 + 1;
    control.rsum_bytes = in.byte() % 4 + 1;
    control.checksum_bytes = in.byte() % 14 + 3;
    const std::string file = assemble(in, nullptr, 8 * control.block_size);
    const std::string old = assemble(in, &file, kMaxOldCopy);
    control.length = file.size();
    for (std::size_t at = 0; at < file.size(); at += control.block_size) {
        control.blocks.push_back(zsync::block_sum(
            control, bytes_of(std::string_view(file).substr(at, control.block_size))));
    }
    // Sums that agree with the bytes only in their rolling sum, or not at all.
    while (!control.blocks.empty() && !in.done() && in.byte() % 4 == 0) {
        auto& block = control.blocks[in.number(control.blocks.size())];
        for (std::size_t i = 0; i < static_cast<std::size_t>(control.checksum_bytes); ++i) {
            block.strong[i] = in.byte();
        }
        if (in.byte() % 2 == 0) {
            const std::uint32_t mask =
                control.rsum_bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * control.rsum_bytes)) - 1;
            block.rsum = static_cast<std::uint32_t>(in.number(65536) * 65537) & mask;
        }
    }
    const auto parsed = zsync::parse_control(serialize(control));
    FUZZ_CHECK(parsed.ok() && same(*parsed, control));
    check_matching(*parsed, old);
}

void date(Input& in) {
    const std::string text = in.rest();
    const auto seconds = zsync::parse_date(text);
    if (!seconds) {
        return;
    }
    const std::time_t time = *seconds;
    std::tm parts{};
    FUZZ_CHECK(::gmtime_r(&time, &parts) != nullptr);
    if (parts.tm_year + 1900 < 1900 || parts.tm_year + 1900 > 9999) {
        return;  // a zone moved it out of the years that are read
    }
    char written[64];
    FUZZ_CHECK(std::strftime(written, sizeof written, "%a, %d %b %Y %H:%M:%S GMT", &parts) > 0);
    FUZZ_CHECK(zsync::parse_date(written) == seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    switch (in.byte() % 3) {
        case 0:
            control_and_old_copy(in);
            break;
        case 1:
            made_control(in);
            break;
        default:
            date(in);
            break;
    }
    return 0;
}
