#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Range requests (RFC 9110, section 14) and the responses that answer them: one range in a
// 206 with Content-Range, or several in a multipart/byteranges body.
namespace installer::http {

// Bytes first to last of a file, both included.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    bool operator==(const ByteRange&) const = default;
};

// The Range header's value for these ranges, in the order given: "bytes=0-99,200-299".
std::string range_header_value(std::span<const ByteRange> ranges);

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;   // first <= last < total
    std::uint64_t total = 0;  // the whole file's size

    bool operator==(const ContentRange&) const = default;
};

// "bytes 0-99/1234" (a Content-Range value, spaces around it allowed, the unit in any case,
// numbers of decimal digits up to 2^64 - 1); none for anything else, "*" as total or unsatisfied
// ranges included.
std::optional<ContentRange> parse_content_range(std::string_view value);

// The boundary of a "multipart/byteranges; boundary=..." Content-Type (quoted or not, the
// parameter's name in any case, other parameters allowed); none for any other type, a malformed
// parameter list, two boundaries, or a boundary that RFC 2046 does not allow.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

// Reads a multipart/byteranges body (RFC 9110 section 14.6, RFC 2046 section 5.1) fed in pieces
// of any size, holding at most a part's header section: up to 8 KiB from after the boundary to
// the empty line, both included. Each part must carry one valid Content-Range, all of them with
// the same total; its content is handed on as it arrives, unscanned, and must be followed at
// once by CRLF and the next boundary. Header lines must end in CRLF (a bare LF is malformed);
// a part's fields other than Content-Range, the preamble and the epilogue are ignored. A body
// of no parts is well-formed: which ranges came is for the caller to check.
class MultipartReader {
public:
    // Receives each piece of a part's content, never an empty one: the part's range, the file
    // offset of the piece's first byte, and the bytes. A failure text stops the reading and is
    // what feed() returns from then on.
    using Sink = std::function<std::optional<std::string>(
        const ContentRange& part, std::uint64_t offset, std::string_view bytes)>;

    MultipartReader(std::string boundary, Sink sink);

    // The next bytes of the body; a failure text once the body is malformed (and from then on).
    std::optional<std::string> feed(std::string_view bytes);

    // At the end of the body: none when the closing boundary was read (what follows it is
    // ignored), else the failure text of a cut body.
    std::optional<std::string> finish();

private:
    enum class Stage { Preamble, PartHead, Content, AfterContent, Done, Failed };

    std::optional<std::string> fail(std::string text);
    void start_part_head();
    std::optional<std::string> read_part_head(std::string_view& bytes);
    std::optional<std::string> end_part_head();

    std::string delimiter_;              // "\r\n--" + boundary
    std::vector<std::size_t> fallback_;  // for the search through the preamble
    Sink sink_;
    Stage stage_ = Stage::Preamble;
    std::size_t matched_ = 0;  // how much of delimiter_ the last bytes were
    // The part's header section: the current line, the bytes so far, the line's number (0: the
    // rest of the boundary's line) and the Content-Range read.
    std::string line_;
    std::size_t head_bytes_ = 0;
    std::size_t line_number_ = 0;
    std::optional<ContentRange> content_range_;
    ContentRange part_;  // the part whose content is being read
    std::uint64_t part_done_ = 0;
    std::optional<std::uint64_t> total_;  // the first part's; every part must agree
    std::string failure_;
};

}  // namespace installer::http
