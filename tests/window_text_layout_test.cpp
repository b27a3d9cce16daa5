// The window's text layout against HarfBuzz's own shaping tool: for the same font file and size,
// `hb-shape` gives each run of one direction; the layout must give the same glyphs, clusters,
// advances and offsets, with the runs in the order of the bidirectional algorithm.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "app/text_layout.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

constexpr char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kDevanagari[] = "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf";
constexpr char kThai[] = "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf";
constexpr float kEm = 16.0F;  // 1024 in hb-shape's units of 1/64 pixel

struct Glyph {
    unsigned int id = 0;
    std::uint32_t cluster = 0;
    double x_offset = 0.0;
    double y_offset = 0.0;  // upwards, as HarfBuzz counts
    double advance = 0.0;
};

// One run of one direction, as the bidirectional algorithm cuts the text: the bytes
// [start, start + length).
struct Run {
    std::size_t start;
    std::size_t length;
    bool right_to_left;
};

struct ShapeCase {
    const char* name;
    const char* text;
    const char* font;       // the face for every character that the built-in font lacks
    std::vector<Run> runs;  // in display order, left to right
    bool right_to_left;     // the line's direction, from its first strong character
};

void PrintTo(const ShapeCase& shape, std::ostream* out) {
    *out << shape.name;
}

// hb-shape's text output: [glyph=cluster@x,y+advance|...], offsets left out when zero.
std::vector<Glyph> parse_hb_shape(const std::string& output) {
    std::vector<Glyph> glyphs;
    const auto open = output.find('[');
    const auto close = output.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close <= open) {
        return glyphs;
    }
    std::istringstream items(output.substr(open + 1, close - open - 1));
    for (std::string item; std::getline(items, item, '|');) {
        Glyph glyph;
        int x = 0;
        int y = 0;
        int advance = 0;
        if (item.find('@') != std::string::npos) {
            std::sscanf(item.c_str(), "%u=%u@%d,%d+%d", &glyph.id, &glyph.cluster, &x, &y,
                        &advance);
        } else {
            std::sscanf(item.c_str(), "%u=%u+%d", &glyph.id, &glyph.cluster, &advance);
        }
        glyph.x_offset = x / 64.0;
        glyph.y_offset = y / 64.0;
        glyph.advance = advance / 64.0;
        glyphs.push_back(glyph);
    }
    return glyphs;
}

