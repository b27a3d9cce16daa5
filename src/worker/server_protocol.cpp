// Placeholder until the HTTP client lands: every request fails honestly.
#include "worker/server_protocol.hpp"

namespace installer {

class BodyStream::Source {};
BodyStream::BodyStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;
Result<std::size_t> BodyStream::read(std::span<std::byte>) {
    return std::size_t{0};
}

Result<std::vector<std::string>> fetch_program_list(const ServerConfig& server) {
    return Failure{server.base_url + "manifest: Network Error: no HTTP client yet"};
}
std::string program_url(const ServerConfig& server, std::string_view name) {
    return server.base_url + std::string(name);
}
std::optional<std::string> fetch_last_modified(const ServerConfig&, const std::string&) {
    return std::nullopt;
}
Result<ProgramResponse> request_program(const ServerConfig&, const std::string& url) {
    return Failure{url + ": Network Error: no HTTP client yet"};
}
std::uint64_t parse_content_length(std::optional<std::string_view>) {
    return 0;
}

}  // namespace installer
