// Range requests and their answers: the Range value, Content-Range and the boundary of a
// multipart/byteranges type as tables, and the multipart reader on bodies that the tests' real
// nginx sends and on hostile ones, each fed at every split point.
#include "worker/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "worker/http_framing.hpp"

namespace installer::http {
// For the failure messages of the checks.
void PrintTo(const ContentRange& r, std::ostream* out) {
    *out << r.first << '-' << r.last << '/' << r.total;
}
}  // namespace installer::http

namespace installer {
namespace {

using http::ByteRange;
using http::ContentRange;
using http::MultipartReader;

// ---- Range and Content-Range values

TEST(RangeHeaderValue, ListsTheRangesInTheOrderGiven) {
    // Both ends of a range are inclusive, so {0, 99} asks for a hundred bytes.
    const std::vector<ByteRange> one = {{0, 99}};
    EXPECT_EQ(http::range_header_value(one), "bytes=0-99");
    // The list is out of ascending order on purpose: a sorting or merging writer would fail here.
    // {0, 0} is a single byte, and 18446744073709551614 is the highest offset a file can have when
    // its size must fit in 64 bits, since the last offset is one below the size.
    const std::vector<ByteRange> several = {
        {200, 299}, {0, 0}, {18446744073709551614u, 18446744073709551614u}};
    EXPECT_EQ(http::range_header_value(several),
              "bytes=200-299,0-0,18446744073709551614-18446744073709551614");
}

// One Content-Range value and what reading it must give; without an expected range, the value must
// be refused.
struct ContentRangeCase {
    const char* label;
    std::string value;
    std::optional<ContentRange> expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failure would show the struct as raw bytes instead of its label.
void PrintTo(const ContentRangeCase& c, std::ostream* out) {
    *out << c.label;
}

// Empty, because the test needs nothing but its parameter; the class exists to tie the test to the
// table below.
class ContentRangeValue : public ::testing::TestWithParam<ContentRangeCase> {};

TEST_P(ContentRangeValue, IsReadAsRfc9110Says) {
    const auto& c = GetParam();
    const auto range = http::parse_content_range(c.value);
    // Presence is compared first and ends the test on a mismatch, so that once `range` holds a
    // value, `c.expected` is known to hold one too and may be dereferenced.
    ASSERT_EQ(range.has_value(), c.expected.has_value()) << c.value;
    if (range) {
        EXPECT_EQ(*range, *c.expected);
    }
}

// The largest 64-bit value, 2^64 - 1. A file of that size has its last byte at kMax - 1, which is
// why the largest accepted case ends there.
constexpr std::uint64_t kMax = 18446744073709551615u;

// Accepted values may have white space around them, but exactly one space stands between unit and
// numbers. The last offset must be below the total: ten bytes end at offset 9, so 0-10/10 is
// refused, and so is 0-0/0, as an empty file has no byte 0. A total of 18446744073709551616 is one
// past 64 bits and would wrap to 0 if the digits were added up unchecked.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentRangeValue,
    ::testing::Values(
        ContentRangeCase{"Plain", "bytes 0-99/1234", ContentRange{0, 99, 1234}},
        ContentRangeCase{"SpacesAround", " \tbytes 7-7/8\t ", ContentRange{7, 7, 8}},
        ContentRangeCase{"UnitInAnyCase", "ByTeS 1-2/3", ContentRange{1, 2, 3}},
        ContentRangeCase{"LeadingZeros", "bytes 007-0009/010", ContentRange{7, 9, 10}},
        ContentRangeCase{"LargestNumbers",
                         "bytes 18446744073709551613-18446744073709551614/18446744073709551615",
                         ContentRange{kMax - 2, kMax - 1, kMax}},
        ContentRangeCase{"TotalOverflows", "bytes 0-1/18446744073709551616", std::nullopt},
        ContentRangeCase{"FirstOverflows", "bytes 99999999999999999999-1/5", std::nullopt},
        ContentRangeCase{"UnknownTotal", "bytes 0-1/*", std::nullopt},
        ContentRangeCase{"Unsatisfied", "bytes */123", std::nullopt},
        ContentRangeCase{"FirstAfterLast", "bytes 5-4/10", std::nullopt},
        ContentRangeCase{"LastAtTotal", "bytes 0-10/10", std::nullopt},
        ContentRangeCase{"EmptyFile", "bytes 0-0/0", std::nullopt},
        ContentRangeCase{"Signs", "bytes +1-2/3", std::nullopt},
        ContentRangeCase{"NegativeLast", "bytes 1--2/3", std::nullopt},
        ContentRangeCase{"SpaceInside", "bytes 1 -2/3", std::nullopt},
        ContentRangeCase{"SpaceBeforeTotal", "bytes 1-2/ 3", std::nullopt},
        ContentRangeCase{"TwoSpacesAfterUnit", "bytes  1-2/3", std::nullopt},
        ContentRangeCase{"TabAfterUnit", "bytes\t1-2/3", std::nullopt},
        ContentRangeCase{"RangeSyntaxOfARequest", "bytes=1-2/3", std::nullopt},
        ContentRangeCase{"OtherUnit", "items 1-2/3", std::nullopt},
        ContentRangeCase{"NoTotal", "bytes 1-2", std::nullopt},
        ContentRangeCase{"TrailingGarbage", "bytes 1-2/3x", std::nullopt},
        ContentRangeCase{"TwoRanges", "bytes 1-2/3,4-5/6", std::nullopt},
        ContentRangeCase{"HexDigits", "bytes 0x1-2/3", std::nullopt},
        ContentRangeCase{"Empty", "", std::nullopt}));

// One Content-Type value and the boundary to be taken from it, unquoted; without an expected
// boundary, the type must be refused.
struct BoundaryCase {
    const char* label;
    std::string content_type;
    std::optional<std::string> expected;
};

void PrintTo(const BoundaryCase& c, std::ostream* out) {
    *out << c.label;
}

class ByterangesBoundary : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(ByterangesBoundary, IsTakenOnlyFromAWellFormedType) {
    const auto& c = GetParam();
    // Comparing the optionals themselves checks presence and text at once, so a refused type and a
    // wrong boundary both fail here.
    EXPECT_EQ(http::byteranges_boundary(c.content_type), c.expected) << c.content_type;
}

// As long as a boundary may be under RFC 2046; the table takes it as it is and refuses it with one
// character more.
const std::string k70(70, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, ByterangesBoundary,
    ::testing::Values(
        BoundaryCase{"AsNginxWritesIt", "multipart/byteranges; boundary=00000000000000000001",
                     "00000000000000000001"},
        BoundaryCase{"AnyCase", "Multipart/ByteRanges;BOUNDARY=aB", "aB"},
        BoundaryCase{"OtherParametersAndWhiteSpace",
                     " multipart/byteranges ;\tx=\"y;z\" ; boundary=q ;charset=utf-8 ", "q"},
        BoundaryCase{"EmptyParameters", "multipart/byteranges;; boundary=q;", "q"},
        BoundaryCase{"Quoted", "multipart/byteranges; boundary=\"a b:c?(d)\"", "a b:c?(d)"},
        BoundaryCase{"QuotedPair", "multipart/byteranges; boundary=\"a\\b\\ c\"", "ab c"},
        BoundaryCase{"SeventyCharacters", "multipart/byteranges; boundary=" + k70, k70},
        BoundaryCase{"SeventyOneCharacters", "multipart/byteranges; boundary=" + k70 + "b",
                     std::nullopt},
        BoundaryCase{"EndsInASpace", "multipart/byteranges; boundary=\"ab \"", std::nullopt},
        BoundaryCase{"EmptyQuoted", "multipart/byteranges; boundary=\"\"", std::nullopt},
        BoundaryCase{"TokenButNotABoundary", "multipart/byteranges; boundary=a!b", std::nullopt},
        BoundaryCase{"QuotedButNotABoundary", "multipart/byteranges; boundary=\"a\\\"b\"",
                     std::nullopt},
        BoundaryCase{"ControlInQuotes", "multipart/byteranges; boundary=\"a\x01\"", std::nullopt},
        BoundaryCase{"UnterminatedQuote", "multipart/byteranges; boundary=\"ab", std::nullopt},
        BoundaryCase{"TwoBoundaries", "multipart/byteranges; boundary=a; Boundary=b", std::nullopt},
        BoundaryCase{"NoBoundary", "multipart/byteranges", std::nullopt},
        BoundaryCase{"NoValue", "multipart/byteranges; boundary=", std::nullopt},
        BoundaryCase{"NameWithoutValue", "multipart/byteranges; boundary", std::nullopt},
        BoundaryCase{"SpacesAroundEquals", "multipart/byteranges; boundary = a", std::nullopt},
        BoundaryCase{"NoSemicolon", "multipart/byteranges boundary=a", std::nullopt},
        BoundaryCase{"JunkAfterValue", "multipart/byteranges; boundary=\"a\"b", std::nullopt},
        BoundaryCase{"OtherMultipart", "multipart/mixed; boundary=a", std::nullopt},
        BoundaryCase{"SubtypePrefix", "multipart/byterangesx; boundary=a", std::nullopt},
        BoundaryCase{"NoSubtype", "multipart; boundary=a", std::nullopt},
        BoundaryCase{"SingleRangeType", "application/octet-stream", std::nullopt}));

// ---- The multipart reader

// What a reader made of a body: the parts' contents, and its failure text if any.
struct Outcome {
    // A part's content put together again from however many pieces the sink was given.
    struct Part {
        ContentRange range;
        std::string bytes;
    };
    // In order of arrival, which is the order in the body and need not be ascending by offset.
    std::vector<Part> parts;
    // The first failure that feed or finish returned; none when the whole body was read well.
    std::optional<std::string> failure;
};

// Feeds `body` cut at `cuts` (ascending), then finishes. Checks on the way what must hold for
// every body: pieces arrive in file order within a part, never empty, and nothing reaches the
// sink after a failure, which every later call repeats.
Outcome read_body(const std::string& boundary, std::string_view body,
                  const std::vector<std::size_t>& cuts) {
    Outcome out;
    // Set once feed has returned a failure, and read by the sink, which has no other way to know
    // that it should not be called any more.
    bool stopped = false;
    // The sink holds `out` and `stopped` by reference, so they are declared before the reader and
    // outlive it. `offset` counts from the start of the file, not of the part or the body.
    const auto sink = [&](const ContentRange& range, std::uint64_t offset,
                          std::string_view bytes) -> std::optional<std::string> {
        EXPECT_FALSE(stopped) << "the sink was called after a failure";
        EXPECT_FALSE(bytes.empty());
        // Both ends count: range 7-9 holds 3 bytes.
        const auto length = range.last - range.first + 1;
        // The sink is not told where a part begins, so it is worked out here. A changed range
        // shows a new part, but two parts in a row may have the same range; then the earlier one
        // being full is what tells them apart. With 1-2 sent twice, the piece after "12" opens a
        // second part.
        if (out.parts.empty() || out.parts.back().range != range ||
            out.parts.back().bytes.size() == length) {
            out.parts.push_back({range, ""});
        }
        auto& part = out.parts.back();
        // The next piece must start just where the bytes gathered so far end: for 7-9 fed byte by
        // byte, the offsets are 7, 8 and 9. A gap, a repeat or an offset counted from the part's
        // start fails here.
        EXPECT_EQ(offset, range.first + part.bytes.size());
        part.bytes += bytes;
        EXPECT_LE(part.bytes.size(), length);
        return std::nullopt;
    };
    MultipartReader reader(boundary, sink);
    std::size_t at = 0;
    // One round more than there are cuts, the last one feeding what remains up to the body's end.
    // Ten bytes with a cut at 3 go in as bytes 0 to 2 and 3 to 9; with no cuts, the body goes in
    // whole. A cut at 0 or at the end makes an empty piece, which the reader must take as well.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : body.size();
        auto failure = reader.feed(body.substr(at, end - at));
        at = end;
        // The remaining pieces are still fed after a failure, to see that the reader neither
        // recovers nor changes its text.
        if (out.failure) {
            EXPECT_EQ(failure, out.failure) << "a failure must stay";
        } else if (failure) {
            out.failure = failure;
            stopped = true;
        }
    }
    // Only finish can tell that a body ended too early, as up to then more bytes might have come.
    // Its failure becomes the outcome unless feed already gave one.
    auto failure = reader.finish();
    if (out.failure) {
        EXPECT_EQ(failure, out.failure) << "a failure must stay";
        // Even after finish, a failed reader must answer further bytes with the same failure.
        EXPECT_EQ(reader.feed("more"), out.failure);
    } else {
        out.failure = failure;
    }
    return out;
}

// For failure messages: gives each part's size instead of its content, which may be long or
// binary.
std::string describe(const Outcome& o) {
    std::ostringstream text;
    for (const auto& part : o.parts) {
        text << ::testing::PrintToString(part.range) << " (" << part.bytes.size() << " bytes) ";
    }
    text << (o.failure ? "failure: " + *o.failure : "ok");
    return text.str();
}

// Compares the failure texts as well as the parts. The part counts are compared first, so that the
// loop can index both lists by the same number.
bool same(const Outcome& a, const Outcome& b) {
    if (a.failure != b.failure || a.parts.size() != b.parts.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.parts.size(); ++i) {
        if (a.parts[i].range != b.parts[i].range || a.parts[i].bytes != b.parts[i].bytes) {
            return false;
        }
    }
    return true;
}

// The body fed whole, byte by byte, and in two pieces at every point: each must give the same
// outcome, which is returned.
Outcome read_at_every_split(const std::string& boundary, const std::string& body) {
    // The uncut reading is the measure for the others. That it is right in itself is left to the
    // caller, who checks the outcome returned.
    const Outcome whole = read_body(boundary, body, {});
    std::vector<std::size_t> every;
    // Starts at 1 and stops before the size, so that no piece is empty: four bytes get the cuts 1,
    // 2 and 3. An empty body gets no cuts.
    for (std::size_t i = 1; i < body.size(); ++i) {
        every.push_back(i);
    }
    const Outcome bytewise = read_body(boundary, body, every);
    EXPECT_TRUE(same(bytewise, whole))
        << describe(bytewise) << " byte by byte, whole " << describe(whole);
    // Both ends are included, so an empty piece is also tried before the first byte and after the
    // last. The body is read once for each cut, so the cost grows with the square of its size;
    // bodies given to this function should stay at some thousands of bytes.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        const Outcome split = read_body(boundary, body, {cut});
        if (!same(split, whole)) {
            ADD_FAILURE() << describe(split) << " cut at " << cut << ", whole " << describe(whole);
            // One differing cut is enough to look into; going on could repeat the message for
            // thousands of others.
            break;
        }
    }
    return whole;
}

