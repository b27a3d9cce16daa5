// Range requests and their answers: pure functions of header values, and a streaming reader of
// multipart/byteranges bodies. No transport in here.
#include "worker/byte_ranges.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "worker/http_framing.hpp"

namespace installer::http {

namespace {

constexpr std::size_t kMaxPartHead = 8 * 1024;
constexpr std::size_t kMaxBoundary = 70;  // RFC 2046, section 5.1.1

// Compares against the ASCII range directly, so the result depends on no locale and is well
// defined for negative char values too.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);  // strchr finds the NUL
}

// RFC 2046's bchars: what a boundary may hold.
bool is_boundary_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
           (c != '\0' && std::strchr("'()+_,-./:=? ", c) != nullptr);
}

// Decimal digits only, up to 2^64 - 1; the digits are consumed from the front of `text`.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    std::size_t count = 0;
    std::uint64_t number = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (count < text.size() && is_digit(text[count])) {
        const auto digit = static_cast<std::uint64_t>(text[count] - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 passes and gives exactly 2^64 - 1, while
        // a 6 lowers the bound to 1844674407370955160 and is refused.
        if (number > (kMax - digit) / 10) {
            return std::nullopt;
        }
        number = number * 10 + digit;
        ++count;
    }
    // No digit at the front is a failure, not zero; this is what turns away "*" as a total and a
    // missing number.
    if (count == 0) {
        return std::nullopt;
    }
    text.remove_prefix(count);
    return number;
}

// Consumes the longest run of token characters and may return an empty view, which callers have to
// treat as a missing token. The view points into the caller's text, so it lives no longer than
// that text.
std::string_view take_token(std::string_view& text) {
    std::size_t count = 0;
    while (count < text.size() && is_token_char(text[count])) {
        ++count;
    }
    const std::string_view token = text.substr(0, count);
    text.remove_prefix(count);
    return token;
}

// A quoted-string (RFC 9110, section 5.6.4) at the front of `text`, unquoted and consumed.
std::optional<std::string> take_quoted(std::string_view& text) {
    if (text.empty() || text.front() != '"') {
        return std::nullopt;
    }
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up do not turn negative and fail the control character
        // test below.
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            text.remove_prefix(i + 1);
            return value;
        }
        // A backslash makes the next character literal, so \" adds a quote instead of ending the
        // string. The escaped character still goes through the control check, and a backslash at
        // the very end has nothing to escape.
        if (c == '\\') {
            if (++i == text.size()) {
                return std::nullopt;
            }
            c = static_cast<unsigned char>(text[i]);
        }
        // HTAB, SP, visible characters and obs-text; never other controls.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return std::nullopt;
        }
        value += static_cast<char>(c);
    }
    // The text ran out before a closing quote.
    return std::nullopt;
}

}  // namespace

