// The window as a screen reader reads it: a private accessibility bus with at-spi2-core's
// registry, the real shell and view in a probe or the real installer under Xvfb, and an AT-SPI
// client (pyatspi) that reads the tree and presses the button.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/a11y_bus.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

using Clock = std::chrono::steady_clock;

class ScreenReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << x_.error();
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        std::filesystem::create_directory(bin());
        // An `xdg-open` that logs its arguments, alone on the window's PATH.
        const std::string opener = bin() + "/xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log_path()
                              << "'\n";
        ::chmod(opener.c_str(), 0755);
    }

    void start(std::vector<std::string> argv) {
        window_.emplace(std::move(argv), environment({{"DISPLAY", x_.display()},
                                                      {"HOME", home_.str()},
                                                      {"PATH", bin()},
                                                      {"AT_SPI_BUS_ADDRESS", bus_.address()}}));
        ASSERT_TRUE(window_->started()) << window_->error();
        const auto window = find_window(x_.display(), "Programm-Installer");
        ASSERT_TRUE(window) << window_->stderr_text();
        window_id_ = *window;
    }

    // What the client reads: the application's tree, one object a line.
    Result<std::string> client(const std::string& command,
                               const std::vector<std::string>& arguments = {}) const {
        std::vector<std::string> argv{"/usr/bin/python3", INSTALLER_ATSPI_CLIENT, command};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_tool(std::move(argv),
                        environment({{"AT_SPI_BUS_ADDRESS", bus_.address()},
                                     {"HOME", home_.str()},
                                     {"PATH", "/usr/bin:/bin"}}),
                        60s);
    }

    // Reads the tree until every line of `expected` is in it (or 30 s have passed); gives the
    // last reading, so that a failure shows what the screen reader saw instead.
    std::string tree_with(const std::vector<std::string>& expected) const {
        return tree_where([&](const std::string& tree) {
            return std::all_of(expected.begin(), expected.end(),
                               [&](const std::string& line) { return has_line(tree, line); });
        });
    }

    template <class Predicate>
    std::string tree_where(Predicate wanted) const {
        std::string last;
        const auto deadline = Clock::now() + 30s;
        do {
            auto tree = client("dump");
            last = tree ? *tree : tree.error();
            if (tree && wanted(last)) {
                return last;
            }
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < deadline);
        return last;
    }

    void expect_lines(const std::vector<std::string>& expected) const {
        const std::string tree = tree_with(expected);
        for (const std::string& line : expected) {
            EXPECT_TRUE(has_line(tree, line)) << "missing: " << line << "\nin:\n" << tree;
        }
    }

    std::string bin() const { return home_.str() + "/bin"; }
    std::string folder() const { return home_.str() + "/Bastelbox"; }
    std::string log_path() const { return home_.str() + "/opened.log"; }

    std::vector<std::string> opened() const { return read_lines(log_path()); }

    // Waits until `count` openers have run, then a little longer for any stray one.
    std::vector<std::string> opened_after(std::size_t count) const {
        const auto deadline = Clock::now() + 20s;
        while (opened().size() < count && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(500ms);
        return opened();
    }

    void close_and_expect_status_zero() {
        ASSERT_TRUE(close_window(x_.display(), window_id_));
        EXPECT_EQ(window_->wait(20s), 0) << window_->stderr_text();
    }

    Xvfb x_;
    AccessibilityBus bus_{x_.display()};
    TempDir home_;
    std::optional<Child> window_;
    unsigned long window_id_ = 0;
};