// The file's bytes for each range, as the reader must give them.
void expect_ranges(const Outcome& got, const std::vector<ByteRange>& ranges,
                   const std::string& file) {
    // The ASSERT macros return from the function they stand in, which must therefore return void.
    // They end this check, not the test that called it.
    ASSERT_FALSE(got.failure) << *got.failure;
    // Must hold before the loop, which indexes the parts by the ranges' numbers. It also means
    // that parts may be neither merged nor reordered.
    ASSERT_EQ(got.parts.size(), ranges.size()) << describe(got);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto& r = ranges[i];
        // The total in the part must be the file's real size. The parentheses keep the commas in
        // the braces from splitting the macro's arguments.
        EXPECT_EQ(got.parts[i].range, (ContentRange{r.first, r.last, file.size()}));
        // A plain comparison in EXPECT_TRUE, since EXPECT_EQ would print both strings, here
        // possibly random bytes, on a mismatch.
        EXPECT_TRUE(got.parts[i].bytes == file.substr(r.first, r.last - r.first + 1))
            << "part " << i << " differs from the file";
    }
}

// Bodies from Debian's nginx, fetched by curl: the reader must give back exactly the file's
// bytes of every range asked for.
TEST(MultipartReader, ReadsNginxBodiesAtEverySplit) {
    // Declared before the server, and so destroyed after it: locals go in reverse order.
    TempDir scratch;
    const auto root = scratch.path() / "root";
    std::filesystem::create_directories(root);
    const std::string file = testing::random_bytes(5000, 23);
    testing::write_all(root / "tool", file);
    testing::Nginx nginx({root.string(), 0});
    ASSERT_TRUE(nginx.ok()) << nginx.error();

    // Each request has at least two ranges, because a single one is answered without a multipart
    // body. The ranges stay apart, since a server may merge those that overlap or lie close
    // together. The second list is out of order and the third has parts of one byte; 4999 is the
    // last offset of the 5000-byte file.
    const std::vector<std::vector<ByteRange>> asked = {
        {{0, 9}, {100, 199}},
        {{4990, 4999}, {0, 0}, {1000, 1499}},
        {{1, 1}, {3, 3}, {5, 5}, {7, 7}, {9, 9}, {4998, 4999}},
    };
    for (const auto& ranges : asked) {
        const std::string range = http::range_header_value(ranges);
        SCOPED_TRACE(range);
        const auto head_file = scratch.path() / "head";
        const auto body_file = scratch.path() / "body";
        // "-q" has to come first for curl to skip the user's own configuration file. "--http1.1"
        // fixes the form of the status line checked below. Head and body go to separate files, so
        // that the body is kept byte for byte.
        const auto run = testing::run_tool(
            {"curl", "-q", "-s", "-S", "--http1.1", "--cacert", TEST_PKI_DIR "/ca.pem", "-H",
             "Range: " + range, "-D", head_file.string(), "-o", body_file.string(),
             nginx.base_url() + "tool"},
            {"PATH=/usr/bin:/bin"});
        ASSERT_TRUE(run) << run.error();

        const auto head = testing::read_lines(head_file);
        ASSERT_FALSE(head.empty());
        // These 13 characters run up to the space after the code. A 200 here would mean that the
        // server ignored the Range field and sent the whole file.
        EXPECT_EQ(head[0].substr(0, 13), "HTTP/1.1 206 ");
        std::vector<http::HeaderField> fields;
        // Starts at 1, past the status line, which is not a header field.
        for (std::size_t i = 1; i < head.size(); ++i) {
            std::string line = head[i];
            // HTTP ends its lines in CRLF; a CR left at the end would otherwise become part of the
            // field's value.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // Lines that are not fields, such as the empty one that ends the head, are passed
            // over.
            if (auto field = http::parse_header_line(line)) {
                fields.push_back(*field);
            }
        }
        const auto* type = http::first_header(fields, "Content-Type");
        ASSERT_NE(type, nullptr);
        // The server picks the boundary for its response, so it has to be read from there and
        // cannot be written into the test.
        const auto boundary = http::byteranges_boundary(type->value);
        ASSERT_TRUE(boundary) << type->value;

        const std::string body = testing::read_all(body_file);
        expect_ranges(read_at_every_split(*boundary, body), ranges, file);
    }
}

