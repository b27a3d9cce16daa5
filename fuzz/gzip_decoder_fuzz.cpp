// A gzip body as the server sends it, arriving in pieces of any size and read into buffers of
// any size. Input: one byte that sets the piece sizes, one that sets the buffer sizes, then
// the body.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "worker/gzip_decoder.hpp"

namespace {

// Decoding stops here, so a gzip bomb costs little time and no memory.
constexpr std::size_t kOutputCap = 256 * 1024;
// zlib may hold back some output when the input ends (codes already read, no room to write
// them); the reference reads this much further, so that a body cut just past the cap still
// counts as cut.
constexpr std::size_t kReferenceSlack = 64 * 1024;

// What zlib's one-shot inflate makes of the whole body, one member after the other.
enum class Outcome {
    Whole,    // whole members up to the last byte
    Corrupt,  // a defect in a member
    Cut,      // the last member ends early
    Capped,   // more output than the reference reads
};

struct Reference {
    Outcome outcome;
    std::size_t length;  // bytes of output
};

std::array<std::byte, kOutputCap + kReferenceSlack> reference_output;

Reference inflate_reference(std::span<const std::byte> body) {
    z_stream z{};
    FUZZ_CHECK(inflateInit2(&z, 15 + 16) == Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(reference_output.data());
    z.avail_out = static_cast<uInt>(reference_output.size());
    Outcome outcome = Outcome::Cut;
    for (;;) {
        const int status = inflate(&z, Z_FINISH);
        if (status == Z_STREAM_END && z.avail_in > 0) {
            inflateReset(&z);
            continue;
        }
        if (status == Z_STREAM_END) {
            outcome = Outcome::Whole;
        } else if (status == Z_BUF_ERROR && z.avail_out == 0) {
            outcome = Outcome::Capped;
        } else if (status != Z_BUF_ERROR) {
            outcome = Outcome::Corrupt;
        }
        break;
    }
    const std::size_t length = reference_output.size() - z.avail_out;
    inflateEnd(&z);
    return {outcome, length};
}

// Sizes from 1 to `limit`, drawn from a small generator seeded by the input.
class Sizes {
public:
    Sizes(std::uint8_t control, std::size_t large)
        : state_(0x9E3779B9u * (control + 1u)),
          limit_(control == 0xFF ? large : std::size_t{control % 64u} + 1) {}
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_ % limit_ + 1;
    }

private:
    std::uint32_t state_;
    std::size_t limit_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    Sizes pieces(data[0], 64 * 1024);
    Sizes buffers(data[1], 64 * 1024);
    const auto body = std::as_bytes(std::span(data + 2, size - 2));
    const Reference reference = inflate_reference(body);

    installer::GzipDecoder decoder;
    std::vector<std::byte> buffer(64 * 1024);
    std::size_t total = 0;
    bool failed = false;
    std::size_t offset = 0;
    while (offset < body.size() && !failed && total < kOutputCap) {
        // One piece as the transfer hands it over, read until it is used up.
        const auto piece = body.subspan(offset, std::min(pieces.next(), body.size() - offset));
        std::size_t used = 0;
        while (used < piece.size() && total < kOutputCap) {
            const auto out = std::span(buffer).first(buffers.next());
            std::size_t consumed = 0;
            const auto produced = decoder.decode(piece.subspan(used), consumed, out);
            FUZZ_CHECK(consumed <= piece.size() - used);
            used += consumed;
            if (!produced) {
                FUZZ_CHECK(!produced.error().empty());
                // A failed decoder stays failed.
                std::size_t again = 0;
                FUZZ_CHECK(!decoder.decode(piece, again, out));
                failed = true;
                break;
            }
            FUZZ_CHECK(*produced <= out.size());
            // 0 only when the piece is used up: a reader must never spin on a full buffer.
            FUZZ_CHECK(*produced > 0 || used == piece.size());
            // The bytes agree with zlib's, and there are no more than it gives.
            const std::size_t comparable =
                std::min(*produced, reference.length - std::min(total, reference.length));
            FUZZ_CHECK(std::memcmp(out.data(), reference_output.data() + total, comparable) == 0);
            FUZZ_CHECK(reference.outcome == Outcome::Capped ||
                       total + *produced <= reference.length);
            total += *produced;
        }
        offset += used;
    }
    if (total >= kOutputCap) {
        return 0;
    }
    switch (reference.outcome) {
        case Outcome::Whole:
            FUZZ_CHECK(!failed && total == reference.length && !decoder.finish());
            break;
        case Outcome::Cut:
            // Output that zlib still holds back for a full buffer never comes out when the
            // input ends there; the cut fails the body all the same.
            FUZZ_CHECK(!failed && total <= reference.length);
            FUZZ_CHECK(decoder.finish());  // an empty body holds no member either
            break;
        case Outcome::Corrupt:
            // The body fails, though not always at the same byte: zlib checks a distance only
            // once there is room for the copy, and when the input ends first, the member is
            // cut. The bytes of the call that meets the defect are dropped with it.
            FUZZ_CHECK(failed || decoder.finish());
            break;
        case Outcome::Capped:
            // Below the cap only when a defect past the reference's end dropped a call's bytes.
            FUZZ_CHECK(failed);
            break;
    }
    return 0;
}