TEST_F(ScreenReader, ReadsTheFinishedRunRowByRow) {
    start({INSTALLER_WINDOW_PROBE, "done"});
    expect_lines({
        "application | Programm-Installer",
        "  frame | Programm-Installer | extents=0,0,640,480",
        "      list item | wartet ✓ aktuell",
        "        label | wartet | text=wartet",
        "      list item | installiert ✓ installiert",
        "      list item | über-voll ✗ Größe stimmt nicht: 1500 statt 1000",
        "        label | ✗ Verbindung abgebrochen (os error 104) | "
        "text=✗ Verbindung abgebrochen (os error 104)",
        "    label | Fertig. Die Programme liegen in " + folder() +
            " | text=Fertig. Die Programme liegen in " + folder(),
    });
    const std::string tree = tree_with({"    push button | Ordner öffnen | actions=click"});
    EXPECT_NE(tree.find("    heading | Programm-Installer | text=Programm-Installer | extents="),
              std::string::npos)
        << tree;
    EXPECT_NE(tree.find("    push button | Ordner öffnen | actions=click | extents="),
              std::string::npos)
        << tree;
    // Separators are not read out; every object has a place on the screen.
    EXPECT_EQ(tree.find("separator"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("extents=0,0,0,0"), std::string::npos) << tree;
    close_and_expect_status_zero();
}

// The window draws only the rows in view; a screen reader still reads every row, those below
// the window's edge placed below it.
TEST_F(ScreenReader, ReadsTheRowsOutOfViewOfALongList) {
    start({INSTALLER_WINDOW_PROBE, "long"});
    const std::string tree = tree_with({"      list item | programm-1 ✓ installiert",
                                        "      list item | programm-60 ✓ installiert",
                                        "        label | programm-60 | text=programm-60",
                                        "    push button | Ordner öffnen | actions=click"});
    for (int i = 1; i <= 60; ++i) {
        EXPECT_TRUE(
            has_line(tree, "      list item | programm-" + std::to_string(i) + " ✓ installiert"))
            << i << "\n"
            << tree;
    }
    for (const char* row : {"programm-50", "programm-59"}) {
        const std::string line =
            std::string("      list item | ") + row + " ✓ installiert | extents=";
        const auto at = tree.find(line);
        ASSERT_NE(at, std::string::npos) << tree;
        const auto y = tree.find(',', at + line.size()) + 1;
        EXPECT_GT(std::stoi(tree.substr(y)), 480) << row << " lies below the window's edge";
    }
    EXPECT_EQ(tree.find("extents=0,0,0,0"), std::string::npos) << tree;
    close_and_expect_status_zero();
}

// The rows of the long list as the screen reader reads them: "programm-N", its extents, and
// whether it shows and has the focus.
struct ListItemLine {
    int number = 0;
    int y = 0;
    int height = 0;
    bool showing = false;
    bool focused = false;
};

std::vector<ListItemLine> list_items(const std::string& tree) {
    std::vector<ListItemLine> items;
    const std::string head = "      list item | programm-";
    for (std::size_t at = tree.find(head); at != std::string::npos; at = tree.find(head, at + 1)) {
        const std::string line = tree.substr(at, tree.find('\n', at) - at);
        ListItemLine item;
        item.number = std::stoi(line.substr(head.size()));
        const auto extents = line.find("extents=");
        if (extents == std::string::npos) {
            continue;
        }
        int x = 0;
        int width = 0;
        std::sscanf(line.c_str() + extents, "extents=%d,%d,%d,%d", &x, &item.y, &width,
                    &item.height);
        item.showing = line.find("| showing") != std::string::npos;
        item.focused = line.ends_with("| focused");
        items.push_back(item);
    }
    return items;
}

// The list takes the keyboard: the arrows, Page Up and Down, Home, End and typing a name move the
// focus, the focused row comes into view, and after each scroll the rows say where they are: the
// rows in view show, one row pitch apart, inside the window, and no other row shows.
bool button_focused(const std::string& tree) {
    const auto button = tree.find("push button | Ordner öffnen | actions=click | extents=");
    const auto end = tree.find('\n', button);
    return button != std::string::npos && end != std::string::npos &&
           tree.substr(0, end).ends_with("| focused");
}

// The rows of the long list after a scroll: the rows in view show, one row pitch apart and
// inside the window, no other row shows, and every row lies a whole number of pitches from the
// others. Gives the pitch.
float expect_rows_in_place(const std::vector<ListItemLine>& items, const std::string& where,
                           const std::string& tree) {
    std::vector<ListItemLine> shown;
    for (const ListItemLine& row : items) {
        const bool in_window = row.y + row.height > 0 && row.y < 480;
        EXPECT_EQ(row.showing, in_window)
            << where << ": programm-" << row.number << " at " << row.y << "\n"
            << tree;
        if (row.showing) {
            shown.push_back(row);
        }
    }
    if (shown.size() < 10) {
        ADD_FAILURE() << where << ": only " << shown.size() << " rows show\n" << tree;
        return 0.0F;
    }
    const float pitch = static_cast<float>(shown.back().y - shown.front().y) /
                        static_cast<float>(shown.back().number - shown.front().number);
    EXPECT_GT(pitch, static_cast<float>(shown.front().height)) << where << "\n" << tree;
    for (std::size_t i = 1; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].number, shown[i - 1].number + 1) << where << "\n" << tree;
    }
    for (const ListItemLine& row : items) {
        const float expected = static_cast<float>(shown.front().y) +
                               static_cast<float>(row.number - shown.front().number) * pitch;
        EXPECT_NEAR(static_cast<float>(row.y), expected, 1.5F)
            << where << ": programm-" << row.number << "\n"
            << tree;
    }
    return pitch;
}

