// The real shell and view under Xvfb, over shared records prepared per phase (window_probe).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// One probe window on a private X server, with a recording `xdg-open` first on PATH.
class ProbeWindow : public ::testing::Test {
protected:
    void open(const std::string& phase, bool with_opener = true) {
        ASSERT_TRUE(x_.ok()) << x_.error();
        std::filesystem::create_directory(bin());
        if (with_opener) {
            add_opener();
        }
        probe_.emplace(std::vector<std::string>{INSTALLER_WINDOW_PROBE, phase},
                       environment({{"DISPLAY", x_.display()},
                                    {"HOME", home()},
                                    {"PATH", bin()}}));  // the system's xdg-open stays out
        ASSERT_TRUE(probe_->started()) << probe_->error();
        const auto window = find_window(x_.display(), "Programm-Installer");
        ASSERT_TRUE(window) << probe_->stderr_text();
        window_ = *window;
    }

    // The probe's HOME: the temporary folder, or a folder in it named `home_name_`.
    std::string home() const {
        return home_name_.empty() ? home_.str() : home_.str() + "/" + home_name_;
    }
    std::string bin() const { return home_.str() + "/bin"; }

    // An `xdg-open` on the probe's PATH that logs its arguments.
    void add_opener() const {
        const std::string path = bin() + "/xdg-open";
        std::ofstream script(path);
        script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log_path() << "'\n";
        script.close();
        ::chmod(path.c_str(), 0755);
    }

