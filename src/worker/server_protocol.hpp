#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/result.hpp"
#include "worker/http_client.hpp"
#include "worker/signed_sums.hpp"
#include "worker/url.hpp"

namespace installer {

// The distribution server: an https URL ending in '/', and the roots its certificate chain must
// lead to, decoded once for the whole run. The shipped program passes its build-time constants;
// tests pass their own.
struct ServerConfig {
    ServerConfig(std::string base, std::string_view root_certs_pem)
        : base_url(std::move(base)), roots(root_certs_pem) {}

    std::string base_url;
    http::TrustStore roots;
    // Set in a build with a signing key: every program must match a signed SHA256SUMS. None:
    // nothing is asked for beyond the list and the programs.
    std::optional<SigningKeys> signing_keys = std::nullopt;
    // Set in a build with delta updates: a changed program with a copy on disk is first built
    // from that copy and the blocks that its ".zsync" file says changed. Unset: not one request
    // more than without.
    bool delta_updates = false;
};

// The body of a program response, handed over read by read without holding it whole: up to
// the buffer's size per read, at least 1 byte, or 0 at the end of the body, or a failure text.
// Discarding it closes the transfer.
using BodyStream = http::Body;

struct ProgramResponse {
    std::uint64_t total = 0;  // from Content-Length; 0 when absent, unusable or compressed
    // Last-Modified of this response, by the header rule: with several servers behind one URL
    // it may describe other bytes than the HEAD before it did.
    std::optional<std::string> last_modified;
    BodyStream body;
};

// GET of "{base}manifest", read whole (at most 10,485,760 bytes) and parsed into names.
Result<std::vector<std::string>> fetch_program_list(const ServerConfig& server);

// The base URL followed by the name, as the request will send it. None when the file the URL
// names, read as a server reads a path (percent-decoded, '\\' taken as '/' as some servers do,
// dot segments resolved), is not below the base folder ("..?", "%2e%2e", "a%2f..%2f..%2fx",
// "?x"): such a name would fetch another resource of the server and install it as this
// program.
std::optional<std::string> program_url(const ServerConfig& server, std::string_view name);

// The path of a URL as a server reads it: percent-decoded, '\\' as '/', dot segments resolved.
std::string served_path(const url::Url& url);

// What the HEAD of a program URL says: its Last-Modified value by the header rule, and its size
// from a usable Content-Length of a response that is not compressed. Both none when the request
// fails.
struct ProgramHead {
    std::optional<std::string> last_modified;
    std::optional<std::uint64_t> length;
};
ProgramHead fetch_program_head(const ServerConfig& server, const std::string& url);

// HEAD of the program URL; the Last-Modified value, or none when anything fails.
std::optional<std::string> fetch_last_modified(const ServerConfig& server, const std::string& url);

// GET of the program URL: its expected size and its body, or a failure text.
Result<ProgramResponse> request_program(const ServerConfig& server, const std::string& url);

// The header rule: the first field named `name` (ASCII case ignored), its value valid UTF-8,
// trimmed of White_Space and made of TAB and printable ASCII only; none otherwise.
std::optional<std::string> header_rule(const std::vector<http::HeaderField>& headers,
                                       std::string_view name);

// Content-Length as a number; 0 for none, empty, signed, non-decimal or above 2^64 - 1.
std::uint64_t parse_content_length(std::optional<std::string_view> value);

}  // namespace installer