// The list takes the keyboard: the arrows, Page Up and Down, Home, End and typing a name move the
// focus, and the focused row comes into view, framed by the focus highlight where the screen
// reader is told it is. After each scroll, by a key, the wheel or the button taking the focus,
// the rows say where they are.
TEST_F(ScreenReader, TheKeyboardWalksALongListAndTheRowsSayWhereTheyAre) {
    start({INSTALLER_WINDOW_PROBE, "long"});
    tree_with({"    push button | Ordner öffnen | actions=click"});
    ASSERT_TRUE(xdotool(x_.display(), {"windowfocus", "--sync", std::to_string(window_id_)}));

    struct Step {
        std::vector<std::string> keys;  // xdotool key names; "type:" types the rest
        int first;                      // the focused row afterwards lies in first..last
        int last;
    };
    const std::vector<Step> steps = {
        {{}, 1, 1},
        {{"End"}, 60, 60},
        {{"Home"}, 1, 1},
        {{"Down", "Down"}, 3, 3},
        {{"Next"}, 9, 30},              // a page: at least five rows, at most a window's worth
        {{"type:programm-4"}, 40, 40},  // from the focused row on
        {{"type:programm-59"}, 59, 59},
        {{"Up"}, 58, 58},
        {{"Prior"}, 28, 53},
        {{"type:PROGRAMM-33"}, 33, 33},
    };
    int previous = 1;
    for (const Step& step : steps) {
        for (const std::string& key : step.keys) {
            if (key.starts_with("type:")) {
                std::this_thread::sleep_for(1100ms);  // a new name, not more of the last one
                ASSERT_TRUE(xdotool(x_.display(), {"type", "--delay", "50", key.substr(5)}));
            } else {
                ASSERT_TRUE(xdotool(x_.display(), {"key", key}));
            }
        }
        std::vector<ListItemLine> items;
        const auto focused_in_range = [&](const std::vector<ListItemLine>& rows) {
            return std::count_if(rows.begin(), rows.end(), [&](const ListItemLine& row) {
                       return row.focused && row.number >= step.first && row.number <= step.last &&
                              (row.number != previous || step.first == step.last);
                   }) == 1;
        };
        std::string tree = tree_where([&](const std::string& seen) {
            items = list_items(seen);
            // The focus moves at once; the scroll follows in the next frame.
            return items.size() == 60 && focused_in_range(items) &&
                   std::any_of(items.begin(), items.end(),
                               [](const ListItemLine& row) { return row.focused && row.showing; });
        });
        // A frame in the middle of the scroll may show rows where they were: the tree is taken
        // once it holds still.
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            const auto again = client("dump");
            if (!again || *again == tree) {
                break;
            }
            tree = *again;
            items = list_items(tree);
        }
        const std::string where = "after " + (step.keys.empty() ? "start" : step.keys.front());
        ASSERT_EQ(items.size(), 60u) << where << "\n" << tree;
        ASSERT_TRUE(focused_in_range(items)) << where << "\n" << tree;
        const float pitch = expect_rows_in_place(items, where, tree);
        const auto focused = std::find_if(items.begin(), items.end(),
                                          [](const ListItemLine& row) { return row.focused; });
        EXPECT_GE(focused->y, 0) << where << ": the focused row is in view\n" << tree;
        EXPECT_LE(focused->y + focused->height, 480) << where << "\n" << tree;
        previous = focused->number;
        if (step.keys.empty()) {
            continue;  // the focus is not shown until a key is used
        }
        // The focus highlight (the dark style's NavHighlight) frames the row on the screen that
        // the screen reader is told has the focus.
        const auto span = colour_span(x_.display(), window_id_, 66, 150, 250);
        ASSERT_TRUE(span) << span.error();
        ASSERT_TRUE(span->has_value()) << where << ": no focus highlight";
        const auto [top, bottom] = **span;
        EXPECT_LE(top, focused->y) << where;
        EXPECT_GE(bottom, focused->y + focused->height) << where;
        EXPECT_LT(bottom - top, pitch + 12.0F) << where << ": one row is framed";
    }

    // The wheel scrolls without moving the focus; the rows still say where they are.
    std::vector<ListItemLine> items;
    std::string tree = tree_where([](const std::string&) { return true; });
    const auto first_shown = [](const std::vector<ListItemLine>& rows) {
        const auto shown = std::find_if(rows.begin(), rows.end(),
                                        [](const ListItemLine& row) { return row.showing; });
        return shown == rows.end() ? 0 : shown->number;
    };
    const int before_wheel = first_shown(list_items(tree));
    ASSERT_TRUE(xdotool(x_.display(), {"mousemove", "--window", std::to_string(window_id_), "300",
                                       "200", "click", "--repeat", "4", "5"}));
    tree = tree_where([&](const std::string& seen) {
        items = list_items(seen);
        return items.size() == 60 && first_shown(items) > before_wheel;
    });
    ASSERT_GT(first_shown(items), before_wheel) << "the wheel did not scroll\n" << tree;
    expect_rows_in_place(items, "after the wheel", tree);
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                            [](const ListItemLine& row) { return row.focused; }),
              1)
        << tree;

    // Tab takes the focus to the button below the list, which scrolls to the end.
    ASSERT_TRUE(xdotool(x_.display(), {"key", "Tab"}));
    tree = tree_where([&](const std::string& seen) {
        items = list_items(seen);
        return items.size() == 60 && first_shown(items) > 40 && button_focused(seen);
    });
    ASSERT_GT(first_shown(items), 40) << "focusing the button scrolls to the end\n" << tree;
    expect_rows_in_place(items, "after Tab to the button", tree);
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                            [](const ListItemLine& row) { return row.focused; }),
              0)
        << tree;

    EXPECT_EQ(opened(), std::vector<std::string>{}) << "no key of the list presses the button";
    close_and_expect_status_zero();
}

