// What a screen reader may ask of a label and of the boxes on the window: any text (also invalid
// UTF-8), any offsets, boundary types, granularities, coordinate types and points. Each answer is
// compared with a reference that decodes the text to a list of characters first and then only
// indexes it, and the boxes with exact integer arithmetic.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/a11y/geometry.hpp"
#include "app/a11y/text_units.hpp"
#include "fuzz_check.hpp"

namespace {

namespace a11y = installer::a11y;

// --- The reference text: a list of characters, each its bytes and its code point ---

struct Character {
    // Bytes as they stand in the text, broken sequences included, so that joining all characters
    // gives the text back unchanged.
    std::string bytes;
    // 0xFFFD when the bytes are not one well-formed UTF-8 character; the bytes themselves are
    // kept.
    std::int32_t code = 0;
    bool space = false;  // a space, tab or line feed
};

// Writes one to four bytes by the size of the code. It rejects nothing itself: code_of() rules out
// surrogates and codes above 0x10FFFF before it calls this, and compares the result with the
// original bytes to find overlong forms.
std::string encode(std::uint32_t code) {
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// A character's code point: well-formed UTF-8 is what encodes back to the same bytes.
std::int32_t code_of(const std::string& bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    int ones = 0;
    // The number of leading one bits in the first byte is the length of the sequence: 0xE2 is 1110
    // 0010 and so announces three bytes. ASCII has none and is one byte long.
    while (ones < 8 && (lead & (0x80 >> ones)) != 0) {
        ++ones;
    }
    const std::size_t length = ones == 0 ? 1 : static_cast<std::size_t>(ones);
    // One leading 1 is a continuation byte without a lead, which can only open the text, because
    // characters() appends later ones to the character before. The size test catches both missing
    // and surplus continuation bytes.
    if (ones == 1 || ones > 4 || bytes.size() != length) {
        return 0xFFFD;
    }
    // The mask drops the length bits and the zero after them. For E2 82 AC it is 0x0F, which
    // leaves 2; the loop then makes 2 * 64 + 2 = 130 and 130 * 64 + 44 = 8364, which is 0x20AC.
    std::uint32_t code = ones == 0 ? lead : (lead & (0xFFU >> (ones + 1)));
    for (std::size_t i = 1; i < length; ++i) {
        code = code * 64 + (static_cast<unsigned char>(bytes[i]) & 0x3FU);
    }
    // The range tests come first, so encode() sees only codes it can write. Encoding back exposes
    // overlong forms: C0 AF decodes to 0x2F, which encodes to the single byte 2F.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || encode(code) != bytes) {
        return 0xFFFD;
    }
    return static_cast<std::int32_t>(code);
}

// Splits before each byte that is not a continuation byte. Surplus continuation bytes stay with
// the character before them, so "a" followed by 0x80 is one character with the code 0xFFFD, not
// two.
std::vector<Character> characters(std::string_view text) {
    std::vector<Character> list;
    for (const char c : text) {
        const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        if (list.empty() || !continuation) {
            list.push_back({});
        }
        list.back().bytes += c;
    }
    for (Character& c : list) {
        // Codes are worked out only after the split, when each character has all its bytes.
        c.code = code_of(c.bytes);
        c.space = c.code == ' ' || c.code == '\t' || c.code == '\n';
    }
    return list;
}

// The range is half-open and must lie inside the list; from >= to gives an empty string.
std::string join(const std::vector<Character>& list, std::int64_t from, std::int64_t to) {
    std::string out;
    for (std::int64_t i = from; i < to; ++i) {
        out += list[static_cast<std::size_t>(i)].bytes;
    }
    return out;
}

bool space(const std::vector<Character>& list, std::int64_t i) {
    return list[static_cast<std::size_t>(i)].space;
}

// The index must be inside the list. In "ab  cd" words start at 0 and 4; a second space in a row
// starts nothing.
bool starts_word(const std::vector<Character>& list, std::int64_t i) {
    return !space(list, i) && (i == 0 || space(list, i - 1));
}

// The unit around character `offset` (inside the text), as [start, end).
std::pair<std::int64_t, std::int64_t> unit_around(const std::vector<Character>& list,
                                                  std::int64_t offset, a11y::TextUnit unit) {
    const auto n = static_cast<std::int64_t>(list.size());
    if (unit == a11y::TextUnit::Character) {
        return {offset, offset + 1};
    }
    if (unit == a11y::TextUnit::Line) {
        return {0, n};
    }
    // These defaults hold when no word starts on that side. Spaces before the first word thus form
    // a unit of their own: in " ab" offset 0 gives [0, 1). Spaces after a word belong to it: in
    // "ab  cd" offset 2 gives [0, 4).
    std::int64_t start = 0;
    std::int64_t end = n;
    for (std::int64_t i = 0; i <= offset; ++i) {
        if (starts_word(list, i)) {
            start = i;
        }
    }
    // Runs downwards so that the last assignment is the word start nearest after the offset.
    for (std::int64_t i = n - 1; i > offset; --i) {
        if (starts_word(list, i)) {
            end = i;
        }
    }
    return {start, end};
}

// Finds the unit at the offset, then steps to its neighbour if asked. An offset equal to the
// length is valid and stands for an empty unit at the end; anything further out, or no unit, gives
// the default segment.
a11y::Segment reference_segment(const std::vector<Character>& list, std::int64_t offset,
                                std::optional<a11y::TextUnit> unit, a11y::Side side) {
    const auto n = static_cast<std::int64_t>(list.size());
    if (!unit || offset < 0 || offset > n) {
        return {};
    }
    std::pair<std::int64_t, std::int64_t> at =
        offset < n ? unit_around(list, offset, *unit) : std::pair<std::int64_t, std::int64_t>{n, n};
    // The unit before is the one around the last character in front of the current start. In "ab
    // cd" with words, offset 4 is in [4, 6), and Before looks around 3 and gives [0, 4). From the
    // end of the text, Before gives the last unit.
    if (side == a11y::Side::Before) {
        at = at.first > 0 ? unit_around(list, at.first - 1, *unit)
                          : std::pair<std::int64_t, std::int64_t>{0, 0};
    } else if (side == a11y::Side::After) {
        // After the last unit comes an empty segment at the end of the text, not the last unit
        // again.
        at = at.second < n ? unit_around(list, at.second, *unit)
                           : std::pair<std::int64_t, std::int64_t>{n, n};
    }
    return {join(list, at.first, at.second), static_cast<std::int32_t>(at.first),
            static_cast<std::int32_t>(at.second)};
}

// Checks all text queries for one offset. `other` serves as the end for substring(), and `kind` is
// tried both as a boundary type and as a granularity, so values outside either range are tested as
// well.
void check_text(std::string_view text, const std::vector<Character>& list, std::int32_t offset,
                std::int32_t other, std::uint32_t kind) {
    const auto n = static_cast<std::int64_t>(list.size());
    const bool inside = offset >= 0 && offset < n;
    FUZZ_CHECK(a11y::character_at(text, offset) ==
               (inside ? list[static_cast<std::size_t>(offset)].code : 0));

    // GetText: an end below 0 or past the text is its end, a start below 0 its beginning.
    const std::int64_t to = other < 0 || other > n ? n : other;
    const std::int64_t from = std::clamp<std::int64_t>(offset, 0, n);
    // A start at or past the end gives an empty string; the two are not swapped. With five
    // characters, (4, 2) gives nothing, while (4, -1) gives the last one.
    FUZZ_CHECK(a11y::substring(text, offset, other) == (from < to ? join(list, from, to) : ""));

    const std::optional<a11y::TextUnit> by_boundary = a11y::unit_of_boundary(kind);
    const std::optional<a11y::TextUnit> by_granularity = a11y::unit_of_granularity(kind);
    // The two numberings differ: boundary types use 1 and 2 for words and 3 to 6 for lines,
    // granularities use 1 for words and 2 to 4 for lines.
    FUZZ_CHECK(by_boundary.has_value() == (kind <= 6));
    FUZZ_CHECK(by_granularity.has_value() == (kind <= 4));
    if (by_boundary) {
        FUZZ_CHECK(*by_boundary == (kind == 0   ? a11y::TextUnit::Character
                                    : kind <= 2 ? a11y::TextUnit::Word
                                                : a11y::TextUnit::Line));
    }
    if (by_granularity) {
        FUZZ_CHECK(*by_granularity == (kind == 0   ? a11y::TextUnit::Character
                                       : kind == 1 ? a11y::TextUnit::Word
                                                   : a11y::TextUnit::Line));
    }
    // A kind with no unit is passed on too, as an empty optional, and must give the default
    // segment.
    for (const auto unit : {by_boundary, by_granularity}) {
        for (const auto side : {a11y::Side::Before, a11y::Side::At, a11y::Side::After}) {
            const a11y::Segment got = a11y::segment(text, offset, unit, side);
            FUZZ_CHECK(got == reference_segment(list, offset, unit, side));
            // A word runs from one word's start to the next's.
            if (unit == a11y::TextUnit::Word && got.start < got.end) {
                // Position 0 is excepted because the text may begin with spaces, which no word
                // start opens.
                FUZZ_CHECK(got.start == 0 || starts_word(list, got.start));
                FUZZ_CHECK(got.end == n || starts_word(list, got.end));
                for (std::int64_t i = got.start + 1; i < got.end; ++i) {
                    FUZZ_CHECK(!starts_word(list, i));
                }
            }
            // At the end of the text the segment is empty and holds no character, hence the test
            // for `inside`.
            if (side == a11y::Side::At && inside && unit) {
                FUZZ_CHECK(got.start <= offset && offset < got.end);
            }
        }
    }
}

// --- Boxes: exact integer references ---

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// A quarter-pixel coordinate (exact as a float below 2^24 quarters) to the nearest pixel, half
// away from zero as lround does.
std::int64_t rounded_quarters(std::int64_t q) {
    // Integer division cuts towards zero, so negative values are rounded by magnitude: 6 quarters
    // (1.5) give 2, -6 give -2, and -5 (-1.25) give -1.
    return q >= 0 ? (q + 2) / 4 : -((-q + 2) / 4);
}

// Takes all 28 numbers; several are used for more than one check. `count` may be zero, negative or
// far larger than the text.
void check_boxes(const std::int32_t* numbers, std::uint32_t coords, std::int32_t count) {
    // Quarter pixels within +-2^22 quarters: what a window can hold, exact in a float.
    const auto quarters = [&](int i) { return static_cast<std::int64_t>(numbers[i] % (1 << 22)); };
    const auto as_float = [](std::int64_t q) { return static_cast<float>(q) / 4.0F; };
    const installer::Bounds bounds{as_float(quarters(0)), as_float(quarters(1)),
                                   as_float(quarters(2)), as_float(quarters(3))};
    const installer::Bounds window{as_float(quarters(4)), as_float(quarters(5)), 640.0F, 480.0F};
    const installer::Bounds parent{as_float(quarters(6)), as_float(quarters(7)), 1.0F, 1.0F};
    for (const bool has_parent : {false, true}) {
        const auto box =
            a11y::box_in(bounds, window, has_parent ? std::optional(parent) : std::nullopt, coords);
        FUZZ_CHECK(box.has_value() == (coords <= 2));
        if (!box) {
            continue;
        }
        // The offsets are added in whole quarters before rounding, since rounding each part first
        // could be a pixel off. A sum stays below 2^23 quarters and is therefore exact in a float
        // too.
        std::int64_t qx = quarters(0);
        std::int64_t qy = quarters(1);
        if (coords == a11y::kScreen) {
            qx += quarters(4);
            // Without a parent, parent coordinates keep the values relative to the window.
            qy += quarters(5);
        } else if (coords == a11y::kParent && has_parent) {
            qx -= quarters(6);
            qy -= quarters(7);
        }
        FUZZ_CHECK(box->x == rounded_quarters(qx) && box->y == rounded_quarters(qy));
        // Width and height are rounded on their own, not as the distance between rounded edges, so
        // they are the same for each coordinate type.
        FUZZ_CHECK(box->width == rounded_quarters(quarters(2)) &&
                   box->height == rounded_quarters(quarters(3)));
    }
    // Boxes that cannot come from a frame (NaN, infinities, beyond 32 bits) still give one.
    const installer::Bounds wild{std::bit_cast<float>(numbers[0]), std::bit_cast<float>(numbers[1]),
                                 std::bit_cast<float>(numbers[2]),
                                 std::bit_cast<float>(numbers[3])};
    const auto wild_box = a11y::box_in(wild, wild, wild, coords);
    // Only the presence of an answer is compared here, as these values have no exact integer
    // reference.
    FUZZ_CHECK(wild_box.has_value() == (coords <= 2));

    const a11y::Box whole{numbers[8], numbers[9], numbers[10], numbers[11]};
    const a11y::Point point{numbers[12], numbers[13]};
    const bool inside = point.x >= whole.x && point.x - whole.x < whole.width &&
                        point.y >= whole.y && point.y - whole.y < whole.height;
    FUZZ_CHECK(a11y::contains(whole, point) == inside);

    // The same point relative to a parent and to the window lands in the same box.
    const a11y::Box in_parent{numbers[14], numbers[15], whole.width, whole.height};
    FUZZ_CHECK(a11y::contains(in_parent, point) ==
               a11y::contains(whole, a11y::parent_to_window(point, in_parent, whole)));

    // Characters' boxes: [at(i), at(i + 1)) of the label's width, exactly.
    const auto at = [&](std::int64_t i) {
        // Multiplying before dividing in 64 bits leaves no gaps between characters: width 10 and
        // three characters give the edges 0, 3, 6 and 10. The count must not be 0, so each use
        // comes after a test that it is positive.
        return static_cast<std::int64_t>(whole.x) +
               static_cast<std::int64_t>(whole.width) * i / count;
    };
    const std::int32_t start = numbers[16];
    const std::int32_t end = numbers[17];
    const a11y::Box range = a11y::character_box(whole, count, start, end);
    // start == end is allowed and gives a box of zero width at that edge.
    if (count <= 0 || start < 0 || start > end || end > count) {
        FUZZ_CHECK(range == a11y::Box{});
    } else {
        FUZZ_CHECK(range.x == clamp32(at(start)) && range.y == whole.y &&
                   range.width == clamp32(at(end) - at(start)) && range.height == whole.height);
    }
    // The offset at a point is the character whose box holds it.
    std::int32_t expected = -1;
    if (count > 0 && whole.width > 0 && inside) {
        // Only the first 300 characters are scanned, because the count can run to billions. When
        // there are more characters than pixels, some boxes are empty and never match: width 2 and
        // five characters give the edges 0, 0, 0, 1, 1, 2, so only characters 2 and 4 hold a
        // pixel.
        for (std::int32_t i = 0; i < std::min(count, 300); ++i) {
            if (at(i) <= point.x && point.x < at(i + 1)) {
                expected = i;
            }
        }
        if (count > 300 && expected < 0) {
            // Beyond the scan the function's own answer is taken and proved by its property: the
            // box of that character must hold the point.
            expected = a11y::offset_at_point(whole, count, point);  // past the scanned ones
            FUZZ_CHECK(expected >= 300 && expected < count && at(expected) <= point.x &&
                       point.x < at(expected + 1));
        }
    }
    FUZZ_CHECK(a11y::offset_at_point(whole, count, point) == expected);

    // Hit-testing: eight nested-or-not boxes, node i's children are those that name it.
    struct Shape {
        a11y::Box box;
        int parent;
    };
    std::vector<Shape> shapes;
    for (int i = 0; i < 8; ++i) {
        const std::int32_t v = numbers[18 + i];
        // Six bits each make x, y, width and height, 0 to 63. The top byte modulo i picks a parent
        // with a smaller index, so the boxes form a tree with node 0 as its root and no cycles.
        shapes.push_back({{v & 0x3F, (v >> 6) & 0x3F, (v >> 12) & 0x3F, (v >> 18) & 0x3F},
                          i == 0 ? -1 : ((v >> 24) & 0xFF) % i});
    }
    const a11y::Point probe{numbers[26] & 0x7F, numbers[27] & 0x7F};
    const auto children = [&](int i) {
        std::vector<int> list;
        for (int j = 0; j < 8; ++j) {
            if (shapes[static_cast<std::size_t>(j)].parent == i) {
                list.push_back(j);
            }
        }
        return list;
    };
    const auto box_of = [&](int i) { return shapes[static_cast<std::size_t>(i)].box; };
    int reference = -1;
    // Goes down into the first child, in index order, that holds the probe, and never returns to
    // try a sibling. The root's own box is not tested, and -1 remains if none of its children is
    // hit.
    for (int at_node = 0, deeper = 1; deeper != 0;) {
        deeper = 0;
        for (const int child : children(at_node)) {
            const a11y::Box b = box_of(child);
            if (probe.x >= b.x && probe.x < b.x + b.width && probe.y >= b.y &&
                probe.y < b.y + b.height) {
                reference = at_node = child;
                deeper = 1;
                break;
            }
        }
    }
    FUZZ_CHECK(a11y::deepest_at(0, probe, children, box_of, -1) == reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // 28 numbers first, then the label's text.
    constexpr std::size_t kNumbers = 28;
    // Zeroed first, so that an input shorter than 112 bytes leaves the remaining numbers at 0 and
    // the text empty.
    std::int32_t numbers[kNumbers] = {};
    const std::size_t head = std::min(size, sizeof numbers);
    std::memcpy(numbers, data, head);
    const std::string_view text = installer::fuzz::as_text(data + head, size - head);
    const std::vector<Character> list = characters(text);
    const auto n = static_cast<std::int32_t>(list.size());
    FUZZ_CHECK(a11y::character_count(text) == n);
    // Shows that the split lost and reordered no byte; the other checks build on this list.
    FUZZ_CHECK(join(list, 0, n) == text);

    const auto kind = static_cast<std::uint32_t>(numbers[2]);
    // The offsets the input names, every offset near the text's ends, and a few beyond.
    std::vector<std::int32_t> offsets = {numbers[0], numbers[1], INT32_MIN, INT32_MAX, -2, -1};
    for (std::int32_t i = 0; i <= std::min(n, 12); ++i) {
        offsets.push_back(i);
    }
    for (std::int32_t i = std::max(0, n - 2); i <= n + 1; ++i) {
        offsets.push_back(i);
    }
    for (const std::int32_t offset : offsets) {
        // Only the offset named by the input gets the input's own end; the others run to the end
        // of the text. Odd offsets use the kind modulo 8, so that valid kinds turn up often, and
        // even ones the raw number.
        check_text(text, list, offset, offset == numbers[0] ? numbers[1] : -1,
                   offset % 2 == 0 ? kind : kind % 8);
    }

    // One remainder in five keeps the raw number; the others are reduced to 0 to 3, the three
    // valid coordinate types and one invalid.
    const auto coords = static_cast<std::uint32_t>(numbers[3]) % 5 == 4
                            ? static_cast<std::uint32_t>(numbers[3])
                            : static_cast<std::uint32_t>(numbers[3]) % 4;
    // An even number takes the real character count, an odd one is itself the count, including
    // negative and huge values.
    check_boxes(numbers, coords, numbers[4] % 2 == 0 ? n : numbers[4]);
    return 0;
}
