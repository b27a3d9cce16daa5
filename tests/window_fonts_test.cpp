// Installed fonts are outside input. Broken and hostile ones, made here from a copy of DejaVu Sans
// whose cmap gives "日本語" the glyphs of "ABC", are the only fonts of a fontconfig set-up of the
// test's own; the real shell and view (window_probe) show that name from them under Xvfb.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/font_files.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

constexpr char kName[] = "日本語";
constexpr char32_t kCharacters[] = {U'日', U'本', U'語'};
constexpr char kAll[] = "65e5 672c 8a9e";  // how the probe reports all three as U+FFFD
constexpr int kLine = 16;                  // the body font's line at a content scale of 1

Sfnt dejavu_as_cjk() {
    Sfnt font = Sfnt::parse(read_all("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    std::map<char32_t, std::uint16_t> glyphs;
    for (int i = 0; i < 3; ++i) {
        glyphs[kCharacters[i]] = font.glyph_of(static_cast<char32_t>('A' + i));
    }
    font.tables["cmap"] = cmap_table(glyphs);
    return font;
}

// The offset of glyph `glyph` in loca, which holds 16-bit halves or 32-bit offsets.
void set_loca(Sfnt& font, std::uint16_t glyph, std::uint32_t offset) {
    std::string& loca = font.tables["loca"];
    if (get_u16(font.tables["head"], 50) == 0) {
        put_u16(loca, 2U * glyph, static_cast<std::uint16_t>(offset / 2));
    } else {
        put_u32(loca, 4U * glyph, offset);
    }
}
std::uint32_t loca_of(Sfnt& font, std::uint16_t glyph) {
    const std::string& loca = font.tables["loca"];
    return get_u16(font.tables["head"], 50) == 0 ? 2U * get_u16(loca, 2U * glyph)
                                                 : get_u32(loca, 4U * glyph);
}

// Everything in font units shrinks by `factor`, but the outlines: the glyphs grow against the em
// and, unless `lines_too`, against the line.
void shrink_units(Sfnt& font, int factor, bool lines_too) {
    std::string& head = font.tables["head"];
    put_u16(head, 18, static_cast<std::uint16_t>(get_u16(head, 18) / factor));  // unitsPerEm
    if (!lines_too) {
        return;
    }
    const auto shrink = [factor](std::string& table, std::size_t at) {
        const auto value = static_cast<std::int16_t>(get_u16(table, at));
        put_u16(table, at, static_cast<std::uint16_t>(static_cast<std::int16_t>(value / factor)));
    };
    for (std::size_t at : {4U, 6U, 8U}) {  // hhea ascender, descender, line gap
        shrink(font.tables["hhea"], at);
    }
    for (std::size_t at : {68U, 70U, 72U, 74U, 76U}) {  // OS/2 typo and win metrics
        shrink(font.tables["OS/2"], at);
    }
}

struct FontCase {
    const char* name;
    // The file; and how many bytes it keeps after fontconfig has read it, 0 for all.
    std::function<std::string()> make;
    std::function<std::size_t(const std::string&)> cut_after_caching;
    // The characters drawn as U+FFFD, as the probe reports them; the others show their glyphs.
    const char* missing;
};

void PrintTo(const FontCase& font, std::ostream* out) {
    *out << font.name;
}

const std::function<std::size_t(const std::string&)> kKeep = [](const std::string&) {
    return std::size_t{0};
};

std::vector<FontCase> font_cases() {
    return {
        {"Sound", [] { return dejavu_as_cjk().write(); }, kKeep, ""},
        {"LocaPointsPastTheGlyphTable",
         [] {
             Sfnt font = dejavu_as_cjk();
             const auto glyph = font.glyph_of(U'日');
             const auto size = static_cast<std::uint32_t>(font.tables["glyf"].size());
             set_loca(font, glyph, size + 4096);
             set_loca(font, static_cast<std::uint16_t>(glyph + 1), size + 8192);
             return font.write();
         },
         kKeep, "65e5 672c"},
        {"LocaRunsBackwardsAndIntoOtherGlyphs",
         [] {
             Sfnt font = dejavu_as_cjk();
             const auto a = font.glyph_of(U'日');
             const auto b = font.glyph_of(U'本');
             const auto c = font.glyph_of(U'語');
             set_loca(font, b, loca_of(font, b) + 4000);  // past the start of the next glyph
             set_loca(font, c, loca_of(font, a) + 2);     // into the middle of another glyph
             return font.write();
         },
         kKeep, "672c 8a9e"},
        {"LocaAllGarbage",
         [] {
             Sfnt font = dejavu_as_cjk();
             std::string& loca = font.tables["loca"];
             for (std::size_t i = 0; i < loca.size(); ++i) {
                 loca[i] = static_cast<char>((i * 7919 + 13) & 0xFF);
             }
             return font.write();
         },
         kKeep, kAll},
        {"TruncatedInTheGlyphs",
         [] {
             return dejavu_as_cjk().write({"head", "hhea", "maxp", "OS/2", "cmap", "hmtx"});
         },
         [](const std::string& file) {
             // glyf sorts after the tables written first; cut it inside the glyph of 日.
             const Sfnt font = Sfnt::parse(file);
             const std::size_t glyf = file.find(font.tables.at("glyf").substr(0, 64));
             Sfnt copy = font;
             return glyf + loca_of(copy, font.glyph_of(U'日')) + 6;
         },
         kAll},
        {"TruncatedInTheTableDirectory", [] { return dejavu_as_cjk().write(); },
         [](const std::string&) { return std::size_t{40}; }, kAll},
        {"GiantEmSmallLine",
         [] {
             Sfnt font = dejavu_as_cjk();
             shrink_units(font, 32, false);
             return font.write();
         },
         kKeep, ""},
        {"GlyphsFarBeyondTheLine",
         [] {
             Sfnt font = dejavu_as_cjk();
             shrink_units(font, 32, true);
             return font.write();
         },
         kKeep, kAll},
    };
}

class HostileFont : public ::testing::TestWithParam<FontCase> {
protected:
    // fonts.conf naming only the test's folder, with its cache next to it.
    std::string configure(const std::string& file, std::size_t cut) {
        const auto fonts = home_.path() / "fonts";
        std::filesystem::create_directories(fonts);
        write_all(fonts / "hostile.ttf", file);
        const std::string config = (home_.path() / "fonts.conf").string();
        write_all(config,
                  "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                  "<fontconfig><dir>" +
                      fonts.string() + "</dir><cachedir>" + (home_.path() / "cache").string() +
                      "</cachedir></fontconfig>\n");
        auto cached = run_tool({"/usr/bin/fc-cache", "-f"},
                               environment({{"FONTCONFIG_FILE", config}, {"HOME", home_.str()}}));
        EXPECT_TRUE(cached) << cached.error();
        auto listed = run_tool({"/usr/bin/fc-list", ":charset=65e5", "file"},
                               environment({{"FONTCONFIG_FILE", config}, {"HOME", home_.str()}}));
        EXPECT_TRUE(listed && listed->find("hostile.ttf") != std::string::npos)
            << "fontconfig does not list the font for 日, so the case tests nothing";
        if (cut != 0) {
            // The cache keeps the font listed as it was; the file changes underneath.
            std::filesystem::resize_file(fonts / "hostile.ttf", cut);
        }
        return config;
    }

    std::optional<std::string> last_line(const Child& probe, const std::string& word) const {
        std::istringstream lines(probe.stdout_text());
        std::optional<std::string> last;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(word, 0) == 0) {
                last = line.size() > word.size() ? line.substr(word.size() + 1) : "";
            }
        }
        return last;
    }

    Xvfb x_;
    TempDir home_;
};