TEST_F(ScreenReader, ReadsTheRunFailureInRed) {
    start({INSTALLER_WINDOW_PROBE, "failed"});
    expect_lines(
        {"    label | Fehler: Zeitüberschreitung bei der Verbindung (os error 110) ✗ … | "
         "text=Fehler: Zeitüberschreitung bei der Verbindung (os error 110) ✗ …"});
    close_and_expect_status_zero();
}

TEST_F(ScreenReader, TheClickActionStartsTheOpenerOnceEachTime) {
    start({INSTALLER_WINDOW_PROBE, "done"});
    tree_with({"    push button | Ordner öffnen | actions=click"});
    auto done = client("click");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "done\n");
    const std::string line = "1|" + folder();
    EXPECT_EQ(opened_after(1), std::vector<std::string>{line});
    done = client("click");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(opened_after(2), (std::vector<std::string>{line, line}));
    close_and_expect_status_zero();
}

// Screen readers get each character where it is drawn, in the text's own order: in a
// right-to-left name the first character is at the right edge, the boxes run leftwards without
// gaps, and the point in the middle of a box gives its character back. GetText keeps the order.
TEST_F(ScreenReader, CharactersOfARightToLeftNameAreWhereTheyAreDrawn) {
    start({INSTALLER_WINDOW_PROBE, "names", "עברית"});
    tree_where(
        [](const std::string& tree) { return tree.find("label | עברית") != std::string::npos; });
    const std::string label = "label:עברית|Text|";
    std::vector<std::string> calls = {label + "GetText|(int32 0, int32 -1)"};
    for (int i = 0; i < 5; ++i) {
        calls.push_back(label + "GetCharacterExtents|(int32 " + std::to_string(i) + ", uint32 1)");
    }
    auto answers = client("call", calls);
    ASSERT_TRUE(answers) << answers.error();
    std::istringstream lines(*answers);
    std::string text;
    std::getline(lines, text);
    EXPECT_EQ(text, "('עברית',)");
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::vector<Box> boxes;
    for (std::string line; std::getline(lines, line);) {
        Box box;
        ASSERT_EQ(
            std::sscanf(line.c_str(), "(%d, %d, %d, %d)", &box.x, &box.y, &box.width, &box.height),
            4)
            << line;
        boxes.push_back(box);
    }
    ASSERT_EQ(boxes.size(), 5U);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE("character " + std::to_string(i));
        EXPECT_GT(boxes[i].width, 2);
        EXPECT_GT(boxes[i].height, 10);
        if (i > 0) {
            // Left of the one before, touching it (boxes are rounded to whole pixels).
            EXPECT_NEAR(boxes[i].x + boxes[i].width, boxes[i - 1].x, 1);
        }
    }
    calls.clear();
    for (const Box& box : boxes) {
        calls.push_back(label + "GetOffsetAtPoint|(int32 " + std::to_string(box.x + box.width / 2) +
                        ", int32 " + std::to_string(box.y + box.height / 2) + ", uint32 1)");
    }
    answers = client("call", calls);
    ASSERT_TRUE(answers) << answers.error();
    EXPECT_EQ(*answers, "(0,)\n(1,)\n(2,)\n(3,)\n(4,)\n");
    close_and_expect_status_zero();
}

TEST_F(ScreenReader, KeyboardFocusOnTheButtonIsReported) {
    start({INSTALLER_WINDOW_PROBE, "done"});
    const std::string tree = tree_with({"    push button | Ordner öffnen | actions=click"});
    // From the start, something has the focus: the list, at its first row.
    const auto first = tree.find("      list item | wartet ✓ aktuell | extents=");
    ASSERT_NE(first, std::string::npos) << tree;
    EXPECT_EQ(tree.find("| focused\n"), tree.find('\n', first) - 9) << tree;
    auto focused = xdotool(x_.display(), {"windowfocus", "--sync", std::to_string(window_id_)});
    ASSERT_TRUE(focused) << focused.error();
    auto pressed = xdotool(x_.display(), {"key", "Tab"});
    ASSERT_TRUE(pressed) << pressed.error();
    // The row had the focus before the Tab: wait for the button to have it. For a frame the
    // row may still be reported focused beside it; the focus must then settle on the button.
    const std::string after = tree_where([](const std::string& seen) {
        const auto button = seen.find("    push button | Ordner öffnen | actions=click");
        return button != std::string::npos &&
               seen.substr(button, seen.find('\n', button) - button).ends_with("| focused") &&
               seen.find("| focused\n") == seen.rfind("| focused\n");
    });
    const auto at = after.find("    push button | Ordner öffnen | actions=click | extents=");
    ASSERT_NE(at, std::string::npos) << after;
    EXPECT_EQ(after.find("| focused\n"), after.find('\n', at) - 9) << "only the button has focus";
    close_and_expect_status_zero();
}

