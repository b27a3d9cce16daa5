// Figures for the window's frame pacing, printed, not asserted:
//   window_bench flood   frames per second while a thread sends 20,000 repaint requests a second
//   window_bench flood-screen-reader   the same on an accessibility bus, and the events it sends
//   window_bench idle    CPU use of open windows over 10 s (installer, and probes per phase)
//   window_bench atlas   one rebuild of the glyph atlas for 10,000 names in mixed scripts, and
//                        the atlas's size, drawn by the view without a window
//   window_bench long-list [seconds]   the whole worker against a local HTTPS server for 10,
//                        10,000, 100,000 and 1,000,000 names while the window draws, without and
//                        with an accessibility bus: programs per second, the view's time per
//                        frame, the CPU of the window thread and of the process, and the memory
//   window_bench screen-reader-list [names]   Orca, and the installer with a list of 100,000
//                        names: how soon Orca announces a window opened after the list came
//                        (INSTALLER_ORCA_LOG=file keeps Orca's debug log when it fails)
// The window modes start their own Xvfb.
#include <imgui.h>
#include <imgui_internal.h>  // SetNextWindowScroll
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/glyph_atlas.hpp"
#include "app/installer_app.hpp"
#include "app/window_shell.hpp"
#include "state/shared.hpp"
#include "support/a11y_bus.hpp"
#include "support/https_server.hpp"
#include "support/mixed_names.hpp"
#include "support/screen_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "ui/imgui_area.hpp"
#include "ui/texts.hpp"
#include "ui/view.hpp"
#include "worker/install_run.hpp"

