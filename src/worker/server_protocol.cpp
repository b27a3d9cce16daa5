/*
 * Talks to the distribution server over HTTP and turns its replies into program names, checked
 * URLs, sizes and body streams. A run first fetches the list, then passes a name through
 * program_url before any request is made for it, then asks for the head and, if needed, the
 * program. Header values go through header_rule, so an unusable one counts as absent. A failed
 * HEAD gives empty values, while a failed list or program request gives a failure text.
 */
#include "worker/server_protocol.hpp"

#include <algorithm>
#include <array>

#include "state/text.hpp"
#include "worker/http_client.hpp"
#include "worker/program_list.hpp"
#include "worker/url.hpp"

namespace installer {

namespace {

constexpr std::size_t kMaxListBytes = 10'485'760;
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

std::optional<std::string> header_rule(const std::vector<http::HeaderField>& headers,
                                       std::string_view name) {
    const http::HeaderField* field = http::first_header(headers, name);
    // Only the first field counts: when its value is unusable, a later field of the same name is
    // not tried.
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
        // The loop condition keeps room at 1 or more, so a read of 0 bytes can only mean the end
        // of the body. A list of exactly 10485760 bytes gets one more read with room for 1 byte,
        // which finds the end and accepts it.
        const std::size_t room = std::min(buffer.size(), kMaxListBytes + 1 - body.size());
        auto got = response->body.read(std::span(buffer).first(room));
        if (!got) {
            return Failure{got.error()};
        }
        if (*got == 0) {
            // Made valid UTF-8 first, because parse_program_list trims names with
            // trim_white_space, which relies on that.
            return parse_program_list(lossy_utf8(body));
        }
        body.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    return Failure{"the program list is larger than 10485760 bytes, too big to be read as text"};
}

std::string served_path(const url::Url& url) {
    // Decoding comes before splitting, so encoded slashes and dots act as real ones:
    // "/p/a%2f..%2f..%2fx" becomes "/p/a/../../x" and ends as "/x".
    std::string decoded = url::percent_decode(url.pathname());
    std::replace(decoded.begin(), decoded.end(), '\\', '/');
    // These views point into decoded, which must stay unchanged until the path is put together.
    std::vector<std::string_view> kept;
    std::string_view rest = decoded;
    if (rest.starts_with('/')) {
        rest.remove_prefix(1);
    }
    for (bool last = false; !last;) {
        const std::size_t slash = rest.find('/');
        last = slash == std::string_view::npos;
        const std::string_view segment = rest.substr(0, slash);
        rest.remove_prefix(last ? rest.size() : slash + 1);
        if (segment == "..") {
            // At the root there is nothing left to drop, so a surplus ".." is ignored.
            if (!kept.empty()) {
                kept.pop_back();
            }
        }
        if (segment == "." || segment == "..") {
            // A dot segment at the end names a folder, and the empty segment keeps its final
            // slash: "/p/a/.." gives "/p/".
            if (last) {
                kept.emplace_back();
            }
        } else {
            kept.push_back(segment);
        }
    }
    std::string path;
    for (const auto segment : kept) {
        path += '/';
        path += segment;
    }
    return path.empty() ? "/" : path;
}

std::optional<std::string> program_url(const ServerConfig& server, std::string_view name) {
    const std::string text = server.base_url + std::string(name);
    const auto program = url::parse(lossy_utf8(text));
    if (!program) {
        // No URL at all: the request fails on it with the parser's reason.
        return text;
    }
    const auto base = url::parse(server.base_url);
    // The folder test below sees only paths, so the same path on another scheme, host or port has
    // to be ruled out here.
    if (!base || program->scheme != base->scheme || program->host != base->host ||
        program->port != base->port) {
        return std::nullopt;
    }
    const std::string folder = served_path(*base);
    const std::string path = served_path(*program);
    // The base ends in '/', so the prefix test stops at a folder boundary: "/p/" does not match
    // "/px/a". Equal sizes mean the name added nothing to the path, as with "?x", which would
    // fetch the folder itself.
    if (!path.starts_with(folder) || path.size() == folder.size()) {
        return std::nullopt;
    }
    return http::normalize_url(text).value_or(text);
}

ProgramHead fetch_program_head(const ServerConfig& server, const std::string& url) {
    const auto response = http::request(http::Method::Head, url, server.roots);
    if (!response) {
        // Not an error for the run: without a Last-Modified value install_one cannot find the
        // program up to date and goes on towards the download.
        return {};
    }
    ProgramHead head{header_rule(response->headers, "Last-Modified"), std::nullopt};
    if (const auto length = header_rule(response->headers, "Content-Length")) {
        head.length = http::parse_length(*length);
    }
    return head;
}

std::optional<std::string> fetch_last_modified(const ServerConfig& server, const std::string& url) {
    return fetch_program_head(server, url).last_modified;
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
        header_rule(response->headers, "Last-Modified"), std::move(response->body)};
}

std::uint64_t parse_content_length(std::optional<std::string_view> value) {
    // An unusable value and a real "0" both give 0 here. Where the difference matters,
    // ProgramHead::length keeps it by staying empty.
    return value ? http::parse_length(*value).value_or(0) : 0;
}

}  // namespace installer
