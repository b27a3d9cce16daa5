// A multipart/byteranges body through the streaming reader, fed in pieces the input chooses,
// against a reference that reads the whole body at once by positions: the same failure text or
// success, and the same content handed on for each part. Also Content-Range values against a
// reference parser, and the boundary of a Content-Type against the rules it must keep.
// Input: one byte (low 5 bits: the boundary's length - 1; the rest: how many piece sizes), the
// boundary, the piece sizes (used in turn, 0 an empty piece), then the body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "worker/byte_ranges.hpp"

namespace {

using installer::http::ContentRange;

// Counted from the byte after the boundary up to and including the LF of the empty line, so the
// rest of the boundary's own line is part of it.
constexpr std::size_t kMaxHead = 8192;

// These texts are compared word for word with what the reader returns, so its messages and these
// must change together.
const std::string kCut = "Bad Range: the multipart body is cut short";
const std::string kNoBoundary = "Bad Range: no boundary after a part's content";
const std::string kGarbage = "Bad Range: garbage after a boundary";
const std::string kTooLong = "Bad Range: a part's header section is longer than 8192 bytes";
const std::string kNoCrlf = "Bad Range: a part's header line does not end in CRLF";
const std::string kMalformed = "Bad Range: malformed header line in a part";
const std::string kTwoRanges = "Bad Range: a part with two Content-Range fields";
const std::string kInvalidRange = "Bad Range: invalid Content-Range in a part";
const std::string kNoRange = "Bad Range: a part without Content-Range";
const std::string kTotals = "Bad Range: parts of different file sizes";

// A number of decimal digits, compared as text with the largest 64-bit one.
std::optional<std::uint64_t> reference_number(std::string_view digits) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // Drops leading zeros but keeps the last digit: for "000" the search finds nothing, and the
    // minimum leaves "0".
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    constexpr std::string_view kMax = "18446744073709551615";
    // Digit strings of equal length without leading zeros sort as their numbers do, so the
    // comparison needs no arithmetic that could overflow, and neither does the loop below.
    if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    for (const char c : digits) {
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

// Accepts "bytes 0-4/10" with the unit in any case and blanks around the whole value. An unknown
// range or total, written as "*", is refused.
std::optional<ContentRange> reference_content_range(std::string_view value) {
    const std::size_t begin = value.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return std::nullopt;
    }
    value = value.substr(begin, value.find_last_not_of(" \t") - begin + 1);
    if (value.size() < 6 || value[5] != ' ') {
        return std::nullopt;
    }
    std::string unit(value.substr(0, 5));
    for (char& c : unit) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    // Once the unit is "bytes" and a space follows it, the first dash is at index 6 or later, and
    // the slash comes after it. The subtractions below therefore cannot wrap.
    if (unit != "bytes" || dash == std::string_view::npos || slash == std::string_view::npos ||
        slash < dash) {
        return std::nullopt;
    }
    const auto first = reference_number(value.substr(6, dash - 6));
    const auto last = reference_number(value.substr(dash + 1, slash - dash - 1));
    const auto total = reference_number(value.substr(slash + 1));
    // The last position is inclusive and must be below the total: "bytes 0-9/10" passes, "bytes
    // 0-9/9" does not. This also means that last - first + 1 cannot overflow later.
    if (!first || !last || !total || !(*first <= *last && *last < *total)) {
        return std::nullopt;
    }
    return ContentRange{*first, *last, *total};
}

// An empty name fails, and so does one with a blank before the colon.
bool is_token(std::string_view name) {
    static const std::string_view tchar =
        "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return !name.empty() && name.find_first_not_of(tchar) == std::string_view::npos;
}

struct Part {
    ContentRange range;
    std::string bytes;
};

struct Outcome {
    std::vector<Part> parts;  // what was handed on, a cut part's first bytes included
    // Empty on success. On failure the parts handed on before it stay in the list and are compared
    // as well.
    std::optional<std::string> failure;
};

// The whole body at once: each stage finds where it ends and which fault, if any, comes first
// in the body, as the bytes would arrive.
Outcome reference_read(const std::string& boundary, std::string_view body) {
    Outcome out;
    const std::string delimiter = "\r\n--" + boundary;
    // The first boundary may open the body: as if a line break came before it.
    const std::size_t found = ("\r\n" + std::string(body)).find(delimiter);
    if (found == std::string::npos) {
        out.failure = kCut;
        return out;
    }
    // Takes off the two bytes put in front for the search. With the boundary "ab" and a body
    // starting "--ab", found is 0 and the position is 0 + 6 - 2 = 4, just after the boundary.
    std::size_t at = found + delimiter.size() - 2;
    std::optional<std::uint64_t> total;
    for (;;) {
        const std::string_view rest = body.substr(at);
        // Two dashes directly after a boundary end the body with success, whatever follows them.
        if (rest.starts_with("--")) {
            return out;
        }
        // The first byte that breaks the CRLF rule: an LF without its CR, or a CR without LF.
        std::size_t bad = std::string_view::npos;
        // The fault lies at the byte that proves it: for a CR without LF that is the byte after
        // the CR. A CR as the very last byte proves nothing yet and counts as a body cut short.
        for (std::size_t i = 0; i < rest.size() && bad == std::string_view::npos; ++i) {
            if ((rest[i] == '\n' && (i == 0 || rest[i - 1] != '\r')) ||
                (i > 0 && rest[i - 1] == '\r' && rest[i] != '\n')) {
                bad = i;
            }
        }
        // Lines in order, each judged at its LF, while no earlier byte failed.
        std::optional<ContentRange> range;
        std::size_t line_start = 0;
        std::size_t line_number = 0;
        std::optional<std::string> failure;
        bool ended = false;
        for (;;) {
            const std::size_t cr = rest.find("\r\n", line_start);
            if (cr == std::string_view::npos) {
                break;
            }
            const std::size_t lf = cr + 1;
            // The LF itself must be among the first 8192 bytes. A line that reaches past the limit
            // or past a bad byte is not judged at all; the reason is settled after the loop.
            if (lf >= kMaxHead || (bad != std::string_view::npos && bad <= lf)) {
                break;
            }
            const std::string_view line = rest.substr(line_start, cr - line_start);
            line_start = lf + 1;
            // The first line is what remains of the boundary's own line, where only blanks may
            // stand.
            if (line_number++ == 0) {
                if (line.find_first_not_of(" \t") != std::string_view::npos) {
                    failure = kGarbage;
                    break;
                }
                continue;
            }
            if (line.empty()) {
                ended = true;
                break;
            }
            const std::size_t colon = line.find(':');
            const bool control = std::any_of(line.begin(), line.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return (byte < 0x20 && byte != '\t') || byte == 0x7F;
            });
            // A tab is the one control character allowed. A line that begins with a blank, as a
            // folded header would, has no token before its colon and is malformed.
            if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) || control) {
                failure = kMalformed;
                break;
            }
            std::string name(line.substr(0, colon));
            for (char& c : name) {
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            }
            if (name == "content-range") {
                // A second field is a fault even if it repeats the same range. Other fields only
                // have to be well formed.
                if (range) {
                    failure = kTwoRanges;
                    break;
                }
                range = reference_content_range(line.substr(colon + 1));
                if (!range) {
                    failure = kInvalidRange;
                    break;
                }
            }
        }
        if (!failure && !ended) {
            // Whichever comes first: a byte against the CRLF rule, the 8193rd byte, the end.
            if (bad != std::string_view::npos && bad < kMaxHead) {
                failure = kNoCrlf;
            } else if (rest.size() > kMaxHead) {
                // Exactly 8192 bytes without an end are still a body cut short; only one byte more
                // makes the section too long.
                failure = kTooLong;
            } else {
                failure = kCut;
            }
        }
        if (!failure && !range) {
            failure = kNoRange;
        }
        // The first part sets the total for all later ones. The range is present here, because its
        // absence has already set a failure.
        if (!failure && total && *total != range->total) {
            failure = kTotals;
        }
        if (failure) {
            out.failure = failure;
            return out;
        }
        total = range->total;
        // line_start is now just past the empty line, at the first byte of the content.
        at += line_start;

        const std::uint64_t length = range->last - range->first + 1;
        const std::string_view content =
            body.substr(at, static_cast<std::size_t>(std::min<std::uint64_t>(length, body.size())));
        // No part is recorded when not one byte of it arrived, since the reader must never hand on
        // an empty piece and the two lists would differ.
        if (!content.empty()) {
            out.parts.push_back({*range, std::string(content)});
        }
        if (content.size() < length) {
            out.failure = kCut;
            return out;
        }
        at += content.size();
        const std::string_view next = body.substr(at, delimiter.size());
        // Less than a full boundary is a cut if what is there matches its beginning. With the
        // boundary "ab", "\r\n--a" at the end is cut short, while "\r\nX" is no boundary.
        if (!std::string_view(delimiter).starts_with(next)) {
            out.failure = kNoBoundary;
            return out;
        }
        if (next.size() < delimiter.size()) {
            out.failure = kCut;
            return out;
        }
        at += delimiter.size();
    }
}

