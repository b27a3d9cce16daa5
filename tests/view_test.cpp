#include "ui/view.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "state/shared.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "ui/frame_recorder.hpp"
#include "ui/imgui_area.hpp"
#include "ui/opener.hpp"
#include "ui/row_copy.hpp"

namespace installer {
namespace {

using namespace std::chrono_literals;

// Records what the view adds, one string per element; a row is "row(a | b)".
class RecordingArea final : public Area {
public:
    std::vector<std::string> elements;
    bool click = false;  // whether the button reports a click
    std::function<void()> after_heading;

    void heading(std::string_view text) override {
        add("heading:" + std::string(text));
        if (after_heading) {
            after_heading();
        }
    }
    void label(std::string_view text) override { add("label:" + std::string(text)); }
    void coloured_label(Colour colour, std::string_view text) override {
        const bool red = colour == Colour{255, 0, 0, 255};
        add((red ? "red:" : "coloured:") + std::string(text));
    }
    void separator() override { add("separator"); }
    void spinner() override { add("spinner"); }
    void progress_bar(float, std::string_view text) override { add("bar:" + std::string(text)); }
    bool button(std::string_view text) override {
        add("button:" + std::string(text));
        return click;
    }
    void horizontal(const std::function<void(Area&)>& contents) override {
        row_ = std::vector<std::string>{};
        contents(*this);
        std::string joined;
        for (const std::string& element : *row_) {
            joined += (joined.empty() ? "" : " | ") + element;
        }
        row_.reset();
        add("row(" + joined + ")");
    }

private:
    void add(std::string element) { (row_ ? *row_ : elements).push_back(std::move(element)); }
    std::optional<std::vector<std::string>> row_;
};

using Elements = std::vector<std::string>;

Elements draw(GuardedShared& shared, bool click = false) {
    RecordingArea area;
    area.click = click;
    draw_frame(shared, area);
    return area.elements;
}

std::vector<Item> every_status() {
    return {{"wartet", status::Waiting{}},
            {"aktuell", status::UpToDate{}},
            {"lädt", status::Downloading{999, 1000}},
            {"fertig", status::Installed{}},
            {"kaputt", status::Failed{"Verbindung abgebrochen (os error 104)"}}};
}

const Elements kEveryStatusRows = {
    "row(label:wartet | label:…)",
    "row(label:aktuell | label:✓ aktuell)",
    "row(label:lädt | bar:99%)",
    "row(label:fertig | label:✓ installiert)",
    "row(label:kaputt | red:✗ Verbindung abgebrochen (os error 104))",
};

struct PhaseCase {
    const char* name;
    Phase phase;
    std::vector<Item> items;
    Elements expected;
};

Elements concat(Elements a, const Elements& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DrawFrame : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(DrawFrame, DrawsThePhaseTopToBottom) {
    ScopedEnv home("HOME", "/home/user");
    GuardedShared shared;
    shared.with_lock([](Shared& record) {
        record.phase = GetParam().phase;
        record.items = GetParam().items;
    });
    EXPECT_EQ(draw(shared), GetParam().expected);
}

const Elements kTop = {"heading:Programm-Installer", "separator"};
const Elements kDoneFooter = {"label:Fertig. Die Programme liegen in /home/user/Bastelbox",
                              "button:Ordner öffnen"};

INSTANTIATE_TEST_SUITE_P(
    Phases, DrawFrame,
    ::testing::Values(
        PhaseCase{"Loading",
                  phase::Loading{},
                  {},
                  concat(kTop, {"label:Lade Programmliste …", "spinner"})},
        PhaseCase{"Failed",
                  phase::Failed{"Home-Verzeichnis nicht gefunden"},
                  {},
                  concat(kTop, {"red:Fehler: Home-Verzeichnis nicht gefunden"})},
        PhaseCase{"InstallingEmpty", phase::Installing{}, {}, concat(kTop, {"separator"})},
        PhaseCase{"DoneEmpty", phase::Done{}, {}, concat(concat(kTop, {"separator"}), kDoneFooter)},
        PhaseCase{"InstallingEveryStatus", phase::Installing{}, every_status(),
                  concat(concat(kTop, kEveryStatusRows), {"separator"})},
        PhaseCase{"DoneEveryStatus", phase::Done{}, every_status(),
                  concat(concat(concat(kTop, kEveryStatusRows), {"separator"}), kDoneFooter)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DrawFrame, DoneWithoutHomeLeavesOutTheFolderAndTheButton) {
    ScopedEnv home("HOME", std::nullopt);
    GuardedShared shared;
    shared.with_lock([](Shared& record) {
        record.phase = phase::Done{};
        record.items = {{"a", status::Installed{}}};
    });
    EXPECT_EQ(draw(shared, /*click=*/true),
              concat(kTop, {"row(label:a | label:✓ installiert)", "separator"}));
}

struct ProgressCase {
    std::uint64_t done;
    std::uint64_t total;
    float fraction;
    const char* text;
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, ShowsTheTruncatedWholePercent) {
    const auto& c = GetParam();
    const auto progress = progress_of(status::Downloading{c.done, c.total});
    EXPECT_FLOAT_EQ(progress.fraction, c.fraction);
    EXPECT_EQ(progress.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Fractions, Progress,
    ::testing::Values(ProgressCase{0, 0, 0.0F, "0%"},          // no size known
                      ProgressCase{123, 0, 0.0F, "0%"},        // no size known, bytes flowing
                      ProgressCase{0, 1000, 0.0F, "0%"},       //
                      ProgressCase{5, 1000, 0.005F, "0%"},     //
                      ProgressCase{999, 1000, 0.999F, "99%"},  // never rounded up
                      ProgressCase{29, 100, 0.29F, "29%"},     // single precision keeps 29
                      ProgressCase{1, 3, 1.0F / 3.0F, "33%"},
                      ProgressCase{1000, 1000, 1.0F, "100%"},
                      ProgressCase{1500, 1000, 1.0F, "100%"}),  // more than announced
    [](const auto& test) {
        return std::to_string(test.param.done) + "Of" + std::to_string(test.param.total);
    });

// The frame holds the lock from heading to end: a write that starts meanwhile waits.
TEST(DrawFrame, HoldsTheLockForTheWholeFrame) {
    GuardedShared shared;
    Repaint repaint;
    publish(shared, repaint, {"a"});
    std::thread writer;
    RecordingArea area;
    area.after_heading = [&] {
        writer = std::thread([&] { set_status(shared, repaint, 0, status::Installed{}); });
        std::this_thread::sleep_for(50ms);
    };
    draw_frame(shared, area);
    writer.join();
    EXPECT_EQ(area.elements, concat(kTop, {"row(label:a | label:…)", "separator"}));
    EXPECT_EQ(draw(shared), concat(kTop, {"row(label:a | label:✓ installiert)", "separator"}));
}

// A worker writing as a download does while the window draws: every frame is one consistent
// record (rows only once the list is published, each row a known shape).
TEST(DrawFrame, FramesStayConsistentWhileTheWorkerWrites) {
    GuardedShared shared;
    Repaint repaint;
    std::thread worker([&] {
        publish(shared, repaint, {"a", "b"});
        for (std::uint64_t done = 0; done <= 2000; done += 10) {
            set_status(shared, repaint, 0, status::Downloading{done, 2000});
        }
        set_status(shared, repaint, 0, status::Installed{});
        set_status(shared, repaint, 1, status::UpToDate{});
        finish(shared, repaint);
    });
    for (;;) {
        const Elements frame = draw(shared);
        ASSERT_GE(frame.size(), 3u);
        if (frame[2] == "label:Lade Programmliste …") {
            EXPECT_EQ(frame.size(), 4u);
            continue;
        }
        ASSERT_GE(frame.size(), 5u) << "rows and the list's phase arrive together";
        EXPECT_EQ(frame[3].rfind("row(label:b | ", 0), 0u);
        if (frame.back() == "button:Ordner öffnen") {
            break;
        }
    }
    worker.join();
}

// A recording `xdg-open` first on PATH.
class Opener : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir_.path() / "bin");
        const std::string script = (dir_.path() / "bin" / "xdg-open").string();
        std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log_path()
                              << "'\n";
        ::chmod(script.c_str(), 0755);
        path_.emplace("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
    }

    std::string log_path() const { return (dir_.path() / "opened.log").string(); }

    std::vector<std::string> opened(std::size_t expected) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::vector<std::string> lines;
        do {
            lines.clear();
            std::ifstream log(log_path());
            for (std::string line; std::getline(log, line);) {
                lines.push_back(line);
            }
            if (lines.size() >= expected) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return lines;
    }

    // Draws frames until every opener started so far has been collected.
    static bool all_reaped(GuardedShared& shared) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (unreaped_openers() != 0 && std::chrono::steady_clock::now() < deadline) {
            draw(shared);
            std::this_thread::sleep_for(10ms);
        }
        return unreaped_openers() == 0;
    }

    TempDir dir_;
    std::optional<ScopedEnv> path_;
};

// The label shows broken bytes as U+FFFD; the opener gets them unchanged. Each click one more.
TEST_F(Opener, EachClickStartsOneOpenerWithTheFolderBytesUnchanged) {
    ScopedEnv home("HOME",
                   "/home/\xFF"
                   "user");
    GuardedShared shared;
    shared.with_lock([](Shared& record) { record.phase = phase::Done{}; });

    const Elements frame = draw(shared, /*click=*/true);
    EXPECT_EQ(frame.at(3),
              "label:Fertig. Die Programme liegen in /home/\xEF\xBF\xBDuser/Bastelbox");
    EXPECT_EQ(opened(1), std::vector<std::string>{"1|/home/\xFFuser/Bastelbox"});

    draw(shared, /*click=*/true);
    EXPECT_EQ(opened(2).size(), 2u);
    draw(shared, /*click=*/false);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(opened(2).size(), 2u);
    EXPECT_TRUE(all_reaped(shared));
}

TEST_F(Opener, MissingOpenerChangesNothingVisible) {
    ScopedEnv home("HOME", "/home/user");
    ScopedEnv path("PATH", dir_.str());  // no xdg-open here
    GuardedShared shared;
    shared.with_lock([](Shared& record) { record.phase = phase::Done{}; });
    const Elements before = draw(shared);
    EXPECT_EQ(draw(shared, /*click=*/true), before);
    EXPECT_EQ(draw(shared, /*click=*/true), before);
    EXPECT_EQ(unreaped_openers(), 0u);
}

// The view drawn by Dear ImGui itself, without a window: colours, animation, pointer buttons.
class ImGuiView : public Opener {
protected:
    ImGuiView() {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(640, 480);
        io.DeltaTime = 1.0F / 60.0F;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~ImGuiView() override { ImGui::DestroyContext(); }

    RowCopy copy_;  // the rows of the list as screen readers read them, from frame to frame

    struct Frame {
        bool wants_next = false;
        int red_vertices = 0;
        int vertices = 0;
        std::optional<ImVec2> button_centre;
        std::set<char32_t> missing;  // characters drawn without a glyph
        std::optional<FrameRecord> record;
    };

    // With `tab`, the keyboard focus moves on after the content, as Tab does in the window.
    // With `record`, the frame is drawn through the recorder that screen readers read.
    Frame frame(GuardedShared& shared, bool tab = false, bool record = false) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##content", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGuiArea area;
        Frame result;
        if (record) {
            FrameRecorder recorder(area, {}, copy_);
            draw_frame(shared, recorder);
            result.record = recorder.take_record();
        } else {
            draw_frame(shared, area);
        }
        if (tab) {
            area.move_focus(true);
        }
        result.wants_next = area.wants_next_frame();
        result.missing.insert(area.missing_glyphs().body.begin(), area.missing_glyphs().body.end());
        if (ImGui::GetItemID() == ImGui::GetID("Ordner öffnen")) {
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 max = ImGui::GetItemRectMax();
            result.button_centre = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
        }
        ImGui::End();
        ImGui::Render();
        const ImDrawData* data = ImGui::GetDrawData();
        result.vertices = data->TotalVtxCount;
        for (int list = 0; list < data->CmdListsCount; ++list) {
            for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
                result.red_vertices += vertex.col == IM_COL32(255, 0, 0, 255) ? 1 : 0;
            }
        }
        return result;
    }
};

TEST_F(ImGuiView, RedExactlyWhereSomethingFailedAndTheSpinnerAsksForFrames) {
    ScopedEnv home("HOME", "/home/user");
    GuardedShared shared;
    Frame loading = frame(shared);
    EXPECT_TRUE(loading.wants_next);
    EXPECT_EQ(loading.red_vertices, 0);

    shared.with_lock([](Shared& record) { record.phase = phase::Failed{"kaputt"}; });
    Frame failed = frame(shared);
    EXPECT_FALSE(failed.wants_next);
    EXPECT_GT(failed.red_vertices, 0);

    shared.with_lock([](Shared& record) {
        record.phase = phase::Done{};
        record.items = {{"a", status::Installed{}}, {"b", status::Downloading{1, 2}}};
    });
    Frame done = frame(shared);
    EXPECT_FALSE(done.wants_next);
    EXPECT_EQ(done.red_vertices, 0);
    EXPECT_TRUE(done.button_centre);
}

// Only the primary pointer button clicks "Ordner öffnen", and then it starts the opener.
TEST_F(ImGuiView, OnlyThePrimaryPointerButtonClicks) {
    ScopedEnv home("HOME", "/home/user");
    GuardedShared shared;
    shared.with_lock([](Shared& record) { record.phase = phase::Done{}; });
    const auto centre = frame(shared).button_centre;
    ASSERT_TRUE(centre);

    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = *centre;
    const auto click_with = [&](int button) {
        for (bool down : {true, false, false}) {
            io.MouseDown[button] = down;
            frame(shared);
        }
    };
    click_with(ImGuiMouseButton_Right);
    click_with(ImGuiMouseButton_Middle);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(opened(0).size(), 0u);
    click_with(ImGuiMouseButton_Left);
    EXPECT_EQ(opened(1), std::vector<std::string>{"1|/home/user/Bastelbox"});
    EXPECT_TRUE(all_reaped(shared));
}

// ImGui's own font has ASCII and Latin-1 only: every other character the view draws is noted,
// wherever it stands, and nothing else is.
TEST_F(ImGuiView, NotesEveryCharacterDrawnWithoutAGlyph) {
    ScopedEnv home("HOME", "/home/日本");
    GuardedShared shared;
    shared.with_lock([](Shared& record) {
        record.phase = phase::Done{};
        record.items = {{"Привет", status::Installed{}},
                        {"größe", status::Failed{"Ωμέγα"}},
                        {"a", status::Downloading{1, 2}}};
    });
    ImGui::NewFrame();
    ImGui::Begin("##content");
    ImGuiArea area(ImGui::GetFont());  // headings noted apart, in the same font here
    draw_frame(shared, area);
    ImGui::End();
    ImGui::Render();
    const MissingGlyphs& missing = area.missing_glyphs();
    // The text symbols ✓ and ✗ are missing too.
    const std::set<char32_t> body(missing.body.begin(), missing.body.end());
    EXPECT_EQ(body, (std::set<char32_t>{U'П', U'р', U'и', U'в', U'е', U'т', U'Ω', U'μ', U'έ', U'γ',
                                        U'α', U'日', U'本', U'✓', U'✗'}));
    EXPECT_TRUE(missing.heading.empty());
}

// When a list comes, the characters of all its names that the font lacks are taken at once, each
// once, in list order, also those of rows far out of view; the same list again brings none, and
// a new one brings its own.
TEST_F(ImGuiView, TakesTheCharactersOfAWholeListOnceWhenItComes) {
    ScopedEnv home("HOME", "/home/user");
    GuardedShared shared;
    const auto publish_names = [&shared](std::vector<std::string> names) {
        shared.with_lock([&](Shared& record) {
            record.phase = phase::Installing{};
            record.items.clear();
            for (std::string& name : names) {
                record.items.push_back({std::move(name), status::Waiting{}});
            }
        });
    };
    std::vector<std::string> names(5'000, "ascii-é");  // é is in ImGui's own font
    names[1] = "日本";
    names[4'999] = "本語-Ω";    // far below the window's edge
    names[2'000] = "\xE6\x97";  // broken UTF-8 stands for U+FFFD, which is no character to learn
    publish_names(names);
    ListCharacters list;
    const auto take = [&list, &shared] {
        ImGui::NewFrame();
        ImGui::Begin("##content");
        ImGuiArea area(nullptr, &list);
        draw_frame(shared, area);
        ImGui::End();
        ImGui::Render();
        std::vector<char32_t> taken = std::move(list.fresh);
        list.fresh.clear();
        return taken;
    };
    EXPECT_EQ(take(), (std::vector<char32_t>{U'日', U'本', U'語', U'Ω'}));
    EXPECT_EQ(take(), std::vector<char32_t>{});

    publish_names({"Привет", "日"});
    EXPECT_EQ(take(), (std::vector<char32_t>{U'П', U'р', U'и', U'в', U'е', U'т', U'日'}));
}

// A list of `count` installed programs, "programm-0" on, where the rows at the positions in
// `named` have these names instead.
void long_list(GuardedShared& shared, std::size_t count,
               const std::map<std::size_t, std::string>& named = {}) {
    shared.with_lock([&](Shared& record) {
        record.phase = phase::Done{};
        record.items.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const auto name = named.find(i);
            record.items.push_back(
                {name != named.end() ? name->second : "programm-" + std::to_string(i),
                 status::Installed{}});
        }
    });
}

// A long list costs a frame what the rows in view cost: the same draw data for 1,000 rows as
// for 100,000, and only drawn characters are looked up in the fonts (letters that ImGui's own
// font lacks mark rows here). Scrolling still reaches the last rows and the button: focusing
// the button (Tab) brings it into view with the rows above it.
TEST_F(ImGuiView, LongListDrawsOnlyTheRowsInViewAndScrollsToTheEnd) {
    ScopedEnv home("HOME", "/home/user");
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // as in the window
    io.KeyMap[ImGuiKey_Space] = ' ';
    GuardedShared shared;
    long_list(shared, 1'000);
    frame(shared);  // the clipper measures the rows in the first frame
    const int short_list = frame(shared).vertices;

    constexpr std::size_t kCount = 100'000;
    long_list(shared, kCount, {{kCount / 2, "mitte-Ω"}, {kCount - 2, "vorletzt-Ж"}});
    frame(shared);
    const Frame top = frame(shared);
    // Longer names, and ImGui may add the row at the height of the focused button.
    EXPECT_LT(top.vertices, short_list * 3 / 2);
    EXPECT_GT(top.vertices, 1000) << "the rows in view are drawn";
    EXPECT_EQ(top.missing.count(U'✓'), 1u);
    EXPECT_EQ(top.missing.count(U'Ω'), 0u);
    EXPECT_EQ(top.missing.count(U'Ж'), 0u);
    ASSERT_TRUE(top.button_centre);
    EXPECT_GT(top.button_centre->y, io.DisplaySize.y);

    frame(shared, /*tab=*/true);
    Frame bottom;
    for (int i = 0; i < 3; ++i) {  // focus, then the scroll it asks for
        bottom = frame(shared);
    }
    ASSERT_TRUE(bottom.button_centre);
    EXPECT_GT(bottom.button_centre->y, 0.0F);
    EXPECT_LT(bottom.button_centre->y, io.DisplaySize.y);
    EXPECT_EQ(bottom.missing.count(U'Ж'), 1u) << "the rows above the button are in view";
    EXPECT_EQ(bottom.missing.count(U'Ω'), 0u);
    EXPECT_LT(bottom.vertices, short_list * 3 / 2);
}

// Screen readers get every row of a long list in order, also those out of view, placed where
// scrolling would bring them; the drawing area still draws only the rows in view.
TEST_F(ImGuiView, RecordCopiesEveryRowAndPlacesTheOnesOutOfView) {
    ScopedEnv home("HOME", "/home/user");
    GuardedShared shared;
    long_list(shared, 10'000, {{9'999, "Ende-Ω"}});
    frame(shared);
    const int drawn = frame(shared).vertices;
    Frame recorded = frame(shared, false, /*record=*/true);
    EXPECT_EQ(recorded.vertices, drawn);
    while (copy_.size() < copy_.expected()) {  // a part of a new list each frame
        recorded = frame(shared, false, /*record=*/true);
    }
    ASSERT_TRUE(recorded.record);
    ASSERT_TRUE(recorded.record->list);
    const ListRecord& list = *recorded.record->list;
    EXPECT_EQ(list.count, 10'000u);
    EXPECT_EQ(list.position, 2u) << "below the heading and the separator";
    ASSERT_GE(list.drawn.size(), 2u);
    EXPECT_LT(list.drawn.size(), 100u) << "only the rows in view are recorded";

    ASSERT_EQ(copy_.size(), 10'000u);
    const auto text_of = [](const CopiedRow& row) {
        return row.size == 2 ? row.elements[0].text + " " + row.elements[1].text : "";
    };
    EXPECT_EQ(text_of(copy_.at(0)), "programm-0 ✓ installiert");
    EXPECT_EQ(text_of(copy_.at(5'000)), "programm-5000 ✓ installiert");
    EXPECT_EQ(text_of(copy_.at(9'999)), "Ende-Ω ✓ installiert");
    EXPECT_EQ(recorded.record->widgets.back().kind, Widget::Kind::Button);

    const Bounds first = list.place_of(0);
    EXPECT_GT(list.pitch, first.height * 0.99F);
    EXPECT_LT(first.y, 100.0F);
    for (const std::size_t i : {std::size_t{100}, std::size_t{9'999}}) {
        const Bounds place = list.place_of(i);
        EXPECT_NEAR(place.y, first.y + static_cast<float>(i) * list.pitch, 8.0F) << i;
        EXPECT_EQ(place.height, first.height) << i;
        EXPECT_GT(place.width, 0.0F) << i;
    }
    EXPECT_GT(recorded.record->widgets.back().bounds.y, list.place_of(9'999).y);
}

// A frame looks at the rows in view and at the rows that can have changed since the last one:
// rows settle in list order, so those are the rows from the first unsettled one on, up to the
// first one still unsettled. A slow round through the list catches any other change.
TEST_F(ImGuiView, RecorderLooksOnlyAtRowsThatCanHaveChanged) {
    constexpr std::size_t kCount = 100'000;
    std::vector<std::string> status(kCount, "…");
    std::size_t calls = 0;
    const auto record = [&] {
        calls = 0;
        ImGui::NewFrame();
        ImGui::Begin("##content", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGuiArea area;
        FrameRecorder recorder(area, {}, copy_);
        recorder.rows(
            kCount,
            [&](Area& rows, std::size_t i) {
                ++calls;
                rows.horizontal([&](Area& row) {
                    row.label("p" + std::to_string(i));
                    row.label(status[i]);
                });
            },
            [&](std::size_t i) { return status[i] != "…"; });
        const FrameRecord taken = recorder.take_record();
        ImGui::End();
        ImGui::Render();
        return taken;
    };
    const auto status_of = [&](std::size_t i) { return copy_.at(i).elements[1].text; };

    // A new list is copied a part each frame, from the top, at the cost of a few screenfuls.
    std::size_t frames = 0;
    do {
        record();
        ++frames;
        EXPECT_LE(calls, 10'000u);
    } while (copy_.size() < kCount && frames < kCount);
    EXPECT_GT(frames, 1u);
    EXPECT_EQ(copy_.size(), kCount);
    const std::uint64_t unseen = copy_.unseen_changes();
    const FrameRecord second = record();
    ASSERT_TRUE(second.list);
    const std::size_t in_view = second.list->drawn.size();
    EXPECT_LE(calls, in_view + 64 + 1) << "nothing changed: the rows in view and a few more";
    EXPECT_EQ(copy_.unseen_changes(), unseen);

    // The run goes on below the window: 40,000 programs done, the next one being looked at.
    for (std::size_t i = 0; i < 40'000; ++i) {
        status[i] = "✓ aktuell";
    }
    record();
    EXPECT_EQ(status_of(39'999), "✓ aktuell");
    EXPECT_EQ(status_of(40'000), "…");
    EXPECT_GT(copy_.unseen_changes(), unseen);
    record();
    EXPECT_LE(calls, in_view + 64 + 1) << "rows before the run's position are not looked at again";

    status[40'000] = "50%";
    record();
    EXPECT_EQ(status_of(40'000), "50%");

    // Against the order: found by the round through the list, within count / 64 frames.
    status[90'000] = "✓ installiert";
    for (std::size_t frame = 0; frame <= kCount / 64 + 1 && status_of(90'000) == "…"; ++frame) {
        record();
        EXPECT_LE(calls, in_view + 64 + 1);
    }
    EXPECT_EQ(status_of(90'000), "✓ installiert");
}

// Tab order over several focusable widgets: in drawing order, both ways, wrapping around, and
// from no visible focus to the first (or last).
TEST_F(ImGuiView, MoveFocusFollowsTheDrawingOrderAndWraps) {
    // Draws three buttons, then moves the focus; gives the button that showed focus.
    const auto frame_with = [](std::optional<bool> move) {
        ImGui::NewFrame();
        ImGui::Begin("##content");
        ImGuiArea area;
        std::string focused;
        for (const char* name : {"eins", "zwei", "drei"}) {
            area.button(name);
            if (ImGui::IsItemFocused() && !ImGui::GetCurrentContext()->NavDisableHighlight) {
                focused = name;
            }
        }
        if (move) {
            area.move_focus(*move);
        }
        ImGui::End();
        ImGui::Render();
        return focused;
    };
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // as in the window
    io.KeyMap[ImGuiKey_Space] = ' ';                       // which keyboard navigation needs
    std::vector<std::string> seen;
    for (const std::optional<bool> move :
         {std::optional<bool>(true), std::optional<bool>(true), std::optional<bool>(true),
          std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>(false),
          std::optional<bool>()}) {
        seen.push_back(frame_with(move));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"", "eins", "zwei", "drei", "eins", "drei", "zwei"}));

    // With no focus shown, Shift+Tab starts from the last one.
    ImGui::GetCurrentContext()->NavDisableHighlight = true;
    frame_with(false);
    EXPECT_EQ(frame_with(std::nullopt), "drei");
}

}  // namespace
}  // namespace installer
