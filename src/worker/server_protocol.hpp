#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/result.hpp"

namespace installer {

// The distribution server: an https URL ending in '/', and the PEM roots its certificate chain
// must lead to. The shipped program passes its build-time constants; tests pass their own.
struct ServerConfig {
    std::string base_url;
    std::string root_certs_pem;
};

// The body of a program response, handed over read by read without holding it whole.
class BodyStream {
public:
    class Source;  // the transfer behind the stream
    explicit BodyStream(std::unique_ptr<Source> source);
    BodyStream(BodyStream&&) noexcept;
    BodyStream& operator=(BodyStream&&) noexcept;
    ~BodyStream();  // closes the transfer, read to the end or not

    // Up to buffer.size() bytes: at least 1, or 0 at the end of the body, or a failure text.
    Result<std::size_t> read(std::span<std::byte> buffer);

private:
    std::unique_ptr<Source> source_;
};

struct ProgramResponse {
    std::uint64_t total = 0;  // from Content-Length; 0 when absent, unusable or compressed
    BodyStream body;
};

// GET of "{base}manifest", read whole (at most 10,485,760 bytes) and parsed into names.
Result<std::vector<std::string>> fetch_program_list(const ServerConfig& server);

// The base URL followed by the name.
std::string program_url(const ServerConfig& server, std::string_view name);

// HEAD of the program URL; the Last-Modified value, or none when anything fails.
std::optional<std::string> fetch_last_modified(const ServerConfig& server, const std::string& url);

// GET of the program URL: its expected size and its body, or a failure text.
Result<ProgramResponse> request_program(const ServerConfig& server, const std::string& url);

// Content-Length as a number; 0 for none, empty, signed, non-decimal or above 2^64 - 1.
std::uint64_t parse_content_length(std::optional<std::string_view> value);

}  // namespace installer