// Writes the ranges as they come, without sorting, joining or checking them; an empty span gives
// just "bytes=".
std::string range_header_value(std::span<const ByteRange> ranges) {
    std::string value = "bytes=";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) {
            value += ',';
        }
        value += std::to_string(ranges[i].first) + '-' + std::to_string(ranges[i].last);
    }
    return value;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    std::string_view rest = trim_spaces(value);
    // The one space is part of the unit; a second one would reach take_number and fail there.
    constexpr std::string_view kUnit = "bytes ";
    if (rest.size() < kUnit.size() || !equals_ignoring_case(rest.substr(0, kUnit.size()), kUnit)) {
        return std::nullopt;
    }
    rest.remove_prefix(kUnit.size());
    ContentRange range;
    const auto first = take_number(rest);
    if (!first || !rest.starts_with('-')) {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    const auto last = take_number(rest);
    if (!last || !rest.starts_with('/')) {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    const auto total = take_number(rest);
    // These checks carry the arithmetic of the reader: with first <= last < total, last + 1 cannot
    // wrap and last - first + 1 is at least 1. "bytes 0-99/100" passes, "bytes 0-99/99" does not.
    if (!total || !rest.empty() || *first > *last || *last >= *total) {
        return std::nullopt;
    }
    range.first = *first;
    range.last = *last;
    range.total = *total;
    return range;
}

std::optional<std::string> byteranges_boundary(std::string_view content_type) {
    std::string_view rest = trim_spaces(content_type);
    const std::string_view type = take_token(rest);
    if (!rest.starts_with('/')) {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    const std::string_view subtype = take_token(rest);
    if (!equals_ignoring_case(type, "multipart") || !equals_ignoring_case(subtype, "byteranges")) {
        return std::nullopt;
    }
    // parameters = *( OWS ";" OWS [ parameter ] ), parameter = name "=" ( token / quoted-string )
    std::optional<std::string> boundary;
    // Each pass takes one ";" and at most one parameter. Parsing goes on after the boundary is
    // found, so a malformed or repeated parameter later in the list still rejects the whole value.
    while (!(rest = trim_spaces(rest)).empty()) {
        if (rest.front() != ';') {
            return std::nullopt;
        }
        rest = trim_spaces(rest.substr(1));
        // An empty parameter, as in ";;" or after a trailing ";", is allowed. A ";" found here
        // stays in place for the next pass to consume.
        if (rest.empty() || rest.front() == ';') {
            continue;
        }
        const std::string_view name = take_token(rest);
        if (name.empty() || !rest.starts_with('=')) {
            return std::nullopt;
        }
        rest.remove_prefix(1);
        std::optional<std::string> parameter;
        if (rest.starts_with('"')) {
            parameter = take_quoted(rest);
        } else if (const std::string_view token = take_token(rest); !token.empty()) {
            parameter = std::string(token);
        }
        // Unset when the quoted string is broken or nothing follows the "=". A quoted empty value
        // does get through here, and for a boundary it is refused after the loop.
        if (!parameter) {
            return std::nullopt;
        }
        if (equals_ignoring_case(name, "boundary")) {
            if (boundary) {
                return std::nullopt;  // two boundaries: which one splits the body is a guess
            }
            boundary = std::move(parameter);
        }
    }
    // The test for empty has to come before back(), which is undefined on an empty string.
    if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary ||
        boundary->back() == ' ' ||
        !std::all_of(boundary->begin(), boundary->end(), is_boundary_char)) {
        return std::nullopt;
    }
    return boundary;
}

MultipartReader::MultipartReader(std::string boundary, Sink sink)
    : delimiter_("\r\n--" + boundary), sink_(std::move(sink)) {
    // The longest proper prefix of delimiter_[0, i) that is also its suffix, for the search in
    // the preamble (Knuth-Morris-Pratt).
    fallback_.assign(delimiter_.size() + 1, 0);
    // Here k is the length of the prefix matched so far, and fallback_[k] is already filled
    // because k < i. For the boundary "AB" every entry is 0, since the CR that starts the
    // delimiter does not occur in it again.
    for (std::size_t i = 1, k = 0; i < delimiter_.size(); ++i) {
        while (k > 0 && delimiter_[i] != delimiter_[k]) {
            k = fallback_[k];
        }
        if (delimiter_[i] == delimiter_[k]) {
            ++k;
        }
        fallback_[i + 1] = k;
    }
    // The body's first line may be the boundary: as if a line break came before it.
    matched_ = 2;
}

// Keeps the text in failure_ and returns a copy, so that later calls to feed() and finish() can
// report the same failure.
std::optional<std::string> MultipartReader::fail(std::string text) {
    stage_ = Stage::Failed;
    failure_ = std::move(text);
    line_.clear();
    line_.shrink_to_fit();
    return failure_;
}

// All progress lives in members, so a delimiter, a header line or a part's content may be split
// across calls at any byte. One call can also pass through several stages: each consumes its share
// of `bytes` and leaves the rest to the next turn of the loop.
std::optional<std::string> MultipartReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        switch (stage_) {
            case Stage::Preamble:
                while (!bytes.empty() && matched_ < delimiter_.size()) {
                    // On a mismatch the byte is not consumed but tried again against a shorter
                    // match. In "\r\r\n--AB" the second CR fails against the LF, falls back to 0
                    // and then counts as the start of the delimiter.
                    while (matched_ > 0 && bytes.front() != delimiter_[matched_]) {
                        matched_ = fallback_[matched_];
                    }
                    if (bytes.front() == delimiter_[matched_]) {
                        ++matched_;
                    }
                    bytes.remove_prefix(1);
                }
                if (matched_ == delimiter_.size()) {
                    start_part_head();
                }
                break;
            case Stage::AfterContent:
                while (!bytes.empty() && matched_ < delimiter_.size()) {
                    // No search here, unlike in the preamble: the part's length is known, so the
                    // first byte that differs from the delimiter is an error.
                    if (bytes.front() != delimiter_[matched_]) {
                        return fail("Bad Range: no boundary after a part's content");
                    }
                    ++matched_;
                    bytes.remove_prefix(1);
                }
                if (matched_ == delimiter_.size()) {
                    start_part_head();
                }
                break;
            case Stage::PartHead:
                if (auto failure = read_part_head(bytes)) {
                    return failure;
                }
                break;
            case Stage::Content: {
                // For a part 200-299 with 60 bytes done, 40 are left: a feed of 100 bytes gives
                // the sink 40, and the other 60 are read as delimiter and what follows it.
                const std::uint64_t left = part_.last - part_.first + 1 - part_done_;
                const std::string_view piece = bytes.substr(
                    0, static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size())));
                // Called before part_done_ grows, so the offset is that of the piece's first byte.
                if (auto failure = sink_(part_, part_.first + part_done_, piece)) {
                    return fail(std::move(*failure));
                }
                part_done_ += piece.size();
                bytes.remove_prefix(piece.size());
                if (part_done_ == part_.last - part_.first + 1) {
                    stage_ = Stage::AfterContent;
                    // Still the full delimiter length from the boundary before this part; without
                    // the reset the next boundary would be taken as already read.
                    matched_ = 0;
                }
                break;
            }
            case Stage::Done:
                return std::nullopt;  // the epilogue
            case Stage::Failed:
                return failure_;
        }
    }
    // Reached with a failure when `bytes` is empty, as the loop then never looks at the stage.
    if (stage_ == Stage::Failed) {
        return failure_;
    }
    return std::nullopt;
}