// The window opens, shows the name in the font's glyphs or as U+FFFD, keeps drawing, and closes
// with status 0 and nothing on standard error.
TEST_P(HostileFont, TheWindowShowsTheNameAndStaysAlive) {
    const FontCase& font = GetParam();
    ASSERT_TRUE(x_.ok()) << x_.error();
    const std::string file = font.make();
    ASSERT_GT(file.size(), 1000U);
    const std::string config = configure(file, font.cut_after_caching(file));

    Child probe({INSTALLER_WINDOW_PROBE, "names", kName}, environment({{"DISPLAY", x_.display()},
                                                                       {"HOME", home_.str()},
                                                                       {"FONTCONFIG_FILE", config},
                                                                       {"PATH", "/usr/bin:/bin"}}));
    ASSERT_TRUE(probe.started()) << probe.error();
    const auto window = find_window(x_.display(), "Programm-Installer");
    ASSERT_TRUE(window) << probe.stderr_text();
    // Settled: the frame after the atlas has learnt what it can draws no new missing set.
    std::optional<std::string> missing;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto now = last_line(probe, "missing");
        if (now && now == missing && last_line(probe, "frame") != std::nullopt) {
            break;
        }
        missing = now;
    }
    ASSERT_TRUE(missing) << probe.stderr_text();
    const auto widths = last_line(probe, "widths");
    ASSERT_TRUE(widths);
    const int width = std::stoi(*widths);
    SCOPED_TRACE("missing \"" + *missing + "\", width " + std::to_string(width));

    EXPECT_EQ(*missing, font.missing);
    // "ABC" in DejaVu Sans is 30 pixels wide at 16, three U+FFFD 42; a face is sized to at most
    // one and a half lines, and no glyph or advance is far wider than that.
    EXPECT_GE(width, 3 * kLine / 2);
    EXPECT_LE(width, 3 * kLine * 3 / 2);
    EXPECT_TRUE(probe.running());
    ASSERT_TRUE(close_window(x_.display(), *window));
    EXPECT_EQ(probe.wait(20s), 0) << probe.stderr_text();
    EXPECT_EQ(probe.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Fonts, HostileFont, ::testing::ValuesIn(font_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace installer::testing