// ---- Hostile and unusual bodies

const std::string kBoundary = "sep";

// Builds one part. The CRLF in front belongs to the delimiter and not to the content before it, so
// parts can be joined with nothing between them. Text in `fields` must bring its own CRLF after
// each line. The content is not measured against the range, which lets the malformed cases make
// the two disagree.
std::string part(const std::string& content_range, const std::string& content,
                 const std::string& fields = "Content-Type: application/octet-stream\r\n") {
    return "\r\n--" + kBoundary + "\r\n" + fields + "Content-Range: " + content_range + "\r\n\r\n" +
           content;
}

// Ends a body. Like a part, it brings the CRLF that must follow the content before it.
const std::string kClose = "\r\n--" + kBoundary + "--\r\n";
// What the reader reports at finish when it has not seen the closing delimiter, wherever in the
// body the bytes stopped.
const std::string kCut = "Bad Range: the multipart body is cut short";

// A body built around `kBoundary` and what reading it must give: either a failure text or the
// listed ranges of `file`.
struct BodyCase {
    const char* label;
    std::string body;
    // None marks the body as well-formed; when set, `ranges` and `file` are not looked at.
    std::optional<std::string> failure;
    // When well-formed: the ranges of this file.
    std::vector<ByteRange> ranges = {};
    // Ten bytes, which is why most cases write "/10" as the total. Each byte is its own offset as
    // a digit, so the content for 7-9 is "789".
    std::string file = "0123456789";
};

