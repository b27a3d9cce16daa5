#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/result.hpp"

// The control files that zsyncmake (0.6.2) writes beside a program, and the matching of their
// block sums against the copy already on disk, so that an update fetches only the blocks that
// changed.
namespace installer::zsync {

// A control file is read whole, up to this size; anything larger is refused.
constexpr std::size_t kMaxControlBytes = 16 * 1024 * 1024;

using Md4Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;

// One block's sums as the control file stores them: the trailing `rsum_bytes` bytes of the
// rolling sum (a and b, 16 bits each, big-endian) and the leading `checksum_bytes` bytes of the
// block's MD4. A short last block is summed padded with zero bytes to the block size.
struct BlockSum {
    std::uint32_t rsum = 0;  // (a << 16 | b), with the bytes that are not stored zero
    Md4Digest strong{};      // bytes past checksum_bytes zero

    bool operator==(const BlockSum&) const = default;
};

struct Control {
    std::uint64_t length = 0;      // "Length:": the new file's size in bytes
    std::uint32_t block_size = 0;  // "Blocksize:": a power of two
    int seq_matches = 1;           // "Hash-Lengths:" first number: 1 or 2
    int rsum_bytes = 4;            // second: 1 to 4
    int checksum_bytes = 16;       // third: 3 to 16
    std::string mtime;             // "MTime:" as written, for parse_date
    Sha1Digest sha1{};             // "SHA-1:": of the whole new file
    std::vector<BlockSum> blocks;  // one per block of `length`, rounded up
};

// The control file: header lines up to a blank line, then the block sums. Its "URL:" is read
// past and never used. A failure text for anything malformed, out of range or not understood
// (a "Z-URL:", "Z-Map2:" or "Recompress:" file, whose blocks describe other bytes than the
// program's; a key neither known nor listed in "Safe:"; a "Min-Version:" above 0.6.2; a
// Blocksize that is not a power of two from 512 bytes to 64 MiB; sums for more or fewer blocks
// than Length and Blocksize make; a size over kMaxControlBytes). "Length:", "Blocksize:" and
// "SHA-1:" are required; without "Hash-Lengths:" the sums are 1,4,16 as in the oldest files;
// without "MTime:", `mtime` is empty.
Result<Control> parse_control(std::string_view bytes);

// A date as "MTime:" (RFC 2822, "Tue, 15 Dec 2026 10:00:00 +0000") or an HTTP Last-Modified
// (IMF-fixdate, and the obsolete RFC 850 and asctime forms) writes it, as seconds since the
// epoch in UTC; none when it is not one.
std::optional<std::int64_t> parse_date(std::string_view text);

Md4Digest md4(std::span<const std::byte> data);

// The sums of one block, `data` (at most block_size bytes; more are not read) padded with zeros
// to `block_size`, cut as `control` stores them.
BlockSum block_sum(const Control& control, std::span<const std::byte> data);

// Where each block of the new file stands in the old copy: the offset of bytes whose sums match
// the block's, or none. With seq_matches 2, a block counts only together with a neighbour: the
// block after it matches at the following offset, or the block before it at the preceding one;
// the last block may stand alone. A short last block matches only bytes followed by as many
// zero bytes as its padding, or by the old copy's end. Blocks that stand several times may name
// any of their places.
// After a match (a block, with seq_matches 2 a block and the one after it) the search goes on a
// block further, where the new file's next block is tried first, so that an old copy that is
// mostly the new file costs one MD4 per block rather than a rolling sum per byte. As in zsync's
// own client, the offsets inside such a matched block (after its first byte) are not searched:
// a block that stands only there may count as missing. A block that stands anywhere else is
// found (with seq_matches 2, as the second of a pair: where the first's offset is not inside a
// matched block).
// The strong sums computed where rolling sums agree without the blocks being there are bounded,
// to a few times the bytes of both files; past that (a control file made to collide), the
// blocks not yet found count as missing. Those that confirm a match each move the search a
// block on. Memory grows with the block count, not with the old copy.
std::vector<std::optional<std::uint64_t>> match_blocks(const Control& control,
                                                       std::span<const std::byte> old_copy);

// The SHA-1 of bytes fed piece by piece.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(std::span<const std::byte> bytes);
    Sha1Digest finish();

private:
    struct Context;
    Context* context_;
};

}  // namespace installer::zsync
