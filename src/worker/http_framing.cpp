// The framing of a response head: pure functions of its lines, no transport in here.
#include "worker/http_framing.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "state/text.hpp"
#include "worker/program_list.hpp"

namespace installer::http {

namespace {

// The ranges are spelled out instead of calling std::isalnum, so the current locale has no say in
// which bytes pass.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);  // strchr finds the NUL
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The codings of every Transfer-Encoding field, in order, lower case; empty ones skipped.
std::vector<std::string> transfer_codings(const std::vector<HeaderField>& fields) {
    std::vector<std::string> codings;
    for (const auto& field : fields) {
        if (!equals_ignoring_case(field.name, "transfer-encoding")) {
            continue;
        }
        // A list split over several fields reads like one joined list: "gzip, Chunked" gives
        // "gzip" then "chunked", and the codings of a later field are appended after them.
        std::string_view rest = field.value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            std::string coding(trim_spaces(rest.substr(0, comma)));
            std::transform(coding.begin(), coding.end(), coding.begin(), [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            });
            if (!coding.empty()) {
                codings.push_back(std::move(coding));
            }
            // Without a comma the rest is used up here. npos + 1 would wrap to 0, remove nothing
            // and read the last piece forever.
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        }
    }
    return codings;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many bytes of b as a
    // has. Only ASCII letters are folded; other bytes must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::string_view trim_spaces(std::string_view text) {
    // The result is a view into the caller's text and must not outlive it. Text made only of
    // spaces and TABs comes back empty.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

int parse_status_line(std::string_view line) {
    // The prefix takes indexes 0 to 8, so the digits stand at 9 to 11, and the size test has to
    // come before they are read. "HTTP/1.1 200" passes without a reason, "HTTP/1.1 2000" fails at
    // index 12. A leading 0 is refused, so a good line gives 100 to 999 and 0 can only mean
    // malformed.
    if (line.size() < 12 || !(line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 ")) ||
        !is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11]) || line[9] == '0' ||
        (line.size() > 12 && line[12] != ' ')) {
        return 0;
    }
    for (const char c : line.substr(12)) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // refused as control characters.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
            return 0;
        }
    }
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

std::optional<HeaderField> parse_header_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    // Only the first colon splits, so the value may hold more of them. A space before the colon is
    // no token character, so "Name : x" is refused.
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     is_token_char)) {
        return std::nullopt;
    }
    const std::string_view value = line.substr(colon + 1);
    for (const char c : value) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
            return std::nullopt;
        }
    }
    // The value keeps the space that usually follows the colon; whoever reads it does the
    // trimming, as parse_length and transfer_codings do.
    return HeaderField{std::string(line.substr(0, colon)), std::string(value)};
}

Result<BodyFraming> body_framing(bool head_request, int status,
                                 const std::vector<HeaderField>& fields) {
    // Decided before the fields are looked at, because a reply to HEAD may state the
    // Content-Length of a body that is not sent.
    if (head_request || status < 200 || status == 204 || status == 304) {
        return BodyFraming{Framing::None, 0};
    }
    // The server may use no transfer coding but chunked: the request sent no TE header.
    if (const auto codings = transfer_codings(fields); !codings.empty()) {
        // Both "gzip, chunked" and "chunked, chunked" fail here. With a transfer coding present,
        // Content-Length is not consulted at all.
        if (codings.size() != 1 || codings.front() != "chunked") {
            return Failure{"Bad Header: unsupported transfer coding"};
        }
        return BodyFraming{Framing::Chunked, 0};
    }
    std::optional<std::uint64_t> length;
    // An empty length cannot tell "no field yet" from "a field without a usable number", so the
    // first field is tracked apart. Values are compared as numbers: "5" and "05" agree.
    bool first = true;
    for (const auto& field : fields) {
        if (!equals_ignoring_case(field.name, "content-length")) {
            continue;
        }
        const auto value = parse_length(field.value);
        if (first) {
            length = value;
            first = false;
        } else if (value != length || !value) {
            // Two readings of where the body ends: either may be the one an attacker wants
            // (RFC 9112, section 6.3).
            return Failure{"Bad Header: conflicting Content-Length values"};
        }
    }
    if (length) {
        return BodyFraming{Framing::Length, *length};
    }
    return BodyFraming{Framing::Close, 0};
}

const HeaderField* first_header(const std::vector<HeaderField>& headers, std::string_view name) {
    const auto it = std::find_if(headers.begin(), headers.end(), [&](const HeaderField& field) {
        return equals_ignoring_case(field.name, name);
    });
    // The pointer leads into the caller's vector and is good only while that vector is neither
    // changed nor destroyed.
    return it == headers.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> parse_length(std::string_view value) {
    // This check comes first because trim_white_space counts on valid UTF-8 when it matches
    // characters at the end.
    if (!is_valid_utf8(value)) {
        return std::nullopt;
    }
    std::string_view digits = trim_white_space(value);
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : digits) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. At
        // 1844674407370955161 the digit 5 still fits and gives 2^64 - 1; with 6 the bound drops to
        // 1844674407370955160 and the value is refused.
        if (number > (kMax - digit) / 10) {
            return std::nullopt;
        }
        number = number * 10 + digit;
    }
    return number;
}

}  // namespace installer::http
