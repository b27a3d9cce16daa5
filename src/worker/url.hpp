#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/result.hpp"

namespace installer::url {

// A URL as the WHATWG URL Standard's parser makes it: every part already in its serialised form
// (lower-case scheme, percent-encoded user information, path, query and fragment, the host as
// an ASCII domain, a dotted IPv4 address, a bracketed IPv6 address or an opaque host).
struct Url {
    std::string scheme;  // without ':'
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;       // none for no port and for the scheme's default
    std::vector<std::string> path;           // the segments, when the path is a list
    std::optional<std::string> opaque_path;  // "javascript:x" and the like
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    // The whole URL, as the standard serialises it.
    std::string href() const;
    // The path as one text, "/a/b" (or the opaque path).
    std::string pathname() const;
};

// Parses valid UTF-8 `input` by the standard's basic URL parser, resolved against `base` when
// there is one. The failure text names the defect.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The bytes that %XX escapes stand for; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace installer::url