namespace {

using namespace installer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The worker side of a fast download: one status write (and so one repaint request) per chunk,
// 20,000 a second, for as long as the window is open.
// With `screen_reader`, the window is on a private accessibility bus, and a monitor counts the
// events it sends.
int flood(bool screen_reader) {
    testing::Xvfb x;
    if (!x.ok()) {
        std::fprintf(stderr, "%s\n", x.error().c_str());
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("HOME", "/nonexistent", 1);
    std::optional<testing::AccessibilityBus> bus;
    std::optional<testing::Child> monitor;
    if (screen_reader) {
        bus.emplace(x.display());
        if (!bus->ok()) {
            std::fprintf(stderr, "%s\n", bus->error().c_str());
            return 1;
        }
        ::setenv("AT_SPI_BUS_ADDRESS", bus->address().c_str(), 1);
        monitor.emplace(std::vector<std::string>{"dbus-monitor", "--address", bus->address(),
                                                 "type='signal',path_namespace='/org/a11y/"
                                                 "atspi/accessible'"},
                        testing::environment({{"PATH", "/usr/bin:/bin"}}));
    }

    auto shared = std::make_shared<GuardedShared>();
    constexpr std::uint64_t kTotal = 1'000'000'000;
    constexpr auto kMeasured = 5s;
    std::atomic<std::uint64_t> frames{0};
    Clock::time_point started;

    auto closed = run_window(texts::kTitle, WindowOptions{}, [&](const CreationContext& context) {
        publish(*shared, context.repaint, {"gross"});
        std::thread([shared, repaint = context.repaint] {
            std::uint64_t done = 0;
            auto next = Clock::now();
            for (;;) {
                for (int i = 0; i < 20; ++i) {  // 20 per millisecond
                    done += 1000;
                    set_status(*shared, repaint, 0, status::Downloading{done, kTotal});
                }
                next += 1ms;
                std::this_thread::sleep_until(next);
            }
        }).detach();
        started = Clock::now();
        return Result<FrameFunction>(FrameFunction([&, repaint = context.repaint](Area& area) {
            draw_frame(*shared, area);
            const auto count = ++frames;
            const auto elapsed = Clock::now() - started;
            if (elapsed >= kMeasured) {
                const double seconds = std::chrono::duration<double>(elapsed).count();
                std::printf("flood: %.0f repaint requests/s -> %.1f frames/s over %.1f s\n",
                            static_cast<double>(repaint.requests()) / seconds,
                            static_cast<double>(count) / seconds, seconds);
                if (monitor) {
                    const std::string seen = monitor->stdout_text();
                    std::size_t signals = 0;
                    for (auto at = seen.find("\nsignal "); at != std::string::npos;
                         at = seen.find("\nsignal ", at + 1)) {
                        ++signals;
                    }
                    std::printf("flood: %.1f accessibility events/s\n",
                                static_cast<double>(signals) / seconds);
                }
                std::fflush(stdout);
                // _Exit skips destructors: stop what this bench started first.
                monitor.reset();
                bus.reset();
                x.kill();
                std::_Exit(0);
            }
        }));
    });
    std::fprintf(stderr, "window: %s\n", closed ? "closed" : closed.error().c_str());
    return 1;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stol(field);
        } else if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// Resident memory of a process, in MiB.
double resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0.0;
}

// With `screen_reader`, the window runs on a private accessibility bus with the registry, and a
// client has read its whole tree once, as a screen reader does when the window appears.
void measure_idle(const std::string& what, std::vector<std::string> argv,
                  std::chrono::seconds settle = 2s, bool screen_reader = false) {
    testing::Xvfb x;
    TempDir home;
    std::optional<testing::AccessibilityBus> bus;
    auto env = testing::environment(
        {{"DISPLAY", x.display()}, {"HOME", home.str()}, {"PATH", "/usr/bin:/bin"}});
    if (screen_reader) {
        bus.emplace(x.display());
        if (!bus->ok()) {
            std::printf("%s: %s\n", what.c_str(), bus->error().c_str());
            return;
        }
        env.push_back("AT_SPI_BUS_ADDRESS=" + bus->address());
    }
    testing::Child child(std::move(argv), env);
    if (!testing::find_window(x.display(), "Programm-Installer")) {
        std::printf("%s: no window\n", what.c_str());
        return;
    }
    std::this_thread::sleep_for(settle);  // past start-up and the run's own writes
    if (screen_reader) {
        auto tree = testing::run_tool({"/usr/bin/python3", INSTALLER_ATSPI_CLIENT, "dump"},
                                      testing::environment({{"AT_SPI_BUS_ADDRESS", bus->address()},
                                                            {"PATH", "/usr/bin:/bin"}}));
        if (!tree || tree->empty()) {
            std::printf("%s: the tree was not readable\n", what.c_str());
            return;
        }
        std::this_thread::sleep_for(1s);
    }
    const long before = cpu_ticks(child.pid());
    const auto started = Clock::now();
    std::this_thread::sleep_for(10s);
    const long after = cpu_ticks(child.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu =
        static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("%-28s %.2f s CPU in %.1f s = %.1f%%, %.0f MiB resident\n", what.c_str(), cpu,
                seconds, 100.0 * cpu / seconds, resident_mib(child.pid()));
    std::fflush(stdout);
}

int idle() {
    measure_idle("installer (run ended)", {INSTALLER_BINARY});
    for (const char* phase : {"done", "installing", "failed", "loading"}) {
        measure_idle(std::string("probe ") + phase, {INSTALLER_WINDOW_PROBE, phase});
    }
    // After the atlas has been rebuilt for the rows in view of a 10,000-row list.
    measure_idle("probe mixed10000", {INSTALLER_WINDOW_PROBE, "mixed10000"}, 10s);
    measure_idle("probe done, screen reader", {INSTALLER_WINDOW_PROBE, "done"}, 2s, true);
    measure_idle("installer, screen reader", {INSTALLER_BINARY}, 2s, true);
    return 0;
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Frames of the view in the current ImGui context, scrolled a window's height further each time
// until the whole list has been in view (the window draws only the rows in view); what they drew
// without a glyph, and how many frames that took.
struct Scrolled {
    MissingGlyphs missing;
    int frames = 0;
};
Scrolled draw_headless(GuardedShared& shared, const GlyphAtlas& glyphs) {
    Scrolled scrolled;
    for (float y = 0.0F;; y += ImGui::GetIO().DisplaySize.y) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::SetNextWindowScroll(ImVec2(0.0F, y));
        ImGui::Begin("##content", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGuiArea area(glyphs.heading_font());
        draw_frame(shared, area);
        const float end = ImGui::GetScrollMaxY();
        ImGui::End();
        ImGui::Render();
        ++scrolled.frames;
        const MissingGlyphs& missing = area.missing_glyphs();
        scrolled.missing.body.insert(scrolled.missing.body.end(), missing.body.begin(),
                                     missing.body.end());
        scrolled.missing.heading.insert(scrolled.missing.heading.end(), missing.heading.begin(),
                                        missing.heading.end());
        if (y >= end && scrolled.frames > 1) {  // the first frame measures the rows
            return scrolled;
        }
    }
}

int atlas() {
    ::setenv("HOME", "/home/user", 1);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640, 480);
    io.DeltaTime = 1.0F / 60.0F;
    const auto names = testing::mixed_script_names(10'000);
    const Repaint nobody;
    GuardedShared shared;
    publish(shared, nobody, names);
    finish(shared, nobody);

    for (const float scale : {1.0F, 2.0F}) {
        GlyphAtlas glyphs;
        auto start = Clock::now();
        glyphs.build(scale);
        const double built_in_ms = milliseconds_since(start);

        start = Clock::now();
        const Scrolled scrolled = draw_headless(shared, glyphs);
        const MissingGlyphs& missing = scrolled.missing;
        const double frame_ms = milliseconds_since(start);
        std::set<char32_t> distinct(missing.body.begin(), missing.body.end());

        // What the shell does between two frames: look up, read the fonts, rasterize.
        start = Clock::now();
        const bool rebuilt = glyphs.learn(missing);
        const double rebuild_ms = milliseconds_since(start);

        const MissingGlyphs left = draw_headless(shared, glyphs).missing;
        std::set<char32_t> left_distinct(left.body.begin(), left.body.end());
        start = Clock::now();
        const bool rebuilt_again = glyphs.learn(left);
        const double relearn_ms = milliseconds_since(start);

        const ImFontAtlas& fonts = *io.Fonts;
        int glyph_count = 0;
        for (const ImFont* font : fonts.Fonts) {
            glyph_count += font->Glyphs.Size;
        }
        const double texture_mib = fonts.TexWidth * fonts.TexHeight * 4 / 1048576.0;
        std::printf(
            "scale %.0f: built-in atlas %.1f ms; %d frames scrolled through %zu rows in %.1f ms "
            "lack %zu characters\n"
            "  rebuild (%s) %.1f ms: %zu learnt, %d glyphs, %dx%d texture = %.1f MiB RGBA "
            "(+%.1f MiB alpha while built)\n"
            "  then %zu characters no font has: %s, %.2f ms\n",
            static_cast<double>(scale), built_in_ms, scrolled.frames, names.size(), frame_ms,
            distinct.size(), rebuilt ? "rebuilt" : "not rebuilt", rebuild_ms, glyphs.learnt(),
            glyph_count, fonts.TexWidth, fonts.TexHeight, texture_mib, texture_mib / 4.0,
            left_distinct.size(), rebuilt_again ? "rebuilt again" : "no rebuild", relearn_ms);
        std::fflush(stdout);
    }
    ImGui::DestroyContext();
    return 0;
}

// --- Long lists ---

// "p0000000" to "p0999999": 9 bytes a line, so a million names stay below the list's 10 MiB.
std::string manifest_of(std::size_t count) {
    std::string manifest;
    manifest.reserve(count * 9);
    char line[32];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "p%07zu\n", i);
        manifest += line;
    }
    return manifest;
}

// Programs that the current run has processed. It goes in list order, so the items before the
// first one still waiting are done; a binary search holds the lock no longer than an update.
std::size_t processed(GuardedShared& shared) {
    return shared.with_lock([](const Shared& record) {
        const auto waiting = std::partition_point(
            record.items.begin(), record.items.end(),
            [](const Item& item) { return !std::holds_alternative<status::Waiting>(item.status); });
        return static_cast<std::size_t>(waiting - record.items.begin());
    });
}

// utime + stime of the window thread (the process's main thread), in clock ticks.
long window_thread_ticks() {
    const std::string pid = std::to_string(::getpid());
    std::ifstream stat("/proc/" + pid + "/task/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14) {
            ticks += std::stol(field);
        }
    }
    return ticks;
}

