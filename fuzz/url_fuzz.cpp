// URLs the client builds and follows: program URLs from the names of a list, and URLs made of a
// scheme, user information, a host and a rest, each picked or taken from the input, alone and
// as a location below a base. Checked against rules of the WHATWG URL Standard, which the
// differential test (tests/url_test.cpp) compares with the reference parser on this corpus:
// a serialised URL parses back to itself, special URLs have a host and no dot segments, what
// goes out is printable ASCII without user information or fragment, and a program URL names a
// file below the base folder exactly when the path a server reads does.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "state/text.hpp"
#include "worker/http_client.hpp"
#include "worker/program_list.hpp"
#include "worker/server_protocol.hpp"
#include "worker/url.hpp"

namespace {

constexpr std::string_view kBase = "https://example.org/dist/";

constexpr std::array<std::string_view, 12> kSchemes = {"https", "http",       "HTTPS", "ftp",
                                                       "file",  "javascript", "sc",    "wss",
                                                       "data",  "h\xC3\xA4",  "",      "1a"};
constexpr std::array<std::string_view, 24> kHosts = {"example.org",
                                                     "EXAMPLE.org",
                                                     "127.0.0.1",
                                                     "127.0.0.1.",
                                                     "0x7f.1",
                                                     "127.1",
                                                     "0177.0.0.01",
                                                     "4294967295",
                                                     "1.2.3.4.5",
                                                     "[::1]",
                                                     "[1::2:0:0:3]",
                                                     "[::ffff:1.2.3.4]",
                                                     "xn--",
                                                     "xn--nxasmq6b",
                                                     "h\xC3\xA4.example",
                                                     "%41.example",
                                                     "a%2eb",
                                                     "",
                                                     "a b",
                                                     "h:8443",
                                                     "h:99999",
                                                     "\xE2\x98\x83.net",
                                                     "a..b",
                                                     "xn--a.example"};
constexpr std::array<std::string_view, 6> kUserinfo = {"",   "user@", "user:pass@",
                                                       ":@", "a@b@",  "\xC3\xBC:%40@"};

void check_printable(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte > 0x20 && byte < 0x7F);
    }
}

// ASCII without controls; an opaque path ("javascript:a b") keeps its spaces.
void check_ascii(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte >= 0x20 && byte < 0x7F);
    }
}

bool is_dot_segment(std::string segment) {
    std::transform(segment.begin(), segment.end(), segment.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return segment == "." || segment == ".." || segment == "%2e" || segment == ".%2e" ||
           segment == "%2e." || segment == "%2e%2e";
}

// Rules that every parsed URL keeps.
void check_url(const installer::url::Url& url) {
    const std::string href = url.href();
    check_ascii(href);
    if (!url.opaque_path) {
        check_printable(href);
    }
    const auto again = installer::url::parse(href);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->href() == href);
    if (url.special()) {
        FUZZ_CHECK(url.host.has_value() && !url.opaque_path);
        FUZZ_CHECK(url.scheme == "file" || !url.host->empty());
        FUZZ_CHECK(!url.path.empty());
        for (const auto& segment : url.path) {
            FUZZ_CHECK(!is_dot_segment(segment));
        }
    }
    FUZZ_CHECK(std::none_of(url.scheme.begin(), url.scheme.end(),
                            [](char c) { return c >= 'A' && c <= 'Z'; }));
}

// What goes out: the URL without user information and fragment.
void check_wire(const std::string& text) {
    if (const auto wire = installer::http::normalize_url(text)) {
        const auto parsed = installer::url::parse(*wire);
        FUZZ_CHECK(parsed);
        FUZZ_CHECK(parsed->username.empty() && parsed->password.empty());
        FUZZ_CHECK(!parsed->fragment);
        // Only http and https go out; other schemes fail the request before anything is sent,
        // and an opaque path may end in a space once its fragment is gone ("t:a #f").
        if (parsed->scheme == "http" || parsed->scheme == "https") {
            check_printable(*wire);
            FUZZ_CHECK(parsed->href() == *wire);
        } else {
            check_ascii(*wire);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = installer::fuzz::as_text(data, size);
    const auto base = installer::url::parse(kBase);
    FUZZ_CHECK(base);

    // Names as the program list yields them.
    const installer::ServerConfig server{std::string(kBase), ""};
    for (const std::string& name : installer::parse_program_list(installer::lossy_utf8(bytes))) {
        const std::string text = std::string(kBase) + name;
        const auto parsed = installer::url::parse(text);
        const std::optional<std::string> url = installer::program_url(server, name);
        if (!parsed) {
            FUZZ_CHECK(url == text);  // refused by the request, with the parser's reason
            continue;
        }
        const std::string served = installer::served_path(*parsed);
        const bool inside = served.starts_with("/dist/") && served.size() > 6;
        FUZZ_CHECK(url.has_value() == inside);
        if (url) {
            check_printable(*url);
            FUZZ_CHECK(url->find('#') == std::string::npos);
            FUZZ_CHECK(installer::http::normalize_url(*url) == *url);
        }
    }

    // A URL of picked parts: scheme, user information, host; the rest of the input as path.
    if (size >= 3) {
        const std::string text = std::string(kSchemes[data[0] % kSchemes.size()]) + "://" +
                                 std::string(kUserinfo[data[1] % kUserinfo.size()]) +
                                 std::string(kHosts[data[2] % kHosts.size()]) +
                                 installer::lossy_utf8(bytes.substr(3));
        if (const auto parsed = installer::url::parse(text)) {
            check_url(*parsed);
        }
        check_wire(text);
    }

    // Any text, alone and as a location below the base.
    const std::string text = installer::lossy_utf8(bytes);
    if (const auto parsed = installer::url::parse(text)) {
        check_url(*parsed);
    }
    if (const auto parsed = installer::url::parse(text, &*base)) {
        check_url(*parsed);
    }
    check_wire(text);
    return 0;
}