void PrintTo(const BodyCase& c, std::ostream* out) {
    *out << c.label;
}

class MultipartBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(MultipartBodies, GiveTheRangesOrTheFailureAtEverySplit) {
    const auto& c = GetParam();
    const Outcome got = read_at_every_split(kBoundary, c.body);
    // A failing case is judged by its text alone. Parts passed on before the failure are not
    // compared with the file, though every split must still have given the same ones.
    if (c.failure) {
        EXPECT_EQ(got.failure, c.failure);
    } else {
        expect_ranges(got, c.ranges, c.file);
    }
}

// A header section of exactly `size` bytes from after the boundary to the empty line, both
// included, for the range 0-0 of ten bytes.
std::string part_with_head_of(std::size_t size) {
    // Lead and tail take 5 and 33 bytes, so a size of 8192 leaves 8154 for the filler. A size
    // below 38 must not be asked for: the unsigned subtraction would wrap round to a huge length.
    const std::string lead = "\r\nX: ";
    const std::string tail = "\r\nContent-Range: bytes 0-0/10\r\n\r\n";
    return "\r\n--" + kBoundary + lead + std::string(size - lead.size() - tail.size(), 'x') + tail;
}

// The range's length decides where content ends, not a search for the delimiter: the ten bytes
// "\r\n--sep--\r" are content of 0-9 although they look like a closing line. Before the first
// part, only a delimiter at the start of a line counts, so "x--sep" is preamble. After the closing
// dashes nothing is read, not even another delimiter. A body without parts is no failure to the
// reader.
INSTANTIATE_TEST_SUITE_P(
    WellFormed, MultipartBodies,
    ::testing::Values(
        BodyCase{"TwoParts",
                 part("bytes 0-2/10", "012") + part("bytes 7-9/10", "789") + kClose,
                 std::nullopt,
                 {{0, 2}, {7, 9}}},
        BodyCase{"BoundaryAtTheVeryStart",
                 "--" + kBoundary + "\r\nContent-Range: bytes 4-4/10\r\n\r\n4" + kClose,
                 std::nullopt,
                 {{4, 4}}},
        BodyCase{"PreambleWithLookAlikes",
                 "--se\r\n -- sep\r\nx--sep\r\n\r\n-" + part("bytes 1-1/10", "1") + kClose,
                 std::nullopt,
                 {{1, 1}}},
        BodyCase{"ContentHoldsTheDelimiter",
                 part("bytes 0-9/10", "\r\n--sep--\r") + kClose,
                 std::nullopt,
                 {{0, 9}},
                 "\r\n--sep--\r"},
        BodyCase{"PaddingAfterBoundaries",
                 "--sep \t\r\nContent-Range: bytes 0-0/10\r\n\r\n0\r\n--sep\t\r\n"
                 "Content-Range: bytes 9-9/10\r\n\r\n9" +
                     kClose,
                 std::nullopt,
                 {{0, 0}, {9, 9}}},
        BodyCase{"OtherFieldsAndAnyCase",
                 part("bytes 2-3/10", "23", "X-Note: a; b\r\nContent-Type: text/plain\r\n") +
                     "\r\n--sep\r\ncontent-RANGE:bytes 5-5/10 \r\n\r\n5" + kClose,
                 std::nullopt,
                 {{2, 3}, {5, 5}}},
        BodyCase{"SameRangeTwiceAndOverlapping",
                 part("bytes 1-2/10", "12") + part("bytes 1-2/10", "12") +
                     part("bytes 0-3/10", "0123") + kClose,
                 std::nullopt,
                 {{1, 2}, {1, 2}, {0, 3}}},
        BodyCase{"EpilogueIgnored",
                 part("bytes 0-0/10", "0") + "\r\n--sep--junk\r\n--sep\r\nno header\r\n",
                 std::nullopt,
                 {{0, 0}}},
        BodyCase{"NoPartsAtAll", "--sep--", std::nullopt, {}},
        BodyCase{"HeaderSectionOfExactly8KiB",
                 part_with_head_of(8192) + "0" + kClose,
                 std::nullopt,
                 {{0, 0}}}));