// One list length, in a process of its own (the worker cannot be stopped): the worker installs
// tiny programs from a local server into $HOME, over and over for a short list, while the window
// draws every change. After `budget` the figures are printed and the process ends.
int long_list_one(std::size_t count, std::chrono::seconds budget) {
    testing::HttpsServer server(testing::test_pki_options());
    const std::string manifest = manifest_of(count);
    server.handle("/manifest", [&manifest](testing::Exchange& exchange) {
        exchange.respond(200, {}, manifest);
    });
    server.handle_others([](testing::Exchange& exchange) {
        exchange.respond(200, {{"Last-Modified", "Mon, 14 Dec 2026 09:00:00 GMT"}},
                         "#!/bin/sh\nexit 0\n");
    });
    const ServerConfig config(server.base_url(), testing::read_file(TEST_PKI_DIR "/ca.pem"));
    const std::string folder = std::string(std::getenv("HOME")) + "/Bastelbox";

    auto shared = std::make_shared<GuardedShared>();
    std::atomic<std::size_t> rounds{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> frame_ns{0};
    std::atomic<std::uint64_t> max_frame_ns{0};

    const auto monitor = [&] {
        // From the published list on: fetching and parsing it is not what is measured here.
        for (;;) {
            const bool loading = shared->with_lock([](const Shared& record) {
                return std::holds_alternative<phase::Loading>(record.phase);
            });
            if (!loading) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        const auto started = Clock::now();
        const long ticks_before = window_thread_ticks();
        const long process_before = cpu_ticks(::getpid());
        const std::uint64_t frames_before = frames;
        const std::uint64_t ns_before = frame_ns;
        max_frame_ns = 0;
        while (Clock::now() - started < budget) {
            std::this_thread::sleep_for(200ms);
            server.clear_requests();  // the server would keep every request
        }
        const std::size_t done = rounds * count + processed(*shared);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double cpu = static_cast<double>(window_thread_ticks() - ticks_before) /
                           static_cast<double>(sysconf(_SC_CLK_TCK));
        const double process_cpu = static_cast<double>(cpu_ticks(::getpid()) - process_before) /
                                   static_cast<double>(sysconf(_SC_CLK_TCK));
        const std::uint64_t frame_count = frames - frames_before;
        const double mean_ms = frame_count == 0 ? 0.0
                                                : static_cast<double>(frame_ns - ns_before) /
                                                      static_cast<double>(frame_count) / 1e6;
        std::printf(
            "%9zu names: %6.1f programs/s (%zu in %.1f s, %.2f ms each, %.2f ms CPU of the whole "
            "process each); %5.1f frames/s, view %.3f ms mean, %.3f ms max per frame; window "
            "thread %.0f%% CPU, process %.0f%%; %.0f MiB resident\n",
            count, static_cast<double>(done) / seconds, done, seconds,
            1000.0 * seconds / static_cast<double>(std::max<std::size_t>(done, 1)),
            1000.0 * process_cpu / static_cast<double>(std::max<std::size_t>(done, 1)),
            static_cast<double>(frame_count) / seconds, mean_ms,
            static_cast<double>(max_frame_ns) / 1e6, 100.0 * cpu / seconds,
            100.0 * process_cpu / seconds, resident_mib(::getpid()));
        std::fflush(stdout);
        std::_Exit(0);  // the worker cannot be stopped; the parent removes the folder
    };

    auto closed = run_window(texts::kTitle, WindowOptions{}, [&](const CreationContext& context) {
        std::thread([&, repaint = context.repaint] {
            for (;;) {
                run(*shared, repaint, config);
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);  // the next round downloads again
                publish(*shared, repaint, {});                 // nothing processed yet
                ++rounds;
            }
        }).detach();
        std::thread(monitor).detach();
        return Result<FrameFunction>(FrameFunction([&](Area& area) {
            const auto start = Clock::now();
            draw_frame(*shared, area);
            const auto ns = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            ++frames;
            frame_ns += ns;
            std::uint64_t seen = max_frame_ns;
            while (ns > seen && !max_frame_ns.compare_exchange_weak(seen, ns)) {
            }
        }));
    });
    std::fprintf(stderr, "window: %s\n", closed ? "closed" : closed.error().c_str());
    return 1;
}

// Each list length with no accessibility bus, and on a private bus with its registry but no
// screen reader: what every GNOME desktop runs, whether anybody listens or not.
int long_list(std::chrono::seconds budget) {
    testing::Xvfb x;
    if (!x.ok()) {
        std::fprintf(stderr, "%s\n", x.error().c_str());
        return 1;
    }
    std::printf("each list for %lld s, the window at 640x480\n",
                static_cast<long long>(budget.count()));
    std::fflush(stdout);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    int failed = 0;
    for (const std::size_t count : {10U, 10'000U, 100'000U, 1'000'000U}) {
        for (const bool on_bus : {false, true}) {
            std::optional<testing::AccessibilityBus> bus;
            std::vector<std::string> variables{"DISPLAY=" + x.display(), "PATH=/usr/bin:/bin"};
            if (on_bus) {
                bus.emplace(x.display());
                if (!bus->ok()) {
                    std::fprintf(stderr, "%s\n", bus->error().c_str());
                    return 1;
                }
                variables.push_back("AT_SPI_BUS_ADDRESS=" + bus->address());
            } else {
                variables.emplace_back("NO_AT_BRIDGE=1");
            }
            TempDir home;
            variables.push_back("HOME=" + home.str());
            std::printf("%s: ", on_bus ? "bus   " : "no bus");
            std::fflush(stdout);
            testing::Child child(
                {self, "long-list-one", std::to_string(count), std::to_string(budget.count())},
                variables);
            const auto status = child.wait(budget + 120s);
            std::fputs(child.stdout_text().c_str(), stdout);
            if (status != 0) {
                ++failed;
                std::printf("%zu names: no figures (%s)\n%s", count,
                            status ? ("status " + std::to_string(*status)).c_str() : "timed out",
                            child.stderr_text().c_str());
            }
            std::fflush(stdout);
        }
    }
    return failed == 0 ? 0 : 1;
}

// --- A screen reader and a long list ---

// Orca on a desktop of its own, the installer (this program's long-list-one mode) with a list of
// `count` names, and a second window opened a second after the installer's window was announced,
// when the list has appeared: how long until Orca announces that window. A screen reader that is
// busy with the list's events says nothing else meanwhile.
int screen_reader_list(std::size_t count) {
    testing::ScreenReaderDesktop desktop;
    if (!desktop.ok()) {
        std::fprintf(stderr, "%s\n%s\n", desktop.error().c_str(), desktop.diagnostics().c_str());
        return 1;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    TempDir home;
    testing::Child installer({self, "long-list-one", std::to_string(count), "60"},
                             desktop.application_environment(home.str(), "/usr/bin:/bin"));
    const auto window = testing::find_window(desktop.display(), texts::kTitle);
    if (!window || !testing::xdotool(desktop.display(),
                                     {"windowactivate", "--sync", std::to_string(*window)})) {
        std::fprintf(stderr, "no installer window: %s\n", installer.stderr_text().c_str());
        return 1;
    }
    const auto announced = desktop.wait_for_speech(0, [](const std::string& said) {
        return said.find("Programm-Installer frame") != std::string::npos;
    });
    if (!announced) {
        std::fprintf(stderr, "Orca did not announce the installer:\n%s\ninstaller: %s\n%s\n",
                     testing::lines(desktop.transcript()).c_str(), installer.stderr_text().c_str(),
                     desktop.diagnostics().c_str());
        if (const char* keep = std::getenv("INSTALLER_ORCA_LOG")) {
            std::ofstream(keep) << desktop.debug_log();
        }
        return 1;
    }
    std::this_thread::sleep_for(1s);  // the list has come by now
    const std::size_t from = desktop.transcript().size();
    const auto opened = Clock::now();
    testing::Child second({"/usr/bin/python3", "-c",
                           "import gi\n"
                           "gi.require_version('Gtk', '3.0')\n"
                           "from gi.repository import Gtk\n"
                           "w = Gtk.Window(title='Zweites Fenster')\n"
                           "w.connect('destroy', Gtk.main_quit)\n"
                           "w.show_all()\n"
                           "Gtk.main()\n"},
                          desktop.application_environment(home.str(), "/usr/bin:/bin"));
    const auto heard = desktop.wait_for_speech(
        from,
        [](const std::string& said) { return said.find("Zweites Fenster") != std::string::npos; },
        120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
    if (heard) {
        std::printf("%zu names: Orca announced a window opened after the list in %.2f s\n", count,
                    seconds);
    } else {
        std::printf(
            "%zu names: Orca did not announce a window opened after the list within "
            "%.0f s\n",
            count, seconds);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flood") {
        return flood(false);
    }
    if (mode == "flood-screen-reader") {
        return flood(true);
    }
    if (mode == "idle") {
        return idle();
    }
    if (mode == "atlas") {
        return atlas();
    }
    if (mode == "screen-reader-list") {
        return screen_reader_list(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000);
    }
    if (mode == "long-list") {
        return long_list(std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 20));
    }
    if (mode == "long-list-one" && argc > 3) {
        return long_list_one(std::strtoull(argv[2], nullptr, 10),
                             std::chrono::seconds(std::atoi(argv[3])));
    }
    std::fputs(
        "usage: window_bench flood | flood-screen-reader | idle | atlas | long-list "
        "[seconds] | screen-reader-list [names]\n",
        stderr);
    return 2;
}
