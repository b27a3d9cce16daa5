// A response head as the server sends it, through the framing functions: the status line, each
// header line, and how the body is delimited. Input: one byte whose low bit says HEAD request,
// then the status line, then one header line per line. Each result is compared with a reference
// written from RFC 9112 another way.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "worker/http_framing.hpp"

namespace {

using installer::http::BodyFraming;
using installer::http::Framing;
using installer::http::HeaderField;

// TAB passes, every other byte below 0x20 and DEL do not. The cast keeps bytes from 0x80 up from
// comparing as negative, so they count as no control. A CR left at the end of a line is a control
// and gets the line refused.
bool control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

// "HTTP/1.0" or "HTTP/1.1", a space, three digits not starting with 0, then nothing or a space
// and a reason without controls.
int reference_status(std::string_view line) {
    // The length test comes first: the indexing here and both substr calls below need 12 bytes,
    // nine up to the space and three for the code.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ') {
        return 0;
    }
    const std::string_view code = line.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(c) != 0; }) ||
        code[0] == '0') {
        return 0;
    }
    // "HTTP/1.1 200" leaves an empty rest and passes, "HTTP/1.1 2000" leaves "0" and is refused.
    const std::string_view rest = line.substr(12);
    if ((!rest.empty() && rest[0] != ' ') || std::any_of(rest.begin(), rest.end(), control)) {
        return 0;
    }
    // Three digits without a leading 0 give 100 to 999, so stoi cannot throw and 0 is free to mean
    // a refused line.
    return std::stoi(std::string(code));
}

// The name ends at the first colon and must be all tchar, so a space before the colon refuses the
// line. The value stays raw: "A: b" gives " b".
std::optional<HeaderField> reference_field(std::string_view line) {
    static const std::string_view tchar =
        "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        line.substr(0, colon).find_first_not_of(tchar) != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view value = line.substr(colon + 1);
    if (std::any_of(value.begin(), value.end(), control)) {
        return std::nullopt;
    }
    return HeaderField{std::string(line.substr(0, colon)), std::string(value)};
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// nullopt: the head is refused.
std::optional<BodyFraming> reference_framing(bool head, int status,
                                             const std::vector<HeaderField>& fields) {
    // Tested before any field is read, so contradictory lengths or unknown codings cannot refuse a
    // head that has no body.
    if (head || status / 100 == 1 || status == 204 || status == 304) {
        return BodyFraming{Framing::None, 0};
    }
    // All Transfer-Encoding values as one list, empty members dropped.
    std::vector<std::string> codings;
    for (const auto& field : fields) {
        if (lower(field.name) != "transfer-encoding") {
            continue;
        }
        std::string member;
        // The added comma flushes the last member; without it a plain "chunked" would never reach
        // the list.
        for (const char c : field.value + ",") {
            if (c == ',') {
                const auto first = member.find_first_not_of(" \t");
                if (first != std::string::npos) {
                    codings.push_back(
                        lower(member.substr(first, member.find_last_not_of(" \t") - first + 1)));
                }
                member.clear();
            } else {
                member += c;
            }
        }
    }
    // Any coding outranks Content-Length. "Chunked" alone is accepted, "gzip, chunked" and
    // "chunked, chunked" are refused, and a value of only commas and blanks falls through to the
    // lengths.
    if (!codings.empty()) {
        return codings == std::vector<std::string>{"chunked"}
                   ? std::optional<BodyFraming>(BodyFraming{Framing::Chunked, 0})
                   : std::nullopt;
    }
    // Unreadable values stay in as nullopt, so that one beside a good number counts as a mismatch.
    // parse_length is the client's own; header_rule_fuzz compares it with a separate reading.
    std::vector<std::optional<std::uint64_t>> lengths;
    for (const auto& field : fields) {
        if (lower(field.name) == "content-length") {
            lengths.push_back(installer::http::parse_length(field.value));
        }
    }
    // A single unreadable value counts like none at all: the body runs until the connection
    // closes.
    if (lengths.empty() || (lengths.size() == 1 && !lengths[0])) {
        return BodyFraming{Framing::Close, 0};
    }
    // Several values must all be the same valid number.
    if (std::any_of(lengths.begin(), lengths.end(),
                    [&](const auto& l) { return l != lengths[0]; }) ||
        !lengths[0]) {
        // "5" with "6" ends here, and so do two unreadable values: they equal each other, so only
        // the test of the first one catches them.
        return std::nullopt;
    }
    return BodyFraming{Framing::Length, *lengths[0]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool head = (data[0] & 1) != 0;
    std::string_view text = installer::fuzz::as_text(data + 1, size - 1);
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // Without a newline the end is clamped to the text's size, and the clamp below keeps
        // remove_prefix in range. Empty lines in between are kept as entries.
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    if (lines.empty()) {
        return 0;
    }

    const int status = installer::http::parse_status_line(lines[0]);
    FUZZ_CHECK(status == reference_status(lines[0]));
    FUZZ_CHECK(status == 0 || (status >= 100 && status <= 999));

    // Header lines are compared even when the status line was refused. A refused one is left out
    // and the rest go on, so both framing functions get the same fields.
    std::vector<HeaderField> fields;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto field = installer::http::parse_header_line(lines[i]);
        const auto expected = reference_field(lines[i]);
        FUZZ_CHECK(field.has_value() == expected.has_value());
        if (field) {
            FUZZ_CHECK(field->name == expected->name && field->value == expected->value);
            fields.push_back(*field);
        }
    }
    if (status == 0) {
        return 0;
    }

    const auto framing = installer::http::body_framing(head, status, fields);
    const auto expected = reference_framing(head, status, fields);
    // Agreement on refusal is settled first, as the reference's result is dereferenced below. Its
    // length is 0 for every framing but Length, and the client's must match that too.
    FUZZ_CHECK(framing.ok() == expected.has_value());
    if (framing) {
        FUZZ_CHECK(framing->framing == expected->framing);
        FUZZ_CHECK(framing->length == expected->length);
    }
    return 0;
}
