// Names in other scripts as the window draws them, against the desktop's own text stack: the
// real shell and view (window_probe) under Xvfb, and pango-view, which GTK's labels go through,
// for the same string, font and size. The name's pixels must match within a small tolerance:
// glyphs joined (Arabic), reordered (Hebrew), reshaped (Devanagari, Thai) and in colour (emoji).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

// The body font's em: a line of 16 pixels of DejaVu Sans, whose ascent minus descent is
// 2384 / 2048 of its em.
constexpr double kEm = 16.0 * 2048.0 / 2384.0;

// A grey picture, 8 bits a pixel.
struct Grey {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    int at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            return 0;
        }
        return pixels[static_cast<std::size_t>(y * width + x)];
    }
};

// A picture file (or a part of it) as grey, through ImageMagick's binary PGM.
Grey load_grey(const std::string& file, const std::string& crop = "") {
    std::vector<std::string> argv = {"/usr/bin/convert", file};
    if (!crop.empty()) {
        argv.insert(argv.end(), {"-crop", crop, "+repage"});
    }
    argv.insert(argv.end(), {"-strip", "-colorspace", "Gray", "-depth", "8", "pgm:-"});
    const auto pgm = run_tool(argv, {"PATH=/usr/bin:/bin"});
    Grey grey;
    if (!pgm) {
        ADD_FAILURE() << pgm.error();
        return grey;
    }
    std::istringstream in(*pgm);
    std::string magic;
    int max = 0;
    in >> magic >> grey.width >> grey.height >> max;
    in.get();
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(magic, "P5");
    EXPECT_EQ(rest.size(), static_cast<std::size_t>(grey.width * grey.height));
    grey.pixels.assign(rest.begin(), rest.end());
    grey.pixels.resize(static_cast<std::size_t>(grey.width * grey.height));
    return grey;
}

// The ink: how much brighter than the background each pixel is, cut to the pixels with ink.
Grey ink(const Grey& picture) {
    std::vector<int> counts(256, 0);
    for (const std::uint8_t p : picture.pixels) {
        ++counts[p];
    }
    const int background =
        static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    int left = picture.width;
    int right = -1;
    int top = picture.height;
    int bottom = -1;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if (picture.at(x, y) - background > 48) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    Grey cut;
    if (right < left) {
        return cut;
    }
    cut.width = right - left + 1;
    cut.height = bottom - top + 1;
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            cut.pixels.push_back(
                static_cast<std::uint8_t>(std::max(0, picture.at(x, y) - background)));
        }
    }
    return cut;
}

// How far two inks differ: the summed difference over the summed ink, with the ink boxes'
// corners laid on each other and a pixel of play either way; 0 is the same picture.
double difference(const Grey& a, const Grey& b) {
    double best = 1.0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            double differ = 0.0;
            double total = 0.0;
            const int width = std::max(a.width, b.width + dx) + 1;
            const int height = std::max(a.height, b.height + dy) + 1;
            for (int y = -1; y < height; ++y) {
                for (int x = -1; x < width; ++x) {
                    const int p = a.at(x, y);
                    const int q = b.at(x - dx, y - dy);
                    differ += std::abs(p - q);
                    total += std::max(p, q);
                }
            }
            best = std::min(best, total > 0.0 ? differ / total : 1.0);
        }
    }
    return best;
}

struct Script {
    const char* name;
    const char* text;
};

void PrintTo(const Script& script, std::ostream* out) {
    *out << script.name;
}

// The six names of the report that found the fault.
const Script kScripts[] = {
    {"Arabic", "التثبيت"}, {"Hebrew", "עברית"},   {"Devanagari", "कार्यक्रम"},
    {"Thai", "ไทย"},       {"Emoji", "🚀 Rakete"}, {"Japanese", "日本語"},
};

// Tolerances: the two stacks differ in hinting and in where a glyph falls on the pixel grid, by
// far less than a reversed or unjoined word differs (see the control below).
constexpr double kMatch = 0.35;
constexpr int kSizePlay = 2;

class Pictures : public ::testing::Test {
protected:
    // The name as pango-view draws it: DejaVu Sans at the window's em, and the fonts that
    // fontconfig names for what it lacks; white on black, slight hinting, grey antialiasing,
    // glyphs where HarfBuzz puts them (the window rounds only each glyph's origin).
    Grey pango(const std::string& text) {
        const std::string file = scratch_.str() + "/pango.png";
        write_all(scratch_.path() / "text.txt", text);
        char font[64];
        std::snprintf(font, sizeof font, "DejaVu Sans %.4f", kEm);
        const auto drawn =
            run_tool({"/usr/bin/pango-view", "-q", "--pixels", std::string("--font=") + font,
                      "--hinting=slight", "--antialias=gray", "--hint-metrics=off",
                      "--subpixel-positions", "--margin=8", "--background=black",
                      "--foreground=white", "-o", file, (scratch_.path() / "text.txt").string()},
                     {"PATH=/usr/bin:/bin", "HOME=" + scratch_.str(), "LC_ALL=C.UTF-8"});
        EXPECT_TRUE(drawn) << drawn.error();
        return ink(load_grey(file));
    }

