// Response header fields as the server sends them, through the header rule and, for the
// expected size, parse_content_length; every value also through the client's own reading of
// Content-Length. Input: one byte that picks the header looked up, then one field per line, its
// name before the first colon.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "state/text.hpp"
#include "worker/http_client.hpp"
#include "worker/server_protocol.hpp"

namespace {

using installer::fuzz::first_code_point;
using installer::fuzz::is_white_space;

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Valid UTF-8 without the White_Space code points at either end.
std::string_view trimmed(std::string_view value) {
    while (!value.empty() && is_white_space(first_code_point(value).value)) {
        value.remove_prefix(first_code_point(value).length);
    }
    for (;;) {
        // The last character starts at the last byte that is no continuation byte.
        std::size_t last = value.size();
        while (last > 0 && (static_cast<unsigned char>(value[last - 1]) & 0xC0) == 0x80) {
            --last;
        }
        if (last == 0 || !is_white_space(first_code_point(value.substr(last - 1)).value)) {
            return value;
        }
        value = value.substr(0, last - 1);
    }
}

// The value of the first field so named: valid UTF-8, trimmed by code point, then only TAB and
// printable ASCII.
std::optional<std::string> reference_rule(const std::vector<installer::http::HeaderField>& fields,
                                          std::string_view name) {
    for (const auto& field : fields) {
        if (!same_ignoring_ascii_case(field.name, name)) {
            continue;
        }
        if (!installer::is_valid_utf8(field.value)) {
            return std::nullopt;
        }
        const std::string_view value = trimmed(field.value);
        for (const char c : value) {
            if (c != '\t' && (c < 0x20 || c > 0x7E)) {
                return std::nullopt;
            }
        }
        return std::string(value);
    }
    return std::nullopt;
}

// A Content-Length value read another way: valid UTF-8, trimmed, an optional '+' and decimal
// digits that fit 64 bits.
std::optional<std::uint64_t> reference_length(std::string_view value) {
    if (!installer::is_valid_utf8(value)) {
        return std::nullopt;
    }
    std::string_view digits = trimmed(value);
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.starts_with('+') || digits.starts_with('-')) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number, 10);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    constexpr std::string_view kNames[] = {"Content-Length", "Last-Modified", "content-length",
                                           "LAST-MODIFIED"};
    const std::string_view wanted = kNames[data[0] % 4];
    std::string_view text = installer::fuzz::as_text(data + 1, size - 1);

    std::vector<installer::http::HeaderField> fields;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t colon = std::min(line.find(':'), line.size());
        fields.push_back({std::string(line.substr(0, colon)),
                          std::string(line.substr(std::min(colon + 1, line.size())))});
    }

    const std::optional<std::string> value = installer::header_rule(fields, wanted);
    if (value) {
        for (const char c : *value) {
            FUZZ_CHECK(c == '\t' || (c >= 0x20 && c <= 0x7E));
        }
        FUZZ_CHECK(value->empty() || (value->front() != ' ' && value->front() != '\t' &&
                                      value->back() != ' ' && value->back() != '\t'));
    }
    FUZZ_CHECK(value == reference_rule(fields, wanted));

    // The expected size: 0 for no value and for one that is no plain number.
    const std::uint64_t expected = installer::parse_content_length(
        value ? std::optional<std::string_view>(*value) : std::nullopt);
    FUZZ_CHECK(expected == (value ? reference_length(*value).value_or(0) : 0));
    // The framing reads every raw value, not only what the rule lets through.
    for (const auto& field : fields) {
        FUZZ_CHECK(installer::http::parse_length(field.value) == reference_length(field.value));
    }
    return 0;
}
