#include "app/font_name.hpp"

#include <locale.h>

#include <array>
#include <cstddef>
#include <cstdlib>

namespace installer {

namespace {

constexpr std::size_t kMaxFontNameBytes = 1024;
// Pango's units per point (or pixel), and the largest size it takes.
constexpr double kPangoScale = 1024.0;
constexpr double kMaxSize = 1000000.0;

// GLib's ASCII white space, which Pango splits and trims at: unlike the C library's, without
// the vertical tab.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The C library's white space, which its number readers skip before a number.
bool is_c_space(char c) {
    return is_space(c) || c == '\v';
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The word that ends at `end`, once white space before `end` is passed over. Words end at white
// space and, for all but the variations, at commas, so that "Sans,12" still has a size.
std::string_view word_before(std::string_view text, std::size_t end, bool comma_ends_word) {
    while (end > 0 && is_space(text[end - 1])) {
        --end;
    }
    std::size_t begin = end;
    while (begin > 0 && !is_space(text[begin - 1]) &&
           !(comma_ends_word && text[begin - 1] == ',')) {
        --begin;
    }
    return text.substr(begin, end - begin);
}

// Where a word of `text` begins in it.
std::size_t offset_of(std::string_view text, std::string_view word) {
    return static_cast<std::size_t>(word.data() - text.data());
}

// A size word: a number as C reads it whatever the user's locale ("10.5", "+1e1", "0x10",
// "\v12"), then nothing or "px". Pango keeps it in whole units, rounded half up.
struct Size {
    double units = 0.0;
    bool in_pixels = false;
};

std::optional<Size> parse_size(std::string_view word) {
    // The locale "C" is built into the C library, so this cannot fail; a null locale would
    // stand for the process's own, whose decimal point may be a comma.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (c_locale == nullptr) {
        return std::nullopt;
    }
    const std::string copy(word);  // strtod_l reads up to a NUL
    char* end = nullptr;
    const double size = strtod_l(copy.c_str(), &end, c_locale);
    const auto used = static_cast<std::size_t>(end - copy.c_str());
    const bool in_pixels = used + 2 == word.size() && word.substr(used) == "px";
    if (used == 0 || (used != word.size() && !in_pixels)) {
        return std::nullopt;
    }
    // Also turns away "nan" and "inf".
    if (!(size >= 0.0 && size <= kMaxSize)) {
        return std::nullopt;
    }
    return Size{static_cast<double>(static_cast<int>(size * kPangoScale + 0.5)), in_pixels};
}

// Whether a style word names `name`: case does not count, and a '-' of the name may be left
// out ("semibold" for "Semi-Bold"), but not added.
bool names(std::string_view name, std::string_view word) {
    std::size_t n = 0;
    std::size_t w = 0;
    while (n < name.size() && w < word.size()) {
        const char a = ascii_lower(name[n]);
        if (a != ascii_lower(word[w])) {
            if (a != '-') {
                return false;
            }
            ++n;
            continue;
        }
        ++n;
        ++w;
    }
    return n == name.size() && w == word.size();
}

// A whole word that C's strtol reads as a number in base 10 that fits an int and is not
// negative ("700", "+700", "-0").
bool is_int_word(std::string_view word) {
    std::size_t i = 0;
    while (i < word.size() && is_c_space(word[i])) {
        ++i;
    }
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
        negative = word[i] == '-';
        ++i;
    }
    if (i == word.size()) {
        return false;
    }
    long long value = 0;
    for (; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') {
            return false;
        }
        value = value * 10 + (word[i] - '0');
        if (value > 0x7FFFFFFF) {
            return false;
        }
    }
    return !negative || value == 0;
}

struct StyleField {
    std::string_view key;  // "weight=bold", "weight=700"
    std::vector<std::string_view> words;
};

const std::array<StyleField, 5>& style_fields() {
    // In the order that Pango tries them.
    static const std::array<StyleField, 5> fields{{
        {"weight", {"Thin",       "Ultra-Light", "Extra-Light", "Light",       "Semi-Light",
                    "Demi-Light", "Book",        "Regular",     "Medium",      "Semi-Bold",
                    "Demi-Bold",  "Bold",        "Ultra-Bold",  "Extra-Bold",  "Heavy",
                    "Black",      "Ultra-Heavy", "Extra-Heavy", "Ultra-Black", "Extra-Black"}},
        {"style", {"Roman", "Oblique", "Italic"}},
        {"stretch",
         {"Ultra-Condensed", "Extra-Condensed", "Condensed", "Semi-Condensed", "Semi-Expanded",
          "Expanded", "Extra-Expanded", "Ultra-Expanded"}},
        {"variant",
         {"Small-Caps", "All-Small-Caps", "Petite-Caps", "All-Petite-Caps", "Unicase",
          "Title-Caps"}},
        {"gravity",
         {"Not-Rotated", "South", "Upside-Down", "North", "Rotated-Left", "East", "Rotated-Right",
          "West"}},
    }};
    return fields;
}

// "Bold", "normal", "SemiCondensed", "style=italic", "weight=650". The key is case sensitive,
// and only a keyed word may be a number; "Normal" stands for any field, but not after a key.
bool is_style_word(std::string_view word) {
    if (names("Normal", word)) {
        return true;
    }
    for (const StyleField& field : style_fields()) {
        std::string_view value = word;
        const bool keyed = word.size() > field.key.size() && word.starts_with(field.key) &&
                           word[field.key.size()] == '=';
        if (keyed) {
            value.remove_prefix(field.key.size() + 1);
        }
        for (const std::string_view name : field.words) {
            if (names(name, value)) {
                return true;
            }
        }
        if (keyed && is_int_word(value)) {
            return true;
        }
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<FontName> parse_font_name(std::string_view text) {
    text = text.substr(0, kMaxFontNameBytes);
    text = text.substr(0, text.find('\0'));

    // From the end: variations, a size, style words; what is left names the families.
    FontName font;
    std::size_t end = text.size();
    std::string_view word = word_before(text, end, false);
    if (word.starts_with('@')) {
        end = offset_of(text, word);
    }
    word = word_before(text, end, true);
    if (!word.empty()) {
        if (const std::optional<Size> size = parse_size(word)) {
            font.size = size->units / kPangoScale;
            font.size_in_pixels = size->in_pixels;
            end = offset_of(text, word);
        }
    }
    for (word = word_before(text, end, true); !word.empty() && is_style_word(word);
         word = word_before(text, end, true)) {
        end = offset_of(text, word);
    }

    // One comma may end the list ("Sans, 12").
    std::string_view list = trimmed(text.substr(0, end));
    if (list.ends_with(',')) {
        list = trimmed(list.substr(0, list.size() - 1));
    }
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view family = trimmed(list.substr(0, comma));
        if (!family.empty()) {
            font.families.emplace_back(family);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    if (font.families.empty()) {
        return std::nullopt;
    }
    return font;
}

}  // namespace installer
