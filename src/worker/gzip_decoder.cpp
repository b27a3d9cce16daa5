#include "worker/gzip_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace installer {

namespace {

constexpr int kGzipOnly = 15 + 16;  // largest window, gzip wrapper only

}  // namespace

void GzipDecoder::StreamDeleter::operator()(z_stream_s* stream) const {
    inflateEnd(stream);
    delete stream;
}

GzipDecoder::GzipDecoder() : stream_(new z_stream_s{}) {
    if (inflateInit2(stream_.get(), kGzipOnly) != Z_OK) {
        // inflateEnd on a stream that failed to initialise is harmless: it reports an error.
        failed_ = true;
    }
}

GzipDecoder::~GzipDecoder() = default;
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;

Result<std::size_t> GzipDecoder::decode(std::span<const std::byte> input, std::size_t& consumed,
                                        std::span<std::byte> output) {
    consumed = 0;
    if (failed_) {
        return Failure{"gzip decoder is unusable"};
    }
    constexpr std::size_t kMaxPiece = std::numeric_limits<uInt>::max();
    z_stream_s& z = *stream_;
    std::size_t produced = 0;
    while (produced == 0 && consumed < input.size() && !output.empty()) {
        const std::span<const std::byte> rest = input.subspan(consumed);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(rest.data()));
        z.avail_in = static_cast<uInt>(std::min(rest.size(), kMaxPiece));
        z.next_out = reinterpret_cast<Bytef*>(output.data());
        z.avail_out = static_cast<uInt>(std::min(output.size(), kMaxPiece));
        const uInt in_before = z.avail_in;
        const uInt out_before = z.avail_out;
        in_member_ = true;
        started_ = true;
        const int status = inflate(&z, Z_NO_FLUSH);
        consumed += in_before - z.avail_in;
        produced += out_before - z.avail_out;
        if (status == Z_STREAM_END) {
            // The trailer checked out; what follows must be the next member.
            in_member_ = false;
            inflateReset(&z);
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            failed_ = true;
            return Failure{z.msg != nullptr ? z.msg : "corrupt gzip data"};
        } else if (in_before == z.avail_in && out_before == z.avail_out) {
            break;  // cannot happen with room on both sides; never spin
        }
    }
    return produced;
}

std::optional<std::string> GzipDecoder::finish() const {
    if (!started_) {
        // Not even an empty file compresses to zero bytes: this is no gzip stream at all.
        return "gzip data is empty";
    }
    if (in_member_) {
        return "gzip data ends inside a member";
    }
    return std::nullopt;
}

}  // namespace installer
