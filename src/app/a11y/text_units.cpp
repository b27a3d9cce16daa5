#include "app/a11y/text_units.hpp"

#include <algorithm>
#include <vector>

namespace installer::a11y {

namespace {

// Byte offsets of each character's start, and one past the end.
std::vector<std::size_t> character_starts(std::string_view utf8) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0U) != 0x80U) {
            starts.push_back(i);
        }
    }
    starts.push_back(utf8.size());
    return starts;
}

bool is_space_at(std::string_view utf8, const std::vector<std::size_t>& starts, std::size_t i) {
    const char c = utf8[starts[i]];
    return c == ' ' || c == '\t' || c == '\n';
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
    start = std::clamp(start, 0, count);
    if (start >= end) {
        return {};
    }
    const std::size_t from = starts[static_cast<std::size_t>(start)];
    return std::string(utf8.substr(from, starts[static_cast<std::size_t>(end)] - from));
}

std::int32_t character_at(std::string_view utf8, std::int32_t offset) {
    const std::string one = substring(utf8, offset, offset + 1);
    if (one.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(one[i]); };
    const std::size_t length = one.size();
    std::uint32_t code = length == 1 ? byte(0) : byte(0) & (0xFFU >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        code = (code << 6U) | (byte(i) & 0x3FU);
    }
    return static_cast<std::int32_t>(code);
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

}  // namespace installer::a11y
