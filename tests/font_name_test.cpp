#include "app/font_name.hpp"

#include <gtest/gtest.h>
#include <pango/pango.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace installer {

void PrintTo(const FontName& font, std::ostream* out) {
    *out << "{";
    for (const std::string& family : font.families) {
        *out << "\"" << family << "\" ";
    }
    *out << font.size << (font.size_in_pixels ? "px" : "pt") << "}";
}

namespace {

using Families = std::vector<std::string>;

struct NameCase {
    const char* label;
    std::string text;
    std::optional<FontName> expected;
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.label;
}

FontName points(Families families, double size) {
    return {std::move(families), size, false};
}

FontName pixels(Families families, double size) {
    return {std::move(families), size, true};
}

const std::string k1020Letters(1020, 'a');

// Pango's own reading of the same text, in the same shape: it sees the text as a C string, so
// up to the first NUL, and only the bytes that ours reads.
std::optional<FontName> pango_reading(const std::string& text) {
    const std::string c_text = text.substr(0, 1024);
    const std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)> desc(
        pango_font_description_from_string(c_text.c_str()), &pango_font_description_free);
    FontName font;
    if (const char* family = pango_font_description_get_family(desc.get())) {
        std::string list = family;
        for (std::size_t begin = 0; begin <= list.size();) {
            const std::size_t comma = std::min(list.find(',', begin), list.size());
            if (comma > begin) {
                font.families.push_back(list.substr(begin, comma - begin));
            }
            begin = comma + 1;
        }
    }
    if (font.families.empty()) {
        return std::nullopt;
    }
    font.size = pango_font_description_get_size(desc.get()) / double{PANGO_SCALE};
    font.size_in_pixels = pango_font_description_get_size_is_absolute(desc.get()) != 0;
    return font;
}

class FontNameCases : public ::testing::TestWithParam<NameCase> {};

TEST_P(FontNameCases, ReadsFamiliesAndSize) {
    EXPECT_EQ(parse_font_name(GetParam().text), GetParam().expected);
}

