#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/result.hpp"

namespace installer::http {

// One response header line as it came: the name, and the raw bytes after the colon.
struct HeaderField {
    std::string name;
    std::string value;
};

// How the body of a final response is delimited (RFC 9112, section 6.3).
enum class Framing {
    None,     // HEAD, 1xx, 204, 304: no body at all
    Length,   // exactly Content-Length bytes
    Chunked,  // up to the last chunk
    Close,    // up to a clean close of the TLS connection
};

struct BodyFraming {
    Framing framing = Framing::Close;
    std::uint64_t length = 0;  // for Framing::Length
};

// "HTTP/1.x NNN reason": the status number, or 0 when the line is malformed.
int parse_status_line(std::string_view line);

// A header line (without its line end) split at its colon, or none when it is not a
// well-formed field: a token before the colon, no control characters but TAB after it.
std::optional<HeaderField> parse_header_line(std::string_view line);

// How the body of the response with this status and these fields is delimited. The only
// transfer coding taken is chunked (the request offers no other); several Content-Length values
// must agree. The failure is the text to show after the URL.
Result<BodyFraming> body_framing(bool head_request, int status,
                                 const std::vector<HeaderField>& fields);

// The first field whose name equals `name`, ignoring ASCII case; later ones are never looked at.
const HeaderField* first_header(const std::vector<HeaderField>& headers, std::string_view name);

// A Content-Length value (valid UTF-8, trimmed of White_Space): an optional '+' and decimal
// digits up to 2^64 - 1. None for anything else.
std::optional<std::uint64_t> parse_length(std::string_view value);

bool equals_ignoring_case(std::string_view a, std::string_view b);

// Without the spaces and TABs around it, as header values are read.
std::string_view trim_spaces(std::string_view text);

}  // namespace installer::http
