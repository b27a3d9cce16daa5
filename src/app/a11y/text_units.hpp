#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// What the Text interface of AT-SPI 2 reads out of a label. Nothing here talks to a bus.
namespace installer::a11y {

// Text interface helpers; offsets count characters (code points), as AT-SPI's do.
std::int32_t character_count(std::string_view utf8);
std::string substring(std::string_view utf8, std::int32_t start, std::int32_t end);
std::int32_t character_at(std::string_view utf8, std::int32_t offset);  // 0 when out of range
// The character, word or whole line (for every larger unit: a label is one line) around
// `offset`, as [start, end).
enum class TextUnit { Character, Word, Line };
std::pair<std::int32_t, std::int32_t> text_segment(std::string_view utf8, std::int32_t offset,
                                                   TextUnit unit);

}  // namespace installer::a11y