// Feeds the reader piece by piece and gathers its callbacks into the same form as the reference.
// On the way it checks that offsets have no gaps, that no part outgrows its range and that nothing
// is handed on after a failure.
Outcome streaming_read(const std::string& boundary, std::string_view body,
                       const std::vector<std::size_t>& pieces) {
    Outcome out;
    bool stopped = false;
    installer::http::MultipartReader reader(
        boundary,
        [&](const ContentRange& range, std::uint64_t offset,
            std::string_view bytes) -> std::optional<std::string> {
            FUZZ_CHECK(!stopped);
            FUZZ_CHECK(!bytes.empty());
            const std::uint64_t length = range.last - range.first + 1;
            // A full part also starts a new one, as two parts in a row may name the same range.
            if (out.parts.empty() || out.parts.back().range != range ||
                out.parts.back().bytes.size() == length) {
                out.parts.push_back({range, ""});
            }
            Part& part = out.parts.back();
            // Offsets are positions in the whole file, not in the part: the second piece of range
            // 100-199 after 30 bytes comes at 130.
            FUZZ_CHECK(offset == range.first + part.bytes.size());
            part.bytes += bytes;
            FUZZ_CHECK(part.bytes.size() <= length);
            return std::nullopt;
        });
    // The sizes in turn, an empty piece among them now and then; all of them empty: one piece.
    const bool whole = std::all_of(pieces.begin(), pieces.end(), [](auto s) { return s == 0; });
    std::size_t next = 0;
    // Runs at least once, so an empty body is fed too. It ends because sizes are used in turn only
    // if at least one is not 0; with no sizes at all the body goes in as one piece, and the modulo
    // is never reached.
    do {
        const std::size_t size =
            whole ? body.size() : std::min(pieces[next++ % pieces.size()], body.size());
        const auto failure = reader.feed(body.substr(0, size));
        body.remove_prefix(size);
        // A failure is final: each later feed() and finish() must return the same text.
        if (out.failure) {
            FUZZ_CHECK(failure == out.failure);
        } else if (failure) {
            out.failure = failure;
            stopped = true;
        }
    } while (!body.empty());
    // Only the end of the input shows that a body was cut short, so finish() may report a failure
    // when no feed() did.
    const auto failure = reader.finish();
    FUZZ_CHECK(!out.failure || failure == out.failure);
    out.failure = failure;
    return out;
}