    // Where the probe last drew the button, once it has drawn it.
    std::optional<Rect> button(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            std::istringstream lines(probe_->stdout_text());
            std::optional<Rect> last;
            for (std::string word; lines >> word;) {
                if (word == "button") {
                    Rect rect;
                    lines >> rect.x >> rect.y >> rect.width >> rect.height;
                    last = rect;
                }
            }
            if (last) {
                return last;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    void point_at_button() {
        const auto rect = button();
        ASSERT_TRUE(rect);
        auto done = xdotool(x_.display(), {"mousemove", "--window", std::to_string(window_),
                                           std::to_string(rect->x + rect->width / 2),
                                           std::to_string(rect->y + rect->height / 2)});
        ASSERT_TRUE(done) << done.error();
    }

    void click(int pointer_button) {
        point_at_button();
        auto done = xdotool(x_.display(), {"click", std::to_string(pointer_button)});
        ASSERT_TRUE(done) << done.error();
    }

    // The window's pixels once the frames after the last input are drawn.
    std::string settled_checksum() {
        std::this_thread::sleep_for(500ms);
        auto sum = window_checksum(x_.display(), window_);
        EXPECT_TRUE(sum) << sum.error();
        return sum ? *sum : "";
    }

    // Taps the keys on the focused window, all at once: every press and release arrives before
    // the window can draw the next frame.
    void keys(const std::vector<std::string>& names) {
        auto focused = xdotool(x_.display(), {"windowfocus", "--sync", std::to_string(window_)});
        ASSERT_TRUE(focused) << focused.error();
        std::vector<std::string> arguments = {"key", "--delay", "0"};
        arguments.insert(arguments.end(), names.begin(), names.end());
        auto done = xdotool(x_.display(), arguments);
        ASSERT_TRUE(done) << done.error();
    }

    std::string log_path() const { return home_.str() + "/opened.log"; }

    std::vector<std::string> opened() const { return read_lines(log_path()); }

    // Waits until `count` openers have run, then a little longer for any stray one.
    std::vector<std::string> opened_after(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (opened().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(count == 0 ? 1000ms : 300ms);
        return opened();
    }

    std::string expected_line() const { return "1|" + home() + "/Bastelbox"; }

    // The probe's last line that starts with `word`, without the word and its space.
    std::optional<std::string> last_line(const std::string& word) const {
        std::istringstream lines(probe_->stdout_text());
        std::optional<std::string> last;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(word + " ", 0) == 0) {
                last = line.substr(word.size() + 1);
            }
        }
        return last;
    }

    // How many pixels show ImGui's keyboard focus frame (the dark style's NavHighlight).
    long focus_frame_pixels() {
        std::this_thread::sleep_for(300ms);  // the frames after the last key
        auto count = count_pixels(x_.display(), window_, 66, 150, 250);
        EXPECT_TRUE(count) << count.error();
        return count ? *count : -1;
    }

    void maybe_screenshot(const std::string& name) {
        if (const char* folder = std::getenv("INSTALLER_SCREENSHOTS")) {
            auto saved = screenshot(x_.display(), std::string(folder) + "/" + name + ".png");
            EXPECT_TRUE(saved) << saved.error();
        }
    }

    void close_and_expect_status_zero() {
        ASSERT_TRUE(close_window(x_.display(), window_));
        EXPECT_EQ(probe_->wait(20s), 0) << probe_->stderr_text();
        EXPECT_EQ(probe_->stderr_text(), "");
    }

    Xvfb x_;
    TempDir home_;
    std::string home_name_;
    std::optional<Child> probe_;
    unsigned long window_ = 0;
};

TEST_F(ProbeWindow, PrimaryClickStartsTheOpenerOnceWithTheFolderEachTime) {
    open("done");
    click(1);
    EXPECT_EQ(opened_after(1), std::vector<std::string>{expected_line()});
    click(1);
    EXPECT_EQ(opened_after(2), (std::vector<std::string>{expected_line(), expected_line()}));
    close_and_expect_status_zero();
}

TEST_F(ProbeWindow, OtherPointerButtonsStartNothing) {
    open("done");
    click(3);
    click(2);
    EXPECT_EQ(opened_after(0), std::vector<std::string>{});
    click(1);  // the same place does answer the primary button
    EXPECT_EQ(opened_after(1), std::vector<std::string>{expected_line()});
    close_and_expect_status_zero();
}

struct KeyCase {
    const char* name;
    const char* focus;  // the key that brings the focus to the button
    const char* press;  // the key that presses it
};

class ProbeKeys : public ProbeWindow, public ::testing::WithParamInterface<KeyCase> {};

// Both taps arrive within one frame; each is seen, in order.
TEST_P(ProbeKeys, FocusKeyThenPressKeyFiresTheButtonOnce) {
    open("done");
    ASSERT_TRUE(button());
    keys({GetParam().focus, GetParam().press});
    EXPECT_EQ(opened_after(1), std::vector<std::string>{expected_line()});
    close_and_expect_status_zero();
}

INSTANTIATE_TEST_SUITE_P(Keys, ProbeKeys,
                         ::testing::Values(KeyCase{"ShiftTabSpace", "shift+Tab", "space"},
                                           KeyCase{"TabSpace", "Tab", "space"},
                                           KeyCase{"TabEnter", "Tab", "Return"},
                                           KeyCase{"ShiftTabKeypadEnter", "shift+Tab", "KP_Enter"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Tab and Shift+Tab only move the focus, and the focus shows. The list has the focus from the
// start, unseen until a key is used; Tab goes from it to the button and back.
TEST_F(ProbeWindow, TabShowsTheFocusAndPressesNothing) {
    open("done");
    ASSERT_TRUE(button());
    EXPECT_EQ(focus_frame_pixels(), 0) << "no focus shows before a key";
    keys({"Tab"});
    const long focused = focus_frame_pixels();
    EXPECT_GT(focused, 100);
    maybe_screenshot("done-tab-focus");
    keys({"Tab"});
    EXPECT_GT(focus_frame_pixels(), 100) << "the focused row shows it";
    maybe_screenshot("done-tab-row-focus");
    // One at a time: X gives keys typed in one go the same time stamp, and GLFW drops a second
    // press of a key with the time stamp of the first as a duplicate of its input method.
    for (const char* key : {"Tab", "shift+Tab", "shift+Tab"}) {
        keys({key});
    }
    EXPECT_EQ(focus_frame_pixels(), focused);
    EXPECT_EQ(opened_after(0), std::vector<std::string>{});
    close_and_expect_status_zero();
}

TEST_F(ProbeWindow, ButtonBelowALongListIsReachedByScrolling) {
    open("long");
    const auto before = button();
    ASSERT_TRUE(before);
    EXPECT_GT(before->y, 480) << "the list should push the button below the edge";
    keys({"Tab", "space"});
    EXPECT_EQ(opened_after(1), std::vector<std::string>{expected_line()});
    const auto after = button();
    ASSERT_TRUE(after);
    EXPECT_LE(after->y + after->height, 480) << "focusing the button scrolls it into view";
    close_and_expect_status_zero();
}

// A desktop at 192 dpi (content scale 2) gets a window, text and widgets twice as large.
TEST_F(ProbeWindow, FollowsTheScreensContentScale) {
    const auto measure = [&] {
        std::pair<std::string, Rect> result;
        const auto rect = button();
        EXPECT_TRUE(rect);
        auto geometry = xdotool(x_.display(), {"getwindowgeometry", std::to_string(window_)});
        EXPECT_TRUE(geometry) << geometry.error();
        const std::string text = geometry ? *geometry : "";
        result.first = text.substr(text.find("Geometry: ") + 10);
        result.second = rect.value_or(Rect{});
        close_and_expect_status_zero();
        return result;
    };
    open("done");
    const auto [normal_size, normal_button] = measure();
    ASSERT_TRUE(set_screen_dpi(x_.display(), 192));
    open("done");
    const auto [double_size, double_button] = measure();

    EXPECT_EQ(normal_size, "640x480\n");
    EXPECT_EQ(double_size, "1280x960\n");
    EXPECT_NEAR(double_button.height, 2 * normal_button.height, 2);
    // The rasterizer rounds each advance to whole pixels at each size: up to a pixel a letter
    // ("Ordner öffnen" has 13).
    EXPECT_NEAR(double_button.width, 2 * normal_button.width, 13);
    if (const char* folder = std::getenv("INSTALLER_SCREENSHOTS")) {
        open("done");
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(screenshot(x_.display(), std::string(folder) + "/done-192dpi.png"));
    }
}

// The children of a process, zombies included; empty when it has none.
std::string children_of(pid_t pid) {
    std::string all;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream list(task.path() / "children");
        all.append(std::istreambuf_iterator<char>(list), std::istreambuf_iterator<char>());
    }
    return all;
}

// Without an opener on PATH a click starts nothing and shows nothing; once an opener is there
// again, the same button starts it.
TEST_F(ProbeWindow, MissingOpenerChangesNothingAndTheButtonStaysUsable) {
    open("done", /*with_opener=*/false);
    point_at_button();  // hovered before the clicks as after them
    const std::string before = settled_checksum();
    click(1);
    click(1);
    const std::string after = settled_checksum();
    ASSERT_TRUE(probe_->running()) << probe_->stderr_text();
    EXPECT_EQ(after, before) << "the window changed";
    EXPECT_EQ(children_of(probe_->pid()), "");

    add_opener();
    click(1);
    EXPECT_EQ(opened_after(1), std::vector<std::string>{expected_line()});
    close_and_expect_status_zero();
}

// Names in Cyrillic, Greek and Chinese, an emoji, a Russian failure text and the home folder
// "иван": every character has a glyph of its own, from the built-in font or an installed one
// (the emoji, beyond 16 bits, from a colour font). U+0378, which no font has, alone stays U+FFFD,
// and once it has been looked up it costs no more frames. The opener gets the path's bytes.
TEST_F(ProbeWindow, DrawsEveryCharacterThatSomeInstalledFontHas) {
    home_name_ = "иван";
    open("scripts");
    ASSERT_TRUE(button());
    std::optional<std::string> missing;
    for (int i = 0; i < 100 && missing != "378"; ++i) {
        std::this_thread::sleep_for(50ms);
        missing = last_line("missing");
    }
    EXPECT_EQ(missing, "378");
    maybe_screenshot("scripts");

    std::this_thread::sleep_for(500ms);
    const auto frames = last_line("frame");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(last_line("frame"), frames) << "an idle window draws no frames";

    click(1);
    EXPECT_EQ(opened_after(1), std::vector<std::string>{expected_line()});
    close_and_expect_status_zero();
}

// A frame that looks like the one on screen is not drawn again, but pixels the X server has
// dropped are: after the window was unmapped and mapped again, its content is back.
TEST_F(ProbeWindow, ContentComesBackAfterTheWindowWasHidden) {
    open("done");
    ASSERT_TRUE(button());
    const std::string shown = settled_checksum();
    for (const char* step : {"windowunmap", "windowmap"}) {
        auto done = xdotool(x_.display(), {step, "--sync", std::to_string(window_)});
        ASSERT_TRUE(done) << done.error();
    }
    EXPECT_EQ(settled_checksum(), shown);
    close_and_expect_status_zero();
}

struct PhaseCase {
    const char* phase;
    bool red;  // whether the error red shows
};

class ProbePhases : public ProbeWindow, public ::testing::WithParamInterface<PhaseCase> {};

// Every phase draws, shows red exactly where something failed, and closes with status 0. Set
// INSTALLER_SCREENSHOTS to a folder to keep a picture of each.
TEST_P(ProbePhases, DrawsAndClosesWithStatusZero) {
    open(GetParam().phase);
    std::this_thread::sleep_for(500ms);
    auto red = count_pixels(x_.display(), window_, 255, 0, 0);
    ASSERT_TRUE(red) << red.error();
    if (GetParam().red) {
        EXPECT_GT(*red, 0);
    } else {
        EXPECT_EQ(*red, 0);
    }
    if (const char* folder = std::getenv("INSTALLER_SCREENSHOTS")) {
        auto saved =
            screenshot(x_.display(), std::string(folder) + "/" + GetParam().phase + ".png");
        EXPECT_TRUE(saved) << saved.error();
    }
    close_and_expect_status_zero();
}

INSTANTIATE_TEST_SUITE_P(Phases, ProbePhases,
                         ::testing::Values(PhaseCase{"loading", false}, PhaseCase{"failed", true},
                                           PhaseCase{"installing", true}, PhaseCase{"done", true},
                                           PhaseCase{"long", false}),
                         [](const auto& test) { return std::string(test.param.phase); });

}  // namespace
}  // namespace installer::testing