// Calls that no screen reader makes, each with AT-SPI's answer for what is not there: a
// character 0, an empty text, a zero box, the null object, no action. The window answers them
// all and goes on as before.
TEST_F(ScreenReader, HostileCallsGetTheDocumentedAnswers) {
    start({INSTALLER_WINDOW_PROBE, "done"});
    tree_with({"    push button | Ordner öffnen | actions=click"});
    // Longer than 30 bytes: the length at which a negative offset used to shift by 170.
    const std::string label = "Fertig. Die Programme liegen in " + folder();
    const std::string n = std::to_string(label.size());
    const std::string null_object = "(('app', '/org/a11y/atspi/null'),)";
    const std::string zero_box = "(0, 0, 0, 0)";
    const std::string no_text = "('', 0, 0)";
    struct Case {
        std::string call;
        std::string answer;
    };
    const std::string text = "label:Fertig.|Text|";
    const std::string frame = "frame:Programm-Installer|";
    const std::string button = "push button:Ordner öffnen|Action|";
    const std::vector<Case> cases = {
        {text + "GetCharacterAtOffset|(int32 -2,)", "(0,)"},
        {text + "GetCharacterAtOffset|(int32 -2147483648,)", "(0,)"},
        {text + "GetCharacterAtOffset|(int32 2147483647,)", "(0,)"},
        {text + "GetCharacterAtOffset|(int32 " + n + ",)", "(0,)"},
        {text + "GetCharacterAtOffset|(int32 0,)", "(70,)"},  // 'F': the label is still there
        {text + "GetCharacterExtents|(int32 2147483647, uint32 0)", zero_box},
        {text + "GetCharacterExtents|(int32 -2147483648, uint32 1)", zero_box},
        {text + "GetCharacterExtents|(int32 0, uint32 3)", zero_box},
        {text + "GetCharacterExtents|(int32 0, uint32 4294967295)", zero_box},
        {text + "GetRangeExtents|(int32 0, int32 2147483647, uint32 1)", zero_box},
        {text + "GetRangeExtents|(int32 -2147483648, int32 0, uint32 0)", zero_box},
        {text + "GetRangeExtents|(int32 5, int32 2, uint32 1)", zero_box},
        {text + "GetOffsetAtPoint|(int32 2147483647, int32 2147483647, uint32 0)", "(-1,)"},
        {text + "GetOffsetAtPoint|(int32 -2147483648, int32 -2147483648, uint32 2)", "(-1,)"},
        {text + "GetOffsetAtPoint|(int32 10, int32 10, uint32 7)", "(-1,)"},
        {text + "GetText|(int32 -2147483648, int32 2147483647)", "('" + label + "',)"},
        {text + "GetText|(int32 2147483647, int32 -2147483648)", "('',)"},
        {text + "GetText|(int32 2147483647, int32 2147483647)", "('',)"},
        {text + "GetTextAtOffset|(int32 2147483647, uint32 0)", no_text},
        {text + "GetTextAtOffset|(int32 -2147483648, uint32 1)", no_text},
        {text + "GetTextAtOffset|(int32 0, uint32 7)", no_text},
        {text + "GetTextBeforeOffset|(int32 2147483647, uint32 1)", no_text},
        {text + "GetTextBeforeOffset|(int32 -1, uint32 4294967295)", no_text},
        {text + "GetTextAfterOffset|(int32 2147483647, uint32 5)", no_text},
        {text + "GetTextAfterOffset|(int32 -2, uint32 0)", no_text},
        {text + "GetStringAtOffset|(int32 2147483647, uint32 1)", no_text},
        {text + "GetStringAtOffset|(int32 -2147483648, uint32 0)", no_text},
        {text + "GetStringAtOffset|(int32 0, uint32 5)", no_text},
        {text + "GetStringAtOffset|(int32 0, uint32 1)", "('Fertig. ', 0, 8)"},
        {text + "GetAttributes|(int32 2147483647,)", "({}, 0, 0)"},
        {text + "GetAttributeRun|(int32 -2147483648, true)", "({}, 0, 0)"},
        {frame + "Component|GetAccessibleAtPoint|(int32 2147483647, int32 -2147483648, uint32 0)",
         null_object},
        {frame + "Component|GetAccessibleAtPoint|(int32 -2147483648, int32 2147483647, uint32 2)",
         null_object},
        {frame + "Component|GetAccessibleAtPoint|(int32 2147483647, int32 2147483647, uint32 1)",
         null_object},
        {frame + "Component|GetAccessibleAtPoint|(int32 5, int32 5, uint32 3)", null_object},
        {frame + "Component|Contains|(int32 2147483647, int32 2147483647, uint32 2)", "(False,)"},
        {frame + "Component|GetExtents|(uint32 4294967295,)", "(" + zero_box + ",)"},
        {frame + "Component|GetPosition|(uint32 3,)", "(0, 0)"},
        {frame + "Accessible|GetChildAtIndex|(int32 -1,)", null_object},
        {frame + "Accessible|GetChildAtIndex|(int32 2147483647,)", null_object},
        {frame + "Accessible|GetChildAtIndex|(int32 -2147483648,)", null_object},
        {button + "DoAction|(int32 -1,)", "(False,)"},
        {button + "DoAction|(int32 1,)", "(False,)"},
        {button + "DoAction|(int32 -2147483648,)", "(False,)"},
        {button + "GetName|(int32 -1,)", "('',)"},
        {button + "GetName|(int32 2147483647,)", "('',)"},
        {button + "GetDescription|(int32 -2147483648,)", "('',)"},
    };
    std::vector<std::string> calls;
    for (const Case& c : cases) {
        calls.push_back(c.call);
    }
    const auto answers = client("call", calls);
    ASSERT_TRUE(answers) << answers.error();
    std::istringstream lines(*answers);
    for (const Case& c : cases) {
        std::string answer;
        std::getline(lines, answer);
        EXPECT_EQ(answer, c.answer) << c.call;
    }
    // Still alive and answering, and no refused action started the opener.
    EXPECT_TRUE(window_->running()) << window_->stderr_text();
    expect_lines({"    label | " + label + " | text=" + label,
                  "    push button | Ordner öffnen | actions=click"});
    EXPECT_EQ(opened(), std::vector<std::string>{});
    close_and_expect_status_zero();
}