// A space is allowed inside a boundary; that it is not the last character is checked by the
// caller.
bool is_boundary_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = installer::fuzz::as_text(data, size);

    // The whole input, first byte included, is also read as a header value, apart from its use as
    // a multipart body below.
    const auto range = installer::http::parse_content_range(text);
    const auto expected = reference_content_range(text);
    FUZZ_CHECK(range.has_value() == expected.has_value());
    FUZZ_CHECK(!range || *range == *expected);

    if (const auto boundary = installer::http::byteranges_boundary(text)) {
        FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70 && boundary->back() != ' ');
        FUZZ_CHECK(std::all_of(boundary->begin(), boundary->end(), is_boundary_char));
    }

    if (size < 1) {
        return 0;
    }
    // A first byte of 0x43 gives 3 + 1 = 4 boundary bytes and 2 piece sizes, so the body starts at
    // index 7. The boundary may hold any bytes, even CR and LF.
    const std::size_t boundary_size = (data[0] & 31u) + 1;
    const std::size_t piece_count = data[0] >> 5;
    if (size < 1 + boundary_size + piece_count) {
        return 0;
    }
    const std::string boundary(text.substr(1, boundary_size));
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < piece_count; ++i) {
        pieces.push_back(data[1 + boundary_size + i]);
    }
    const std::string_view body = text.substr(1 + boundary_size + piece_count);

    const Outcome reference = reference_read(boundary, body);
    const Outcome streamed = streaming_read(boundary, body, pieces);
    FUZZ_CHECK(streamed.failure == reference.failure);
    // Equal counts come first, as the loop uses one index for both lists.
    FUZZ_CHECK(streamed.parts.size() == reference.parts.size());
    for (std::size_t i = 0; i < streamed.parts.size(); ++i) {
        FUZZ_CHECK(streamed.parts[i].range == reference.parts[i].range);
        FUZZ_CHECK(streamed.parts[i].bytes == reference.parts[i].bytes);
    }
    return 0;
}