// Content of the wrong length shows only in what follows it. For 0-3 with the content "01", the
// reader takes "01" and the delimiter's CRLF as the four bytes, then meets "--sep--" without a
// line break before it. For 0-1 with "012", the "2" stands where the CRLF should. The endless
// header line is refused for its length although its end has not come, so an unfinished line
// cannot be gathered without limit.
INSTANTIATE_TEST_SUITE_P(
    Malformed, MultipartBodies,
    ::testing::Values(
        BodyCase{"Empty", "", kCut},
        BodyCase{"NoBoundaryAnywhere", "bytes 0-9/10 0123456789", kCut},
        BodyCase{"OtherBoundary",
                 "\r\n--other\r\nContent-Range: bytes 0-0/10\r\n\r\n0\r\n--other--\r\n", kCut},
        BodyCase{"CutInContent", part("bytes 0-9/10", "01234"), kCut},
        BodyCase{"CutInHeaderSection", "\r\n--sep\r\nContent-Range: by", kCut},
        BodyCase{"CutInsideDelimiter", part("bytes 0-1/10", "01") + "\r\n--se", kCut},
        BodyCase{"CutBeforeClosingDashes", part("bytes 0-1/10", "01") + "\r\n--sep", kCut},
        BodyCase{"ClosingDelimiterMissing", part("bytes 0-1/10", "01") + "\r\n", kCut},
        BodyCase{"MissingContentRange",
                 "\r\n--sep\r\nContent-Type: application/octet-stream\r\n\r\n01" + kClose,
                 "Bad Range: a part without Content-Range"},
        BodyCase{"NoHeaderFieldsAtAll", "\r\n--sep\r\n\r\n01" + kClose,
                 "Bad Range: a part without Content-Range"},
        BodyCase{"ContentRangeWithoutTotal", part("bytes 0-1/*", "01") + kClose,
                 "Bad Range: invalid Content-Range in a part"},
        BodyCase{"ContentRangePastTheTotal", part("bytes 0-10/10", "01234567890") + kClose,
                 "Bad Range: invalid Content-Range in a part"},
        BodyCase{"TwoContentRanges",
                 part("bytes 0-1/10", "01", "Content-Range: bytes 0-3/10\r\n") + kClose,
                 "Bad Range: a part with two Content-Range fields"},
        BodyCase{"TotalsDiffer", part("bytes 0-1/10", "01") + part("bytes 2-3/11", "23") + kClose,
                 "Bad Range: parts of different file sizes"},
        BodyCase{"HeaderSectionOver8KiB", part_with_head_of(8193) + "0" + kClose,
                 "Bad Range: a part's header section is longer than 8192 bytes"},
        BodyCase{"EndlessHeaderLine", "--sep\r\nX: " + std::string(9000, 'x'),
                 "Bad Range: a part's header section is longer than 8192 bytes"},
        BodyCase{"ContentLongerThanItsRange", part("bytes 0-1/10", "012") + kClose,
                 "Bad Range: no boundary after a part's content"},
        BodyCase{"ContentShorterThanItsRange", part("bytes 0-3/10", "01") + kClose,
                 "Bad Range: no boundary after a part's content"},
        BodyCase{"DelimiterWithoutLineBreak", part("bytes 0-1/10", "01") + "--sep--\r\n",
                 "Bad Range: no boundary after a part's content"},
        BodyCase{"BareLfBeforeDelimiter", part("bytes 0-1/10", "01") + "\n--sep--\r\n",
                 "Bad Range: no boundary after a part's content"},
        BodyCase{"GarbageAfterBoundary", "--sepx\r\nContent-Range: bytes 0-1/10\r\n\r\n01" + kClose,
                 "Bad Range: garbage after a boundary"},
        BodyCase{"SingleDashAfterBoundary", part("bytes 0-1/10", "01") + "\r\n--sep-\r\n",
                 "Bad Range: garbage after a boundary"},
        BodyCase{"LfOnlyLines", "--sep\nContent-Range: bytes 0-1/10\n\n01\n--sep--\n",
                 "Bad Range: a part's header line does not end in CRLF"},
        BodyCase{"LfOnlyFieldLine", "--sep\r\nContent-Range: bytes 0-1/10\n\r\n01" + kClose,
                 "Bad Range: a part's header line does not end in CRLF"},
        BodyCase{"BareCrInField", "--sep\r\nContent-Range: bytes 0-1/10\r\rX: y\r\n\r\n01" + kClose,
                 "Bad Range: a part's header line does not end in CRLF"},
        BodyCase{"FoldedField", "--sep\r\nContent-Range: bytes 0-1/10\r\n more\r\n\r\n01" + kClose,
                 "Bad Range: malformed header line in a part"},
        BodyCase{"FieldWithoutColon", part("bytes 0-1/10", "01", "Content-Type\r\n") + kClose,
                 "Bad Range: malformed header line in a part"}));