// A client that floods the button with fire-and-forget clicks gets a few openers, not one per
// request, and none after it has gone.
TEST_F(ScreenReader, AFloodOfClicksStartsTheOpenerAFewTimes) {
    start({INSTALLER_WINDOW_PROBE, "done"});
    tree_with({"    push button | Ordner öffnen | actions=click"});
    const auto flood_start = Clock::now();
    const auto sent = client("flood", {"5000"});
    const auto flood_time = Clock::now() - flood_start;
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(*sent, "sent\n");
    // Requests still on the bus when the client left are answered; then the openers stop.
    std::size_t after_flood = opened_after(1).size();
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
        std::this_thread::sleep_for(1s);
        const std::size_t now = opened().size();
        if (now == after_flood) {
            break;
        }
        after_flood = now;
    }
    std::this_thread::sleep_for(2s);
    const std::size_t later = opened().size();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(flood_time).count();
    std::cout << "5000 requests in " << ms << " ms: " << after_flood << " openers, " << later
              << " two seconds later\n";
    EXPECT_GE(after_flood, 1U);
    // A click is pending until the bridge has taken the frame that delivered it, and the bridge
    // takes at most ten frames a second: that many openers while the client sends, a few at the
    // edges. One opener for each frame, as without merging, is six times as many.
    EXPECT_LE(later, 5 + static_cast<std::size_t>(ms) * 12 / 1000);
    EXPECT_EQ(later, after_flood) << "openers went on after the client had gone";
    // A person's click afterwards still opens the folder once.
    auto done = client("click");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(opened_after(later + 1).size(), later + 1);
    close_and_expect_status_zero();
}

// A registry that restarts knows no application; the window embeds itself in the new one.
TEST_F(ScreenReader, IsListedAgainAfterTheRegistryRestarts) {
    start({INSTALLER_WINDOW_PROBE, "done"});
    tree_with({"    push button | Ordner öffnen | actions=click"});
    ASSERT_TRUE(bus_.restart_registry()) << bus_.error();
    expect_lines(
        {"application | Programm-Installer", "  frame | Programm-Installer | extents=0,0,640,480",
         "      list item | wartet ✓ aktuell", "    push button | Ordner öffnen | actions=click"});
    close_and_expect_status_zero();
}

// The real installer against the local server: a download held at half its body.
TEST_F(ScreenReader, FollowsADownloadFromBarToResult) {
    HttpsServer server(
        {test_pki_options().cert_file, test_pki_options().key_file, INSTALLER_E2E_PORT});
    std::atomic<bool> release{false};
    server.handle("/manifest", [](Exchange& e) { e.respond(200, {}, "gross\nfehlt\n"); });
    server.handle("/gross", [&](Exchange& e) {
        if (e.request().method == "HEAD") {
            e.respond(200, {}, "");
            return;
        }
        e.send("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n");
        e.send(std::string(1000, 'x'));
        const auto deadline = Clock::now() + 60s;
        while (!release && Clock::now() < deadline) {
            e.pause(20ms);
        }
        e.send(std::string(1000, 'x'));
    });
    start({INSTALLER_E2E_BINARY});
    expect_lines({"      list item | gross 50%", "        label | gross | text=gross",
                  "      list item | fehlt …"});
    const std::string tree = tree_with({"      list item | gross 50%"});
    EXPECT_NE(tree.find("        progress bar | 50% | value=50/0..100 50% | extents="),
              std::string::npos)
        << tree;
    release = true;
    expect_lines({"      list item | gross ✓ installiert",
                  "        label | ✓ installiert | text=✓ installiert",
                  "      list item | fehlt ✗ https://localhost:" +
                      std::to_string(INSTALLER_E2E_PORT) + "/fehlt: status code 404",
                  "    label | Fertig. Die Programme liegen in " + folder() +
                      " | text=Fertig. Die Programme liegen in " + folder()});
    close_and_expect_status_zero();
}

