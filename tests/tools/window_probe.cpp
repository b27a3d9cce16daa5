// The real window shell and view over a prepared shared record, for the phases that a test
// cannot reach through the installer's own run:
//   window_probe loading | failed | installing | done | long | scripts | mixed10000
//   window_probe names <name>...   the given names, installed, in a finished run
// Prints, on standard output:
//   "frame <n>" for every frame it draws;
//   "button <x> <y> <width> <height>" (window coordinates) whenever the "Ordner öffnen" button
//   is drawn somewhere new, so that tests can click it;
//   "missing <code points>" (hexadecimal) whenever the set of characters that a frame drew
//   without a glyph of their own (U+FFFD standing in) changes, followed by
//   "widths <pixels>..." with the width of each name as the body font lays it out;
//   "name <x> <y> <width> <height>" (window coordinates) whenever the first name is drawn
//   somewhere new, so that tests can look at its pixels.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/installer_app.hpp"
#include "app/window_shell.hpp"
#include "state/shared.hpp"
#include "support/mixed_names.hpp"
#include "ui/frame_recorder.hpp"
#include "ui/imgui_area.hpp"
#include "ui/texts.hpp"

namespace {

using namespace installer;

// Every status once, in a finished or a running run.
void prepare(GuardedShared& shared, std::string_view phase, const std::vector<std::string>& given) {
    const Repaint nobody;
    if (phase == "names") {
        publish(shared, nobody, given);
        for (std::size_t i = 0; i < given.size(); ++i) {
            set_status(shared, nobody, i, status::Installed{});
        }
        finish(shared, nobody);
        return;
    }
    if (phase == "loading") {
        return;
    }
    if (phase == "failed") {
        fail(shared, nobody, "Zeitüberschreitung bei der Verbindung (os error 110) ✗ …");
        return;
    }
    if (phase == "scripts") {
        // Greek and Cyrillic from the built-in font, Chinese from an installed one, U+1F600
        // (beyond 16 bits) from a colour font; U+0378 is no character at all.
        publish(shared, nobody, {"Привет", "Ωμέγα", "日本語", "lücke-\u0378", "emoji-\U0001F600"});
        set_status(shared, nobody, 0, status::Installed{});
        set_status(shared, nobody, 1, status::UpToDate{});
        set_status(shared, nobody, 2, status::Installed{});
        set_status(shared, nobody, 3, status::Failed{"Нет соединения (os error 111)"});
        set_status(shared, nobody, 4, status::Installed{});
        finish(shared, nobody);
        return;
    }
    if (phase == "mixed10000") {
        const auto names = testing::mixed_script_names(10'000);
        publish(shared, nobody, names);
        finish(shared, nobody);
        return;
    }
    if (phase == "long") {
        std::vector<std::string> names;
        for (int i = 1; i <= 60; ++i) {
            names.push_back("programm-" + std::to_string(i));
        }
        publish(shared, nobody, names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            set_status(shared, nobody, i, status::Installed{});
        }
        finish(shared, nobody);
        return;
    }
    publish(
        shared, nobody,
        {"wartet", "aktuell", "ohne-größe", "fast-fertig", "über-voll", "installiert", "kaputt"});
    set_status(shared, nobody, 1, status::UpToDate{});
    set_status(shared, nobody, 2, status::Downloading{0, 0});
    set_status(shared, nobody, 3, status::Downloading{999, 1000});
    set_status(shared, nobody, 4, status::Downloading{1500, 1000});
    set_status(shared, nobody, 5, status::Installed{});
    set_status(shared, nobody, 6, status::Failed{"Verbindung abgebrochen (os error 104)"});
    if (phase == "done") {
        set_status(shared, nobody, 0, status::UpToDate{});
        set_status(shared, nobody, 2, status::Installed{});
        set_status(shared, nobody, 3, status::Installed{});
        set_status(shared, nobody, 4, status::Failed{"Größe stimmt nicht: 1500 statt 1000"});
        finish(shared, nobody);
    }
}

// Reports where the button is; the last item of a frame in phase Done is the button.
void report_button(ImVec2& last_reported) {
    if (ImGui::GetItemID() != ImGui::GetID(texts::kOpenFolder)) {
        return;
    }
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    if (min.x == last_reported.x && min.y == last_reported.y) {
        return;
    }
    last_reported = min;
    std::printf("button %d %d %d %d\n", static_cast<int>(min.x), static_cast<int>(min.y),
                static_cast<int>(max.x - min.x), static_cast<int>(max.y - min.y));
    std::fflush(stdout);
}

// Where the first row's name is, from the frame's record for screen readers.
void report_first_name(const FrameRecord& record, Bounds& last_reported) {
    if (!record.list || record.list->drawn.empty() || record.list->drawn[0].children.empty() ||
        record.list->first_drawn != 0) {
        return;
    }
    const Bounds& name = record.list->drawn[0].children[0].bounds;
    if (name == last_reported) {
        return;
    }
    last_reported = name;
    std::printf("name %d %d %d %d\n", static_cast<int>(name.x), static_cast<int>(name.y),
                static_cast<int>(std::ceil(name.width)), static_cast<int>(std::ceil(name.height)));
    std::fflush(stdout);
}

void report_missing(const Area& area, std::optional<std::set<char32_t>>& last_reported,
                    const std::vector<std::string>& names) {
    const auto* drawn = dynamic_cast<const ImGuiArea*>(&area);
    if (drawn == nullptr) {
        return;
    }
    const auto& missing = drawn->missing_glyphs();
    std::set<char32_t> now(missing.body.begin(), missing.body.end());
    now.insert(missing.heading.begin(), missing.heading.end());
    if (now == last_reported) {
        return;
    }
    std::string line = "missing";
    for (char32_t c : now) {
        char hex[16];
        std::snprintf(hex, sizeof hex, " %x", static_cast<unsigned>(c));
        line += hex;
    }
    std::printf("%s\n", line.c_str());
    line = "widths";
    for (const std::string& name : names) {
        float width = ImGui::CalcTextSize(name.data(), name.data() + name.size()).x;
        if (TextEngine* text = drawn->text_engine()) {
            width = text->shape(name, ImGui::GetFontSize(), ImGui::GetFont()->Ascent).width;
        }
        line += " " + std::to_string(static_cast<int>(std::lround(width)));
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    last_reported = std::move(now);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view phase = argc > 1 ? argv[1] : "done";
    const std::vector<std::string> names(argv + std::min(argc, 2), argv + argc);
    auto shared = std::make_shared<GuardedShared>();
    prepare(*shared, phase, phase == "names" ? names : std::vector<std::string>{});

    auto closed = run_window(texts::kTitle, WindowOptions{}, [&](const CreationContext&) {
        return Result<FrameFunction>(FrameFunction(
            [app = InstallerApp{shared}, phase, last = ImVec2(-1.0F, -1.0F),
             missing = std::optional<std::set<char32_t>>(), frames = 0,
             names = phase == "names" ? names : std::vector<std::string>{},
             copy = std::make_shared<RowCopy>(), name = Bounds{}](Area& area) mutable {
                if (phase == "names") {
                    FrameRecorder recorder(area, {}, *copy);
                    app.draw_frame(recorder);
                    report_first_name(recorder.take_record(), name);
                } else {
                    app.draw_frame(area);
                }
                std::printf("frame %d\n", ++frames);
                std::fflush(stdout);
                report_button(last);
                report_missing(area, missing, names);
            }));
    });
    end_process(closed);
}
