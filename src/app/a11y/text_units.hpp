#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// What the Text interface of AT-SPI 2 reads out of a label. Nothing here talks to a bus. Every
// offset may come from any client: each is checked against the text before it is used.
namespace installer::a11y {

// Offsets count characters, as AT-SPI's do. A character is a byte that does not continue a
// UTF-8 sequence (or the first byte of the text) with the continuation bytes after it.
std::int32_t character_count(std::string_view utf8);

// Characters [start, end): an `end` below 0 or past the text means "to the end", a `start`
// below 0 the first character; empty when nothing is left.
std::string substring(std::string_view utf8, std::int32_t start, std::int32_t end);

// The code point at `offset`: 0 when `offset` is not a character's, U+FFFD for a malformed
// UTF-8 sequence.
std::int32_t character_at(std::string_view utf8, std::int32_t offset);

// The character, word or whole line (for every larger unit: a label is one line) around
// `offset`, as [start, end); {count, count} when `offset` is not a character's.
enum class TextUnit { Character, Word, Line };
std::pair<std::int32_t, std::int32_t> text_segment(std::string_view utf8, std::int32_t offset,
                                                   TextUnit unit);

// AtspiTextBoundaryType (0 char, 1-2 word, 3-6 sentence and line) and AtspiTextGranularity
// (0 char, 1 word, 2-4 sentence, line, paragraph); nothing for a number neither defines.
std::optional<TextUnit> unit_of_boundary(std::uint32_t boundary);
std::optional<TextUnit> unit_of_granularity(std::uint32_t granularity);

// The answer to Get{Text,String}{Before,At,After}Offset: the unit at `offset`, or the one
// before or after it. Empty, at 0..0, when there is none: an offset outside the text (its end
// is inside) or an unknown unit.
struct Segment {
    std::string text;
    std::int32_t start = 0;
    std::int32_t end = 0;
    bool operator==(const Segment&) const = default;
};
enum class Side { Before, At, After };
Segment segment(std::string_view utf8, std::int32_t offset, std::optional<TextUnit> unit,
                Side side);

}  // namespace installer::a11y
