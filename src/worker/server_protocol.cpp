#include "worker/server_protocol.hpp"

#include <array>

#include "worker/http_client.hpp"
#include "worker/os_error.hpp"
#include "worker/program_list.hpp"

namespace installer {

namespace {

constexpr std::size_t kMaxListBytes = 10'485'760;
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

std::optional<std::string> header_rule(const std::vector<http::HeaderField>& headers,
                                       std::string_view name) {
    const http::HeaderField* field = http::first_header(headers, name);
    if (field == nullptr || !is_valid_utf8(field->value)) {
        return std::nullopt;
    }
    const std::string_view value = trim_white_space(field->value);
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
            return std::nullopt;
        }
    }
    return std::string(value);
}

Result<std::vector<std::string>> fetch_program_list(const ServerConfig& server) {
    auto response = http::request(http::Method::Get, server.base_url + "manifest", server.roots);
    if (!response) {
        return Failure{response.error()};
    }
    // One byte beyond the limit is enough to know the list is too big.
    std::string body;
    std::array<std::byte, kReadSize> buffer;
    while (body.size() <= kMaxListBytes) {
        const std::size_t room = std::min(buffer.size(), kMaxListBytes + 1 - body.size());
        auto got = response->body.read(std::span(buffer).first(room));
        if (!got) {
            return Failure{got.error()};
        }
        if (*got == 0) {
            return parse_program_list(lossy_utf8(body));
        }
        body.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    return Failure{"the program list is larger than 10485760 bytes, too big to be read as text"};
}

std::optional<std::string> program_url(const ServerConfig& server, std::string_view name) {
    const std::string text = server.base_url + std::string(name);
    const auto url = http::normalize_url(text);
    if (!url) {
        // No URL at all: the request fails on it with the parser's reason.
        return text;
    }
    const auto base = http::normalize_url(server.base_url);
    const std::string_view path = std::string_view(*url).substr(0, url->find('?'));
    if (!base || !path.starts_with(*base) || path.size() == base->size()) {
        return std::nullopt;
    }
    return url;
}

std::optional<std::string> fetch_last_modified(const ServerConfig& server, const std::string& url) {
    const auto response = http::request(http::Method::Head, url, server.roots);
    if (!response) {
        return std::nullopt;
    }
    return header_rule(response->headers, "Last-Modified");
}

Result<ProgramResponse> request_program(const ServerConfig& server, const std::string& url) {
    auto response = http::request(http::Method::Get, url, server.roots);
    if (!response) {
        return Failure{response.error()};
    }
    // "No content" and "not modified" (asked nothing of the sort) bring no body: installed, it
    // would put an empty file over a working program.
    if (response->status == 204 || response->status == 304) {
        return Failure{printable_text(
            http::status_failure(response->url, response->status, response->redirected_from))};
    }
    const auto length = header_rule(response->headers, "Content-Length");
    return ProgramResponse{
        parse_content_length(length ? std::optional<std::string_view>(*length) : std::nullopt),
        std::move(response->body)};
}

std::uint64_t parse_content_length(std::optional<std::string_view> value) {
    return value ? http::parse_length(*value).value_or(0) : 0;
}

}  // namespace installer
