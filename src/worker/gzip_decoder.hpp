#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "state/result.hpp"

struct z_stream_s;

namespace installer {

// Decodes a gzip body as it arrives: any number of members in a row, each with its trailer
// (CRC-32 and length) checked. Bytes after a member must start the next one.
class GzipDecoder {
public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(GzipDecoder&&) noexcept;
    GzipDecoder& operator=(GzipDecoder&&) noexcept;

    // Decodes from the front of `input` into `output`; `consumed` tells how much input was
    // used. Returns the number of bytes written, which is 0 only when all input was used or
    // `output` is empty; a failure when the data is corrupt.
    Result<std::size_t> decode(std::span<const std::byte> input, std::size_t& consumed,
                               std::span<std::byte> output);

    // The body has ended: a failure text when it ended inside a member or held none.
    std::optional<std::string> finish() const;

private:
    struct StreamDeleter {
        void operator()(z_stream_s* stream) const;
    };
    std::unique_ptr<z_stream_s, StreamDeleter> stream_;
    bool in_member_ = false;  // part of a member has been read but not its end
    bool started_ = false;    // any input at all has been seen
    bool failed_ = false;
};

}  // namespace installer
