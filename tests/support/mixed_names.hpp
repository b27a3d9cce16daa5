#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace installer::testing {

// UTF-8 of one character of the Basic Multilingual Plane.
inline void append_utf8(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// `count` program names in mixed scripts, the same on every call: Latin, Greek, Cyrillic,
// Chinese (from the 3,000 most common-looking ideographs), Japanese kana, Korean, Hebrew, Arabic
// and Devanagari, 3 to 10 letters each.
inline std::vector<std::string> mixed_script_names(std::size_t count) {
    struct Script {
        char32_t first;
        char32_t size;
    };
    constexpr Script kScripts[] = {
        {U'a', 26},     {0x03B1, 25}, {0x0430, 32}, {0x4E00, 3000}, {0x3041, 86},
        {0xAC00, 2000}, {0x05D0, 27}, {0x0627, 26}, {0x0905, 50},
    };
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525U + 1013904223U;
        return seed >> 8;
    };
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Script& script = kScripts[i % std::size(kScripts)];
        std::string name;
        const std::uint32_t letters = 3 + next() % 8;
        for (std::uint32_t j = 0; j < letters; ++j) {
            append_utf8(name, script.first + next() % script.size);
        }
        names.push_back(name + "-" + std::to_string(i));  // names are unique
    }
    return names;
}

}  // namespace installer::testing