// What HarfBuzz's own tool gives for each run, one after the other in display order.
std::vector<Glyph> reference(const ShapeCase& shape) {
    std::vector<Glyph> all;
    const std::string text = shape.text;
    for (const Run& run : shape.runs) {
        // The built-in font is DejaVu Sans, and Latin, digits, Hebrew and Arabic come from it.
        const char* font = shape.font;
        const auto output = run_tool(
            {"/usr/bin/hb-shape", "--font-funcs=ot", "--font-size=1024", "--no-glyph-names",
             "--utf8-clusters", run.right_to_left ? "--direction=rtl" : "--direction=ltr", font,
             text.substr(run.start, run.length)},
            {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"});
        EXPECT_TRUE(output) << output.error();
        if (!output) {
            return {};
        }
        for (Glyph glyph : parse_hb_shape(*output)) {
            glyph.cluster += static_cast<std::uint32_t>(run.start);
            all.push_back(glyph);
        }
    }
    return all;
}

std::vector<ShapeCase> shape_cases() {
    return {
        {"Arabic", "التثبيت", kDejaVu, {{0, 14, true}}, true},
        {"Hebrew", "עברית", kDejaVu, {{0, 10, true}}, true},
        {"Devanagari", "कार्यक्रम", kDevanagari, {{0, 27, false}}, false},
        {"Thai", "ภาษาไทย", kThai, {{0, 21, false}}, false},
        {"LatinKerned", "AVATAR Tower", kDejaVu, {{0, 12, false}}, false},
        // Left to right first: the Hebrew word is its own run at the end.
        {"LeftToRightWithHebrewAndDigits",
         "abc 123 אבג",
         kDejaVu,
         {{0, 8, false}, {8, 6, true}},
         false},
        // Right to left first: digits and Latin keep their order, the line runs from the right.
        {"RightToLeftWithDigitsAndLatin",
         "שלום 123 abc",
         kDejaVu,
         {{13, 3, false}, {12, 1, true}, {9, 3, false}, {0, 9, true}},
         true},
        {"ArabicWithDigits", "برنامج 42", kDejaVu, {{13, 2, false}, {0, 13, true}}, true},
    };
}

// As the window does: a line whose characters wait for the installed fonts is laid out again
// once they have been looked up.
LaidLine lay_out(TextLayout& layout, std::string_view text) {
    LaidLine line = layout.lay_out(text, kEm);
    if (line.pending) {
        layout.resolve();
        line = layout.lay_out(text, kEm);
    }
    EXPECT_FALSE(line.pending);
    return line;
}

class Shaping : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shaping, GlyphsClustersAndAdvancesAreHbShapes) {
    const ShapeCase& shape = GetParam();
    const std::string font = shape.font;
    TextLayout layout([font](char32_t, std::size_t) {
        return std::vector<FontFace>{FontFace{font, 0}};
    });
    const LaidLine line = lay_out(layout, shape.text);
    const std::vector<Glyph> expected = reference(shape);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(line.missing.empty());
    EXPECT_EQ(line.right_to_left, shape.right_to_left);

    ASSERT_EQ(line.glyphs.size(), expected.size());
    double pen = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("glyph " + std::to_string(i));
        const LaidGlyph& got = line.glyphs[i];
        EXPECT_EQ(got.glyph, expected[i].id);
        EXPECT_EQ(got.cluster, expected[i].cluster);
        EXPECT_NEAR(got.advance, expected[i].advance, 1e-4);
        EXPECT_NEAR(static_cast<double>(got.x) - pen, expected[i].x_offset, 1e-4);
        EXPECT_NEAR(-got.y, expected[i].y_offset, 1e-4);
        pen += expected[i].advance;
    }
    EXPECT_NEAR(line.width, pen, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Layout, Shaping, ::testing::ValuesIn(shape_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// Screen readers get each character's box in the text's own order: in a right-to-left name the
// first character is at the right edge, and the boxes tile the line without gaps.
TEST(Layout, CharacterBoxesFollowTheDrawnOrder) {
    TextLayout layout([](char32_t, std::size_t) { return std::vector<FontFace>{}; });
    struct Case {
        const char* text;
        std::vector<std::size_t> left_to_right;  // the characters as they are seen
    };
    const Case cases[] = {
        {"abc", {0, 1, 2}},
        {"עברית", {4, 3, 2, 1, 0}},
        {"ab אב", {0, 1, 2, 4, 3}},
        {"אב 12", {3, 4, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LaidLine line = lay_out(layout, c.text);
        ASSERT_EQ(line.characters.size(), c.left_to_right.size());
        double edge = 0.0;
        for (std::size_t at : c.left_to_right) {
            EXPECT_NEAR(line.characters[at].first, edge, 1e-3) << "character " << at;
            EXPECT_GT(line.characters[at].second, line.characters[at].first);
            edge = line.characters[at].second;
        }
        EXPECT_NEAR(edge, line.width, 1e-3);
    }
}

// Characters beyond U+FFFF that no face has show U+FFFD from the built-in font and are reported
// once each, as does broken UTF-8; the rest of the line is laid out.
TEST(Layout, CharactersWithoutAFaceShowTheReplacementCharacter) {
    TextLayout layout([](char32_t, std::size_t) { return std::vector<FontFace>{}; });
    const LaidLine line = lay_out(layout, "a\U0010FFFD\U0010FFFF\U0010FFFDb\xC3");
    EXPECT_EQ(line.missing, (std::vector<char32_t>{0x10FFFD, 0x10FFFF}));
    ASSERT_EQ(line.glyphs.size(), 6U);
    EXPECT_EQ(line.glyphs[1].glyph, line.glyphs[2].glyph);  // U+FFFD's glyph
    EXPECT_EQ(line.glyphs[5].glyph, line.glyphs[1].glyph);
    EXPECT_NE(line.glyphs[0].glyph, line.glyphs[1].glyph);
    EXPECT_GT(line.glyphs[1].advance, 4.0F);
}

}  // namespace
}  // namespace installer::testing
