// The real window shell and view over a prepared shared record, for the phases that a test
// cannot reach through the installer's own run:
//   window_probe loading | failed | installing | done | long
// Prints "button <x> <y> <width> <height>" (window coordinates) whenever the "Ordner öffnen"
// button is drawn somewhere new, so that tests can click it.
#include <imgui.h>
#include <imgui_internal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/installer_app.hpp"
#include "app/window_shell.hpp"
#include "state/shared.hpp"
#include "ui/texts.hpp"

namespace {

using namespace installer;

// Every status once, in a finished or a running run.
void prepare(GuardedShared& shared, std::string_view phase) {
    const Repaint nobody;
    if (phase == "loading") {
        return;
    }
    if (phase == "failed") {
        fail(shared, nobody, "Zeitüberschreitung bei der Verbindung (os error 110) ✗ …");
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

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view phase = argc > 1 ? argv[1] : "done";
    auto shared = std::make_shared<GuardedShared>();
    prepare(*shared, phase);

    auto closed = run_window(texts::kTitle, WindowOptions{}, [&](const CreationContext&) {
        return Result<FrameFunction>(FrameFunction(
            [app = InstallerApp{shared}, last = ImVec2(-1.0F, -1.0F)](Area& area) mutable {
                app.draw_frame(area);
                report_button(last);
            }));
    });
    end_process(closed);
}
