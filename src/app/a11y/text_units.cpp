/*
 * Splits UTF-8 text into characters, words and lines for clients that count in characters.
 * character_starts is the base: it turns a text into a table of byte offsets, and the other
 * functions look character offsets up in it after checking their range. segment combines the rest,
 * finding a unit with text_segment, stepping to a neighbour if asked and cutting the text out with
 * substring. The table is rebuilt on each call, so no state is kept.
 */
#include "app/a11y/text_units.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

namespace installer::a11y {

namespace {

constexpr std::int32_t kReplacement = 0xFFFD;

bool continues(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Byte offsets of each character's start, and one past the end.
std::vector<std::size_t> character_starts(std::string_view utf8) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // The first byte starts a character even if it is a continuation byte, so no byte falls
        // outside the table. "aé" (61 C3 A9) gives 0, 1, 3: two characters and the end. An empty
        // text gives just 0.
        if (i == 0 || !continues(utf8[i])) {
            starts.push_back(i);
        }
    }
    starts.push_back(utf8.size());
    return starts;
}

// One character's bytes as a code point; U+FFFD unless they are exactly one well-formed UTF-8
// sequence (no overlong form, no surrogate, nothing past U+10FFFF).
std::int32_t decode(std::string_view bytes) {
    // `bytes` must not be empty; character_at passes one character, which has at least its first
    // byte.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;
    if (lead < 0x80U) {
        length = 1;
        code = lead;
    } else if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
        code = lead & 0x1FU;
        least = 0x80U;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
        code = lead & 0x0FU;
        least = 0x800U;
    } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
        code = lead & 0x07U;
        least = 0x10000U;
    }
    // Length 0 means the lead byte starts no sequence; a differing size means continuation bytes
    // are missing or left over.
    if (length == 0 || bytes.size() != length) {
        return kReplacement;
    }
    // Each continuation byte adds six bits. For E2 82 AC the lead leaves 2, then 0x82, then
    // 0x20AC, the euro sign. `least` then rejects a code that would have fitted a shorter
    // sequence, such as C0 80.
    for (std::size_t i = 1; i < length; ++i) {
        code = (code << 6U) | (static_cast<unsigned char>(bytes[i]) & 0x3FU);
    }
    if (code < least || code > 0x10FFFFU || (code >= 0xD800U && code <= 0xDFFFU)) {
        return kReplacement;
    }
    return static_cast<std::int32_t>(code);
}

// A space, tab or line feed alone: with continuation bytes after it, the character is malformed.
bool is_space_at(std::string_view utf8, const std::vector<std::size_t>& starts, std::size_t i) {
    const char c = utf8[starts[i]];
    return starts[i + 1] - starts[i] == 1 && (c == ' ' || c == '\t' || c == '\n');
}

}  // namespace

std::int32_t character_count(std::string_view utf8) {
    return static_cast<std::int32_t>(character_starts(utf8).size() - 1);
}

std::string substring(std::string_view utf8, std::int32_t start, std::int32_t end) {
    const auto starts = character_starts(utf8);
    const auto count = static_cast<std::int32_t>(starts.size() - 1);
    if (end < 0 || end > count) {
        end = count;  // -1 means "to the end"
    }
    // Clamping to `count` and not to the last character keeps the lookup within the table, whose
    // last entry is the end of the text.
    start = std::clamp(start, 0, count);
    if (start >= end) {
        return {};
    }
    const std::size_t from = starts[static_cast<std::size_t>(start)];
    return std::string(utf8.substr(from, starts[static_cast<std::size_t>(end)] - from));
}

std::int32_t character_at(std::string_view utf8, std::int32_t offset) {
    const auto starts = character_starts(utf8);
    if (offset < 0 || static_cast<std::size_t>(offset) + 1 >= starts.size()) {
        return 0;
    }
    const std::size_t from = starts[static_cast<std::size_t>(offset)];
    return decode(utf8.substr(from, starts[static_cast<std::size_t>(offset) + 1] - from));
}

std::pair<std::int32_t, std::int32_t> text_segment(std::string_view utf8, std::int32_t offset,
                                                   TextUnit unit) {
    const auto starts = character_starts(utf8);
    const auto count = static_cast<std::int32_t>(starts.size() - 1);
    if (offset < 0 || offset >= count) {
        return {count, count};
    }
    switch (unit) {
        case TextUnit::Character:
            return {offset, offset + 1};
        case TextUnit::Line:
            return {0, count};
        case TextUnit::Word:
            break;
    }
    // A word runs from its first letter to the first letter of the next word.
    const auto word_start = [&](std::int32_t i) {
        const auto at = static_cast<std::size_t>(i);
        return !is_space_at(utf8, starts, at) && (i == 0 || is_space_at(utf8, starts, at - 1));
    };
    // In "ab  cd" an offset of 2, on a space, walks back to 0 and forward to 4, so the word is
    // "ab" with its trailing spaces. Leading spaces form a segment of their own. `end < count` has
    // to be tested first, as word_start reads the character at its index.
    std::int32_t start = offset;
    while (start > 0 && !word_start(start)) {
        --start;
    }
    std::int32_t end = offset + 1;
    while (end < count && !word_start(end)) {
        ++end;
    }
    return {start, end};
}

std::optional<TextUnit> unit_of_boundary(std::uint32_t boundary) {
    if (boundary > 6) {
        return std::nullopt;
    }
    return boundary == 0 ? TextUnit::Character : boundary <= 2 ? TextUnit::Word : TextUnit::Line;
}

// The number 2 is a word as a boundary but a larger unit here, so the two mappings are not
// interchangeable.
std::optional<TextUnit> unit_of_granularity(std::uint32_t granularity) {
    if (granularity > 4) {
        return std::nullopt;
    }
    return granularity == 0   ? TextUnit::Character
           : granularity == 1 ? TextUnit::Word
                              : TextUnit::Line;
}

Segment segment(std::string_view utf8, std::int32_t offset, std::optional<TextUnit> unit,
                Side side) {
    const std::int32_t count = character_count(utf8);
    if (!unit || offset < 0 || offset > count) {
        return {};
    }
    // At the end of the text this is {count, count}, which still lets Before step back: in "ab cd"
    // with words, offset 5 gives 5..5, then the unit around 4, "cd" at 3..5. After the last unit
    // the result is empty at count..count; before the first it is empty at 0..0.
    auto [start, end] = text_segment(utf8, offset, *unit);
    if (side == Side::Before) {
        std::tie(start, end) = start > 0 ? text_segment(utf8, start - 1, *unit)
                                         : std::pair<std::int32_t, std::int32_t>{0, 0};
    } else if (side == Side::After) {
        std::tie(start, end) = text_segment(utf8, end, *unit);
    }
    return {substring(utf8, start, end), start, end};
}

}  // namespace installer::a11y