    // The name as the window draws it, in the first row of a finished run.
    Grey window(const std::string& text) {
        Child probe(
            {INSTALLER_WINDOW_PROBE, "names", text},
            environment(
                {{"DISPLAY", x_.display()}, {"HOME", scratch_.str()}, {"PATH", "/usr/bin:/bin"}}));
        EXPECT_TRUE(probe.started()) << probe.error();
        const auto id = find_window(x_.display(), "Programm-Installer");
        EXPECT_TRUE(id) << probe.stderr_text();
        if (!id) {
            return {};
        }
        // Settled: fonts looked up, nothing missing, the name placed.
        std::string where;
        EXPECT_TRUE(eventually(
            [&] {
                std::istringstream lines(probe.stdout_text());
                std::string missing;
                for (std::string line; std::getline(lines, line);) {
                    if (line.rfind("name ", 0) == 0) {
                        where = line.substr(5);
                    } else if (line.rfind("missing", 0) == 0) {
                        missing = line;
                    }
                }
                return !where.empty() && missing == "missing";
            },
            10s))
            << probe.stdout_text();
        std::this_thread::sleep_for(300ms);  // the settled frame on screen
        const auto geometry =
            xdotool(x_.display(), {"getwindowgeometry", "--shell", std::to_string(*id)});
        int window_x = 0;
        int window_y = 0;
        if (geometry) {
            std::sscanf(geometry->substr(geometry->find("X=")).c_str(), "X=%d\nY=%d", &window_x,
                        &window_y);
        }
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        std::sscanf(where.c_str(), "%d %d %d %d", &x, &y, &width, &height);
        const std::string file = scratch_.str() + "/window.png";
        const auto taken = screenshot(x_.display(), file);
        EXPECT_TRUE(taken) << taken.error();
        close_window(x_.display(), *id);
        EXPECT_EQ(probe.wait(20s), 0) << probe.stderr_text();
        // A few pixels around the name's box: marks and emoji may reach past the line.
        const std::string crop = std::to_string(width + 8) + "x" + std::to_string(height + 8) +
                                 "+" + std::to_string(window_x + x - 4) + "+" +
                                 std::to_string(window_y + y - 4);
        return ink(load_grey(file, crop));
    }

    Xvfb x_;
    TempDir scratch_;
};

class ScriptPictures : public Pictures, public ::testing::WithParamInterface<Script> {};

TEST_P(ScriptPictures, TheWindowDrawsTheNameAsPangoDoes) {
    ASSERT_TRUE(x_.ok()) << x_.error();
    const Grey ours = window(GetParam().text);
    const Grey theirs = pango(GetParam().text);
    ASSERT_FALSE(ours.pixels.empty());
    ASSERT_FALSE(theirs.pixels.empty());
    SCOPED_TRACE("window " + std::to_string(ours.width) + "x" + std::to_string(ours.height) +
                 ", pango-view " + std::to_string(theirs.width) + "x" +
                 std::to_string(theirs.height));
    EXPECT_NEAR(ours.width, theirs.width, kSizePlay);
    EXPECT_NEAR(ours.height, theirs.height, kSizePlay);
    const double differ = difference(ours, theirs);
    std::printf("%s: difference %.3f\n", GetParam().name, differ);
    EXPECT_LT(differ, kMatch);
}

INSTANTIATE_TEST_SUITE_P(Window, ScriptPictures, ::testing::ValuesIn(kScripts),
                         [](const auto& test) { return std::string(test.param.name); });

// The comparison tells the fault apart: names as the window used to draw them, one glyph per
// character left to right, are far from pango-view's.
TEST_F(Pictures, NamesDrawnAsBeforeAreFarFromPangos) {
    struct Control {
        const char* what;
        const char* wrong;
        const char* right;
    };
    const Control controls[] = {
        // Forced left to right: "תירבע".
        {"reversed Hebrew", "\u202Dעברית\u202C", "עברית"},
        // Isolated letters, left to right, as the report saw them.
        {"Arabic letters apart, left to right",
         "\u202Dا\u200Cل\u200Cت\u200Cث\u200Cب\u200Cي\u200Cت\u202C", "التثبيت"},
    };
    for (const Control& control : controls) {
        const Grey wrong = pango(control.wrong);
        const Grey right = pango(control.right);
        ASSERT_FALSE(wrong.pixels.empty());
        const double differ = difference(wrong, right);
        std::printf("%s: difference %.3f\n", control.what, differ);
        EXPECT_GT(differ, kMatch * 1.5) << control.what;
    }
}

}  // namespace
}  // namespace installer::testing