// The sink's failure ends the reading: returned as it is, then and from then on, and the sink
// is not called again.
TEST(MultipartReader, StopsAtTheSinksFailure) {
    int calls = 0;
    MultipartReader reader(
        kBoundary,
        [&](const ContentRange&, std::uint64_t, std::string_view) -> std::optional<std::string> {
            // Succeeds on the first call and fails on the second. Each feed below carries one
            // part's content in one piece, so the second feed is the one that fails.
            return ++calls == 2 ? std::optional<std::string>("disk full") : std::nullopt;
        });
    EXPECT_EQ(reader.feed(part("bytes 0-1/10", "01")), std::nullopt);
    EXPECT_EQ(reader.feed(part("bytes 2-3/10", "23")), "disk full");
    // A well-formed part and a proper close change nothing: the reader returns the old failure
    // without looking for a way to go on.
    EXPECT_EQ(reader.feed(part("bytes 4-5/10", "45") + kClose), "disk full");
    EXPECT_EQ(reader.finish(), "disk full");
    // The third part never reached the sink, and neither did finish call it.
    EXPECT_EQ(calls, 2);
}

// Content goes on as it comes, however long the range: nothing of it is held back.
TEST(MultipartReader, PassesContentThroughUnheld) {
    // 1 MiB, fed twice to fill the 2 MiB range 0-2097151.
    const std::string content = testing::random_bytes(1 << 20, 7);
    std::vector<std::size_t> sizes;
    MultipartReader reader(kBoundary,
                           [&](const ContentRange&, std::uint64_t,
                               std::string_view bytes) -> std::optional<std::string> {
                               sizes.push_back(bytes.size());
                               return std::nullopt;
                           });
    // The total only has to be larger than the last offset; the reader never sees the rest of such
    // a file.
    const std::string head = "--sep\r\nContent-Range: bytes 0-2097151/3000000\r\n\r\n";
    // Header section and content come in one piece; the sink must get the content without the
    // header, and still undivided.
    EXPECT_EQ(reader.feed(head + content), std::nullopt);
    EXPECT_EQ(reader.feed(content), std::nullopt);
    EXPECT_EQ(reader.feed(kClose), std::nullopt);
    EXPECT_EQ(reader.finish(), std::nullopt);
    // One call for each feed of content, each with all of its bytes. A reader that kept back a
    // tail, say to look for a delimiter in it, would give other sizes or more calls; the closing
    // delimiter adds none.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{content.size(), content.size()}));
}

}  // namespace
}  // namespace installer