// Keys reach the screen reader before the window: a listener that behaves as Orca's does hears
// each press and release first and keeps its own commands.
class ScreenReaderKeys : public ScreenReader {
protected:
    // The window with keyboard focus on its button.
    void start_with_focused_button() {
        start({INSTALLER_WINDOW_PROBE, "done"});
        tree_with({"    push button | Ordner öffnen | actions=click"});
        ASSERT_TRUE(xdotool(x_.display(), {"windowfocus", "--sync", std::to_string(window_id_)}));
        key("Tab");
        const std::string tree = tree_where([](const std::string& seen) {
            return seen.find("actions=click | extents=") != std::string::npos &&
                   seen.find("| focused\n", seen.find("actions=click | extents=")) !=
                       std::string::npos;
        });
        ASSERT_NE(tree.find("push button | Ordner öffnen | actions=click | extents="),
                  std::string::npos);
        ASSERT_NE(tree.find("| focused\n"), std::string::npos) << tree;
    }

    Child start_tool(std::vector<std::string> argv, const std::string& ready) {
        Child tool(std::move(argv), environment({{"AT_SPI_BUS_ADDRESS", bus_.address()},
                                                 {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                                 {"HOME", home_.str()},
                                                 {"PATH", "/usr/bin:/bin"}}));
        const auto deadline = Clock::now() + 30s;
        while (tool.stdout_text().find(ready) == std::string::npos && tool.running() &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_NE(tool.stdout_text().find(ready), std::string::npos) << tool.stderr_text();
        return tool;
    }

    Result<std::string> client_with(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"/usr/bin/python3", INSTALLER_ATSPI_CLIENT});
        return run_tool(std::move(arguments), environment({{"AT_SPI_BUS_ADDRESS", bus_.address()},
                                                           {"HOME", home_.str()},
                                                           {"PATH", "/usr/bin:/bin"}}));
    }

    Child start_listener() {
        return start_tool({"/usr/bin/python3", INSTALLER_ATSPI_CLIENT, "listen"}, "listening\n");
    }

    // Counts the window's calls to the registry.
    Child start_monitor() {
        return start_tool({"dbus-monitor", "--address", bus_.address(),
                           "type='method_call',member='NotifyListenersSync'"},
                          "member=NameLost");
    }

    void key(const std::string& name) { ASSERT_TRUE(xdotool(x_.display(), {"key", name})); }

    // Waits until `tool` has printed `text` (or 20 s have passed).
    static bool printed(const Child& tool, const std::string& text) {
        const auto deadline = Clock::now() + 20s;
        while (tool.stdout_text().find(text) == std::string::npos && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return tool.stdout_text().find(text) != std::string::npos;
    }

    // Taps Shift until the listener hears it: then the window knows of the listener.
    static bool heard_by(const Child& listener, const std::string& display) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            if (!xdotool(display, {"key", "Shift_L"})) {
                return false;
            }
            if (printed(listener, "release keysym=0xffe1")) {
                return true;
            }
        }
        return false;
    }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(ScreenReaderKeys, TheReaderHearsEachKeyFirstAndKeepsItsOwn) {
    start_with_focused_button();
    Child listener = start_listener();
    ASSERT_TRUE(heard_by(listener, x_.display())) << listener.stdout_text();

    // Keypad Enter is the reader's "Where am I": it must not press the button.
    key("KP_Enter");
    key("Insert+KP_Enter");
    ASSERT_TRUE(printed(listener, "release keysym=0xff63")) << listener.stdout_text();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(opened(), std::vector<std::string>{}) << "the reader kept KP_Enter";
    const std::string heard = listener.stdout_text();
    EXPECT_EQ(count(heard, "press keysym=0xff8d hw=104 mods=0 string='KP_Enter' text=1\n"), 2U)
        << heard;
    EXPECT_EQ(count(heard, "release keysym=0xff8d hw=104 mods=0 string='KP_Enter' text=1\n"), 2U)
        << heard;

    // Space is not the reader's: the button opens the folder once.
    key("space");
    EXPECT_EQ(opened_after(1), std::vector<std::string>{"1|" + folder()});
    ASSERT_TRUE(printed(listener, "release keysym=0x20")) << listener.stdout_text();
    EXPECT_NE(listener.stdout_text().find("press keysym=0x20 hw=65 mods=0 string='space' text=1\n"),
              std::string::npos)
        << listener.stdout_text();

    // Modifiers as X has them, and the text the key types; keys come in the order typed.
    key("shift+a");
    key("b");
    key("c");
    ASSERT_TRUE(printed(listener, "release keysym=0x63")) << listener.stdout_text();
    const std::string typed = listener.stdout_text();
    const auto a = typed.find("press keysym=0x41 hw=38 mods=1 string='A' text=1\n");
    const auto b = typed.find("press keysym=0x62 hw=56 mods=0 string='b' text=1\n");
    const auto c = typed.find("press keysym=0x63 hw=54 mods=0 string='c' text=1\n");
    ASSERT_NE(a, std::string::npos) << typed;
    ASSERT_NE(b, std::string::npos) << typed;
    ASSERT_NE(c, std::string::npos) << typed;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(typed.find("release keysym=0x62"), c);
    close_and_expect_status_zero();
}