TEST_P(FontNameCases, AgreesWithPango) {
    EXPECT_EQ(parse_font_name(GetParam().text), pango_reading(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FontNameCases,
    ::testing::Values(
        // What desktops set.
        NameCase{"FamilyAndSize", "Cantarell 11", points({"Cantarell"}, 11)},
        NameCase{"StyleWordsSkipped", "DejaVu Serif Bold Italic 14", points({"DejaVu Serif"}, 14)},
        NameCase{"FamilyList", "Noto Sans, Sans 10.5", points({"Noto Sans", "Sans"}, 10.5)},
        NameCase{"Pixels", "Monospace 12px", pixels({"Monospace"}, 12)},
        NameCase{"VariationsSkipped", "Cantarell Italic Light 15 @wght=200",
                 points({"Cantarell"}, 15)},
        NameCase{"NoSize", "Sans", points({"Sans"}, 0)},
        NameCase{"NonAsciiFamily", "Noto Sans CJK JP 10", points({"Noto Sans CJK JP"}, 10)},
        // Style words only from the end.
        NameCase{"StyleWordInsideFamily", "Bold Sans Italic 10", points({"Bold Sans"}, 10)},
        NameCase{"OnlyStyleWords", "Bold Italic 12", std::nullopt},
        // Commas: a word ends at one, one may end the list, empty names are dropped.
        NameCase{"CommaBeforeSize", "Sans,12", points({"Sans"}, 12)},
        NameCase{"TrailingComma", "Sans, Serif, 12", points({"Sans", "Serif"}, 12)},
        NameCase{"DecimalCommaIsAListComma", "Sans 10,5", points({"Sans 10"}, 5)},
        NameCase{"EmptyNamesDropped", " , Sans,,\tSerif ,", points({"Sans", "Serif"}, 0)},
        NameCase{"OnlyCommas", ", ,", std::nullopt},
        // White space: GLib's, without the vertical tab, which only C's number reader skips.
        NameCase{"AsciiWhiteSpace", "\tSans\n12\r\f", points({"Sans"}, 12)},
        NameCase{"VerticalTabInsideWord", "Sans\v12", points({"Sans\v12"}, 0)},
        NameCase{"NoBreakSpaceKept", "\xC2\xA0Sans 12", points({"\xC2\xA0Sans"}, 12)},
        NameCase{"InvalidUtf8KeptAsIs", "\xFF Bold 12", points({"\xFF"}, 12)},
        // Nothing that names a family.
        NameCase{"Empty", "", std::nullopt}, NameCase{"OnlySpaces", "  \t ", std::nullopt},
        NameCase{"OnlySize", "12", std::nullopt},
        NameCase{"OnlyVariations", "@wght=200", std::nullopt},
        NameCase{"VariationsGlued", "Sans 12@wght=1", points({"Sans 12@wght=1"}, 0)},
        // Bounds: the text ends at a NUL and after 1024 bytes.
        NameCase{"EndsAtNul", std::string("Sans 12\0 Bold 14", 16), points({"Sans"}, 12)},
        NameCase{"NulFirst", std::string("\0Sans", 5), std::nullopt},
        NameCase{"CutAfter1024Bytes", k1020Letters + " 12345", points({k1020Letters}, 123)},
        NameCase{"SizeBeyondTheCut", "Sans" + std::string(2000, ' ') + "12", points({"Sans"}, 0)}),
    [](const auto& test) { return std::string(test.param.label); });

// One word between a family and a size: skipped as a style word, read as the size, or, when it
// is neither, part of the family. Each is checked against Pango as well.
void expect_word_read(const std::string& word, const FontName& expected) {
    const std::string text = "Sans " + word;
    EXPECT_EQ(parse_font_name(text), expected) << text;
    EXPECT_EQ(parse_font_name(text), pango_reading(text)) << text;
}

TEST(FontNameWords, StyleWordsAreSkipped) {
    // Any case, a '-' may be left out, a key with a name or a number that fits an int.
    for (const char* word : {"bold", "SemiBold", "semi-light", "ULTRA-condensed", "smallcaps",
                             "Normal", "north", "weight=650", "weight=bold", "style=italic",
                             "gravity=+0", "weight=-0", "stretch=\v7", "weight=2147483647"}) {
        expect_word_read(std::string(word) + " 10", points({"Sans"}, 10));
    }
}

TEST(FontNameWords, OtherWordsBelongToTheFamily) {
    // The key is case sensitive, "Normal" and names of other fields do not follow a key, a '-'
    // may not be added, a keyed number must fit an int and not be negative.
    for (const char* word :
         {"Weight=650", "weight=normal", "style=bold", "weight=", "Bold-", "Semi--Bold",
          "weight=2147483648", "weight=-1", "weight=0x10", "Fett"}) {
        expect_word_read(std::string(word) + " 10", points({"Sans " + std::string(word)}, 10));
    }
}

TEST(FontNameWords, SizesAsCReadsThemInPangoUnits) {
    struct SizeCase {
        const char* word;
        FontName expected;
    };
    for (const SizeCase& c : std::vector<SizeCase>{
             {"+1e1", points({"Sans"}, 10)},
             {"0x1p4px", pixels({"Sans"}, 16)},
             {".5", points({"Sans"}, 0.5)},
             {"10.7", points({"Sans"}, 10957.0 / 1024)},  // Pango's steps of 1/1024, half up
             {"0.0004", points({"Sans"}, 0)},
             {"0px", pixels({"Sans"}, 0)},
             {"-0", points({"Sans"}, 0)},
             {"1e-400", points({"Sans"}, 0)},
             {"1000000", points({"Sans"}, 1000000)},
             {"\v12", points({"Sans"}, 12)},  // C skips the vertical tab, GLib does not split
         }) {
        expect_word_read(c.word, c.expected);
    }
}

TEST(FontNameWords, OtherWordsAreNoSize) {
    for (const char* word :
         {"-12", "-1e-9", "nan", "-nan", "inf", "infinity", "1e999", "1000000.1", "12PX", "12 px",
          "12pxx", "px", "0x", "1e", "\xEF\xBC\x91\xEF\xBC\x92"}) {
        expect_word_read(word, points({"Sans " + std::string(word)}, 0));
    }
}

}  // namespace
}  // namespace installer