std::optional<std::string> MultipartReader::finish() {
    switch (stage_) {
        case Stage::Done:
            return std::nullopt;
        case Stage::Failed:
            return failure_;
        default:
            // Covers every unfinished stage, even a body whose last part is complete but whose
            // closing "--" never came.
            return fail("Bad Range: the multipart body is cut short");
    }
}

// Clears what belongs to one part, so that a part without Content-Range cannot inherit the
// previous one's. total_ is left alone because it has to hold across parts.
void MultipartReader::start_part_head() {
    stage_ = Stage::PartHead;
    line_.clear();
    line_number_ = 0;
    head_bytes_ = 0;
    content_range_.reset();
}

// Byte by byte: the section is small, and its lines must end exactly in CRLF.
std::optional<std::string> MultipartReader::read_part_head(std::string_view& bytes) {
    while (!bytes.empty()) {
        const char c = bytes.front();
        bytes.remove_prefix(1);
        // Counts before comparing: byte 8192 is still accepted, byte 8193 fails.
        if (++head_bytes_ > kMaxPartHead) {
            return fail("Bad Range: a part's header section is longer than 8192 bytes");
        }
        const bool after_cr = !line_.empty() && line_.back() == '\r';
        // One comparison refuses both an LF without a CR before it and a CR followed by anything
        // but LF. Every line that gets past it therefore ends in CRLF, which makes the size() - 2
        // below valid.
        if ((c == '\n') != after_cr) {
            return fail("Bad Range: a part's header line does not end in CRLF");
        }
        line_ += c;
        // Tested as soon as the second byte arrives, so the closing boundary needs no line break
        // after it.
        if (line_number_ == 0 && line_ == "--") {
            stage_ = Stage::Done;  // the closing boundary; what follows is the epilogue
            line_.clear();
            return std::nullopt;
        }
        if (c != '\n') {
            continue;
        }
        const std::string_view line = std::string_view(line_).substr(0, line_.size() - 2);
        if (line_number_++ == 0) {
            // The rest of the boundary's line: transport padding at most (RFC 2046).
            if (line.find_first_not_of(" \t") != std::string_view::npos) {
                return fail("Bad Range: garbage after a boundary");
            }
        } else if (line.empty()) {
            line_.clear();
            // Bytes still in the caller's view are the start of the content; feed() goes on with
            // them in the new stage.
            return end_part_head();
        } else {
            const auto field = parse_header_line(line);
            if (!field) {
                return fail("Bad Range: malformed header line in a part");
            }
            if (equals_ignoring_case(field->name, "content-range")) {
                if (content_range_) {
                    return fail("Bad Range: a part with two Content-Range fields");
                }
                content_range_ = parse_content_range(field->value);
                if (!content_range_) {
                    return fail("Bad Range: invalid Content-Range in a part");
                }
            }
        }
        line_.clear();
    }
    return std::nullopt;
}

std::optional<std::string> MultipartReader::end_part_head() {
    if (!content_range_) {
        return fail("Bad Range: a part without Content-Range");
    }
    // The first part has nothing to compare with and sets the total. If it said 1234, a later part
    // with 5678 fails before any of its content reaches the sink.
    if (total_ && *total_ != content_range_->total) {
        return fail("Bad Range: parts of different file sizes");
    }
    total_ = content_range_->total;
    part_ = *content_range_;
    part_done_ = 0;
    stage_ = Stage::Content;
    return std::nullopt;
}

}  // namespace installer::http