// Without a listener the registry is never asked; once one registers it is, and once that client
// leaves the bus (without deregistering), it is no longer.
TEST_F(ScreenReaderKeys, TheRegistryIsAskedOnlyWhileSomeoneListens) {
    start_with_focused_button();
    Child monitor = start_monitor();
    key("space");
    EXPECT_EQ(opened_after(1), std::vector<std::string>{"1|" + folder()});
    EXPECT_EQ(count(monitor.stdout_text(), "member=NotifyListenersSync"), 0U)
        << monitor.stdout_text();

    {
        Child listener = start_listener();
        ASSERT_TRUE(heard_by(listener, x_.display())) << listener.stdout_text();
        EXPECT_GT(count(monitor.stdout_text(), "member=NotifyListenersSync"), 0U);
        listener.kill(SIGKILL);
        listener.wait(5s);
    }
    std::this_thread::sleep_for(1s);  // the bus tells the window that the listener is gone
    const std::size_t asked = count(monitor.stdout_text(), "member=NotifyListenersSync");
    key("space");
    EXPECT_EQ(opened_after(2).size(), 2U);
    EXPECT_EQ(count(monitor.stdout_text(), "member=NotifyListenersSync"), asked)
        << monitor.stdout_text();
    close_and_expect_status_zero();
}

// A registry that hangs while a listener is registered delays each key by the timeout, no more.
TEST_F(ScreenReaderKeys, AStalledRegistryDoesNotFreezeTheKeyboard) {
    start_with_focused_button();
    Child listener = start_listener();
    ASSERT_TRUE(heard_by(listener, x_.display())) << listener.stdout_text();
    const pid_t registry = bus_.registry_pid();
    ASSERT_GT(registry, 0);
    ASSERT_EQ(::kill(registry, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{registry};

    const auto pressed = Clock::now();
    key("space");
    while (opened().empty() && Clock::now() < pressed + 10s) {
        std::this_thread::sleep_for(10ms);
    }
    const auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
    std::printf("a key with a stalled registry: opened after %lld ms\n",
                static_cast<long long>(delay.count()));
    EXPECT_EQ(opened(), std::vector<std::string>{"1|" + folder()});
    EXPECT_LT(delay, 3s) << "press and release each wait half a second at most";
    close_and_expect_status_zero();
}

// Any client can send the registry's listener signals; the window believes only the registry.
TEST_F(ScreenReaderKeys, OnlyTheRegistrySaysWhoListens) {
    start_with_focused_button();
    Child monitor = start_monitor();
    const auto fake = [&](const std::string& member, const std::string& name) {
        auto sent = client_with({"fake", member, name, "/org/a11y/atspi/listeners/7"});
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, "sent\n");
    };
    fake("KeystrokeListenerRegistered", ":1.999");
    std::this_thread::sleep_for(500ms);
    key("space");
    EXPECT_EQ(opened_after(1).size(), 1U);
    EXPECT_EQ(count(monitor.stdout_text(), "member=NotifyListenersSync"), 0U)
        << "a listener that only a client claims is no listener";

    Child listener = start_listener();
    ASSERT_TRUE(heard_by(listener, x_.display())) << listener.stdout_text();
    fake("KeystrokeListenerDeregistered", ":1.999");
    fake("KeystrokeListenerDeregistered", "*");
    std::this_thread::sleep_for(500ms);
    key("KP_Enter");
    ASSERT_TRUE(printed(listener, "release keysym=0xff8d")) << "still asked";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(opened().size(), 1U) << "the reader still keeps its keys";
    close_and_expect_status_zero();
}

// With an accessibility bus named that nobody serves, the window works as without one.
TEST(NoScreenReader, ADeadBusAddressChangesNothing) {
    Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir home;
    Child probe({INSTALLER_WINDOW_PROBE, "done"},
                environment({{"DISPLAY", x.display()},
                             {"HOME", home.str()},
                             {"PATH", "/usr/bin:/bin"},
                             {"AT_SPI_BUS_ADDRESS", "unix:path=" + home.str() + "/no-bus"}}));
    ASSERT_TRUE(probe.started()) << probe.error();
    const auto window = find_window(x.display(), "Programm-Installer");
    ASSERT_TRUE(window) << probe.stderr_text();
    ASSERT_TRUE(close_window(x.display(), *window));
    EXPECT_EQ(probe.wait(20s), 0) << probe.stderr_text();
    EXPECT_EQ(probe.stderr_text(), "");
}

}  // namespace
}  // namespace installer::testing
