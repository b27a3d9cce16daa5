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
//   window_bench cjk-list [names] [seconds]   the window with a list of names in CJK, Hangul and
//                        Yi characters (100,000 names hold every one of the 33,329), scrolled a
//                        window's height each frame from top to bottom: atlas rebuilds and their
//                        time, the view's time per frame, resident memory at the first frame, at
//                        its peak and two seconds after the end
//   window_bench scripts-list latin|mixed [names] [seconds]   the same for 100,000 names in
//                        Latin, or in mixed scripts (Arabic, Hebrew, Devanagari, CJK, Hangul,
//                        Greek, Cyrillic, a fifth with an emoji), four window heights a frame,
//                        twice: the cost of text layout with each glyph rasterized when first
//                        seen, and with every glyph in the texture
//   window_bench frame-cost [seconds]   the window's CPU against a GTK 3 window on the same Xvfb
//                        (tests/tools/gtk_progress.py), for a progress bar advanced 60 and 1,000
//                        times a second and for the spinner: frames/s, CPU of the window (the
//                        window thread and the GL driver's threads), CPU per frame, and how long
//                        a progress step takes to reach a frame; then a download from a local
//                        HTTPS server at full speed, the worker alone and with the window
//   window_bench screen-reader-list [names]   Orca, and the installer with a list of 100,000
//                        names: how soon Orca announces a window opened after the list came
//                        (INSTALLER_ORCA_LOG=file keeps Orca's debug log when it fails)
//   window_bench first-frame [runs]   time from starting the window to its first frame: without
//                        a session bus, with one but no portal, and with xdg-desktop-portal
//                        (GNOME's default font, which is not installed here, and an installed
//                        one); then how soon a change of the colour scheme is on the screen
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
#include <utility>
#include <vector>

#include "app/desktop_settings.hpp"
#include "app/glyph_atlas.hpp"
#include "app/installer_app.hpp"
#include "app/window_shell.hpp"
#include "state/shared.hpp"
#include "support/a11y_bus.hpp"
#include "support/mixed_names.hpp"
#include "support/portal.hpp"
#include "support/screen_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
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

// --- A long list in many scripts ---

// One CJK ideograph, one Hangul syllable and one Yi syllable each, running through the three
// blocks: 100,000 names hold every character of them, and each screenful brings new ones.
std::vector<std::string> cjk_names(std::size_t count) {
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        testing::append_utf8(name, static_cast<char32_t>(0x4E00 + i % 20'992));
        testing::append_utf8(name, static_cast<char32_t>(0xAC00 + i % 11'172));
        testing::append_utf8(name, static_cast<char32_t>(0xA000 + i % 1'165));
        names.push_back(std::move(name));
    }
    return names;
}

// The process's resident memory now and at its peak, in MiB.
std::pair<double, double> resident_now_and_peak() {
    std::ifstream status("/proc/self/status");
    double now = 0.0;
    double peak = 0.0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            now = std::stod(line.substr(6)) / 1024.0;
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::stod(line.substr(6)) / 1024.0;
        }
    }
    return {now, peak};
}

// The window scrolls itself a window's height each frame and asks for the next one; an atlas
// rebuild shows as a change of the glyphs of the body font between two frames, and its time as
// the gap between the end of one frame and the start of the next.
// `pages` window heights a frame; with `twice`, the list is scrolled through a second time, when
// every glyph is in the texture already, and both passes are reported.
int scroll_list(const char* kind, std::vector<std::string> names, std::chrono::seconds budget,
                float pages = 1.0F, bool twice = false) {
    const std::size_t count = names.size();
    testing::Xvfb x;
    if (!x.ok()) {
        std::fprintf(stderr, "%s\n", x.error().c_str());
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("HOME", "/nonexistent", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    auto shared = std::make_shared<GuardedShared>();
    {
        const Repaint nobody;
        publish(*shared, nobody, std::move(names));
        finish(*shared, nobody);
    }

    struct Figures {
        std::uint64_t frames = 0;
        int glyphs = -1;
        std::vector<double> rebuild_ms;
        double gap_ms = 0.0;  // between frames without a rebuild, summed
        double view_ms = 0.0;
        double max_view_ms = 0.0;
        double first_rss = 0.0;
        Clock::time_point last_end;
        Clock::time_point started;
        std::optional<Clock::time_point> bottom;  // when the last row came into view
    } figures;

    const auto report = [&](const char* how) {
        const auto [rss, peak] = resident_now_and_peak();
        double sum = 0.0;
        double max = 0.0;
        for (double ms : figures.rebuild_ms) {
            sum += ms;
            max = std::max(max, ms);
        }
        const std::size_t rebuilds = figures.rebuild_ms.size();
        const double frames = static_cast<double>(std::max<std::uint64_t>(figures.frames, 1));
        std::printf(
            "%s-list %zu names (%s): %.1f s, %llu frames; %zu atlas rebuilds after the first "
            "frame, %.0f ms mean, %.0f ms max each (frame gap without one: %.1f ms); view %.2f ms "
            "mean, %.2f ms max per frame; resident %.0f MiB at the first frame, %.0f MiB peak, "
            "%.0f MiB at the end\n",
            kind, count, how, std::chrono::duration<double>(Clock::now() - figures.started).count(),
            static_cast<unsigned long long>(figures.frames), rebuilds,
            rebuilds == 0 ? 0.0 : sum / static_cast<double>(rebuilds), max,
            figures.gap_ms / std::max(1.0, frames - 1.0 - static_cast<double>(rebuilds)),
            figures.view_ms / frames, figures.max_view_ms, figures.first_rss, peak, rss);
        std::fflush(stdout);
    };

    auto closed = run_window(texts::kTitle, WindowOptions{}, [&](const CreationContext& context) {
        figures.started = Clock::now();
        return Result<FrameFunction>(FrameFunction([&, repaint = context.repaint](Area& area) {
            const auto begin = Clock::now();
            const ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
            const int glyphs = fonts.Fonts.Size > 0 ? fonts.Fonts[0]->Glyphs.Size : 0;
            if (figures.frames > 0) {
                const double gap =
                    std::chrono::duration<double, std::milli>(begin - figures.last_end).count();
                if (glyphs != figures.glyphs) {
                    figures.rebuild_ms.push_back(gap);
                } else {
                    figures.gap_ms += gap;
                }
            } else {
                figures.first_rss = resident_now_and_peak().first;
            }
            figures.glyphs = glyphs;
            draw_frame(*shared, area);
            const double view = milliseconds_since(begin);
            figures.view_ms += view;
            figures.max_view_ms = std::max(figures.max_view_ms, view);
            ++figures.frames;

            const float y = ImGui::GetScrollY();
            if (!figures.bottom && figures.frames > 1 && y >= ImGui::GetScrollMaxY()) {
                if (twice) {
                    report("first pass, each glyph rasterized when first seen");
                    twice = false;
                    figures.frames = 0;
                    figures.view_ms = 0.0;
                    figures.max_view_ms = 0.0;
                    figures.gap_ms = 0.0;
                    figures.rebuild_ms.clear();
                    figures.started = Clock::now();
                    ImGui::SetScrollY(0.0F);
                } else {
                    figures.bottom = Clock::now();
                }
            } else if (!figures.bottom) {
                ImGui::SetScrollY(y + ImGui::GetWindowHeight() * pages);
            }
            const auto now = Clock::now();
            if (figures.bottom && now - *figures.bottom > 2s) {
                report("scrolled through");
                x.kill();
                std::_Exit(0);
            }
            if (now - figures.started > budget) {
                report("out of time, not at the end");
                x.kill();
                std::_Exit(0);
            }
            repaint.request();
            figures.last_end = Clock::now();
        }));
    });
    std::fprintf(stderr, "window: %s\n", closed ? "closed" : closed.error().c_str());
    return 1;
}

// Names in the scripts of the world, as mixed_script_names gives them, every fifth with an emoji
// (beyond 16 bits, in colour) in front; or the same number of Latin names.
std::vector<std::string> script_names(bool mixed, std::size_t count) {
    if (!mixed) {
        std::vector<std::string> names;
        names.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            names.push_back("programm-" + std::to_string(i));
        }
        return names;
    }
    std::vector<std::string> names = testing::mixed_script_names(count);
    for (std::size_t i = 0; i < names.size(); i += 5) {
        const auto emoji = static_cast<char32_t>(0x1F600 + (i / 5) % 80);
        std::string prefix;
        prefix += static_cast<char>(0xF0 | (emoji >> 18U));
        prefix += static_cast<char>(0x80 | ((emoji >> 12U) & 0x3FU));
        prefix += static_cast<char>(0x80 | ((emoji >> 6U) & 0x3FU));
        prefix += static_cast<char>(0x80 | (emoji & 0x3FU));
        names[i] = prefix + " " + names[i];
    }
    return names;
}

// --- Frame cost against GTK ---

// utime + stime of one thread of this process, in clock ticks.
long thread_ticks(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (line.empty()) {
        return 0;
    }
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

double ticks_to_seconds(long ticks) {
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The installer's window in this process, for `seconds` after a second of settling: the spinner
// (`rate` 0), or a progress bar that a thread advances `rate` times a second. The CPU of that
// thread is left out.
int frame_cost_one(int rate, std::chrono::seconds seconds) {
    auto shared = std::make_shared<GuardedShared>();
    constexpr std::size_t kRing = 1 << 16;
    auto updated = std::make_unique<std::atomic<std::int64_t>[]>(kRing);  // ns since `origin`
    const auto origin = Clock::now();
    std::atomic<pid_t> producer{0};
    std::atomic<std::uint64_t> frames{0};
    std::uint64_t shown = 0;
    std::vector<double> latencies;  // ms, from a step to the first frame that shows it
    std::atomic<bool> measuring{false};

    const auto monitor = [&] {
        std::this_thread::sleep_for(1s);
        const long process_before = cpu_ticks(::getpid());
        const long producer_before = thread_ticks(producer);
        const std::uint64_t frames_before = frames;
        const auto started = Clock::now();
        measuring = true;
        std::this_thread::sleep_for(seconds);
        measuring = false;
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        const double cpu = ticks_to_seconds(cpu_ticks(::getpid()) - process_before -
                                            (thread_ticks(producer) - producer_before));
        const auto count = static_cast<double>(frames - frames_before);
        std::string latency;
        if (!latencies.empty()) {
            std::sort(latencies.begin(), latencies.end());
            double sum = 0.0;
            for (double ms : latencies) {
                sum += ms;
            }
            char text[160];
            std::snprintf(text, sizeof text,
                          "; step to frame %.1f ms mean, %.1f ms p99, %.1f ms max",
                          sum / static_cast<double>(latencies.size()),
                          latencies[latencies.size() * 99 / 100], latencies.back());
            latency = text;
        }
        std::printf("installer %-14s %5.1f frames/s, window CPU %5.1f%%, %.2f ms CPU per frame%s\n",
                    rate == 0 ? "spinner" : (std::to_string(rate) + " steps/s").c_str(),
                    count / elapsed, 100.0 * cpu / elapsed, count == 0 ? 0.0 : 1000.0 * cpu / count,
                    latency.c_str());
        std::fflush(stdout);
        std::_Exit(0);
    };

    auto closed = run_window(texts::kTitle, WindowOptions{}, [&](const CreationContext& context) {
        if (rate > 0) {
            publish(*shared, context.repaint, {"gross"});
            std::thread([&, repaint = context.repaint] {
                producer = static_cast<pid_t>(::gettid());
                const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
                auto next = Clock::now();
                for (std::uint64_t done = 1;; ++done) {
                    updated[done % kRing] =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin)
                            .count();
                    // The bar fills in 30 s, as GTK's reference does.
                    set_status(*shared, repaint, 0,
                               status::Downloading{done, static_cast<std::uint64_t>(rate) * 30});
                    next += step;
                    std::this_thread::sleep_until(next);
                }
            }).detach();
        }
        std::thread(monitor).detach();
        return Result<FrameFunction>(FrameFunction([&](Area& area) {
            draw_frame(*shared, area);
            ++frames;
            if (rate == 0) {
                return;
            }
            const std::uint64_t now_shown = shared->with_lock([](const Shared& record) {
                const auto* download = std::get_if<status::Downloading>(&record.items[0].status);
                return download != nullptr ? download->done : 0;
            });
            const auto now =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count();
            for (std::uint64_t step = shown + 1; measuring && step <= now_shown; ++step) {
                latencies.push_back(static_cast<double>(now - updated[step % kRing]) / 1e6);
            }
            shown = std::max(shown, now_shown);
        }));
    });
    std::fprintf(stderr, "window: %s\n", closed ? "closed" : closed.error().c_str());
    return 1;
}

// A download of `size` bytes from a local HTTPS server at full speed, three times: the worker
// alone (`with_window` false) or while the window draws every step.
int download_speed(bool with_window, std::size_t size) {
    testing::HttpsServer server(testing::test_pki_options());
    server.handle("/manifest",
                  [](testing::Exchange& exchange) { exchange.respond(200, {}, "gross\n"); });
    const std::string body(size, 'x');
    server.handle_others([&body](testing::Exchange& exchange) {
        exchange.respond(200, {}, body);  // no Last-Modified: every run downloads
    });
    const ServerConfig config(server.base_url(), testing::read_file(TEST_PKI_DIR "/ca.pem"));
    const std::string folder = std::string(std::getenv("HOME")) + "/Bastelbox";

    const auto runs = [&, size](const Repaint& repaint, const SharedHandle& shared) {
        double best = 0.0;
        for (int round = 0; round < 3; ++round) {
            const auto started = Clock::now();
            run(*shared, repaint, config);
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            best = std::max(best, static_cast<double>(size) / 1048576.0 / seconds);
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            publish(*shared, repaint, {});
            server.clear_requests();
        }
        std::printf("download %-14s %6.0f MiB/s (best of 3, %zu MiB)\n",
                    with_window ? "with window" : "worker alone", best, size >> 20);
        std::fflush(stdout);
        std::_Exit(0);
    };
    auto shared = std::make_shared<GuardedShared>();
    if (!with_window) {
        runs(Repaint(), shared);
    }
    auto closed = run_window(texts::kTitle, WindowOptions{}, [&](const CreationContext& context) {
        std::thread([&, repaint = context.repaint] { runs(repaint, shared); }).detach();
        return Result<FrameFunction>(FrameFunction([&](Area& area) { draw_frame(*shared, area); }));
    });
    std::fprintf(stderr, "window: %s\n", closed ? "closed" : closed.error().c_str());
    return 1;
}

// GTK's window for `seconds` after two of settling: frames/s and the CPU of its process.
void gtk_frame_cost(const testing::Xvfb& x, const std::vector<std::string>& arguments,
                    std::chrono::seconds seconds) {
    std::vector<std::string> argv{"/usr/bin/python3", INSTALLER_GTK_PROGRESS};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing::Child gtk(argv, testing::environment({{"DISPLAY", x.display()},
                                                   {"PATH", "/usr/bin:/bin"},
                                                   {"NO_AT_BRIDGE", "1"},
                                                   {"GDK_BACKEND", "x11"}}));
    const auto frames_so_far = [&gtk] {
        std::istringstream lines(gtk.stdout_text());
        long frames = 0;
        for (std::string word; lines >> word;) {
            if (word == "frames") {
                lines >> frames;
            }
        }
        return frames;
    };
    if (!testing::find_window(x.display(), "Programm-Installer")) {
        std::printf("gtk: no window: %s\n", gtk.stderr_text().c_str());
        return;
    }
    std::this_thread::sleep_for(2s);
    const long before = cpu_ticks(gtk.pid());
    const long frames_before = frames_so_far();
    const auto started = Clock::now();
    std::this_thread::sleep_for(seconds);
    const double cpu = ticks_to_seconds(cpu_ticks(gtk.pid()) - before);
    // The count comes once a second; the elapsed time is taken to the same second.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const auto frames = static_cast<double>(frames_so_far() - frames_before);
    std::printf("gtk       %-14s %5.1f frames/s, window CPU %5.1f%%, %.2f ms CPU per frame\n",
                arguments[0] == "spinner" ? "spinner" : (arguments[1] + " steps/s").c_str(),
                frames / elapsed, 100.0 * cpu / elapsed, frames == 0 ? 0.0 : 1000.0 * cpu / frames);
    std::fflush(stdout);
}

int frame_cost(std::chrono::seconds seconds) {
    testing::Xvfb x;
    if (!x.ok()) {
        std::fprintf(stderr, "%s\n", x.error().c_str());
        return 1;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const auto installer = [&](std::vector<std::string> arguments) {
        TempDir home;
        std::vector<std::string> argv{self};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        testing::Child child(argv, {"DISPLAY=" + x.display(), "PATH=/usr/bin:/bin",
                                    "NO_AT_BRIDGE=1", "HOME=" + home.str()});
        const auto status = child.wait(seconds + 120s);
        std::fputs(child.stdout_text().c_str(), stdout);
        if (status != 0) {
            std::printf("%s: no figures\n%s", arguments[0].c_str(), child.stderr_text().c_str());
        }
        std::fflush(stdout);
    };
    std::printf("each for %lld s, the windows at 640x480 on one Xvfb, one at a time\n",
                static_cast<long long>(seconds.count()));
    for (const int rate : {60, 1000}) {
        installer({"frame-cost-one", std::to_string(rate), std::to_string(seconds.count())});
        gtk_frame_cost(x, {"progress", std::to_string(rate)}, seconds);
    }
    installer({"frame-cost-one", "0", std::to_string(seconds.count())});
    gtk_frame_cost(x, {"spinner"}, seconds);
    // Alternated, as the first run of a process pays for warming up.
    for (int round = 0; round < 2; ++round) {
        installer({"download-speed", "alone"});
        installer({"download-speed", "window"});
    }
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

// Milliseconds from starting the probe until it draws its first frame.
double first_frame_of(const std::vector<std::string>& env) {
    const auto start = Clock::now();
    testing::Child probe({INSTALLER_WINDOW_PROBE, "done"}, env);
    while (probe.stdout_text().find("frame 1\n") == std::string::npos) {
        if (!probe.running() || Clock::now() - start > 20s) {
            return -1.0;
        }
        std::this_thread::sleep_for(200us);
    }
    return milliseconds_since(start);
}

int first_frame(int runs) {
    testing::Xvfb x;
    if (!x.ok()) {
        std::fprintf(stderr, "%s\n", x.error().c_str());
        return 1;
    }
    using testing::DesktopSession;
    DesktopSession bus_only(x.display(), {}, DesktopSession::Portal::kNone);
    DesktopSession defaults(x.display(), {});
    DesktopSession installed(x.display(),
                             {{"org.gnome.desktop.interface", "font-name", "DejaVu Serif 11"}});
    for (const DesktopSession* session : {&bus_only, &defaults, &installed}) {
        if (!session->ok()) {
            std::fprintf(stderr, "%s\n", session->error().c_str());
            return 1;
        }
    }
    const std::pair<const char*, std::vector<std::string>> setups[] = {
        {"no session bus",
         testing::environment(
             {{"DISPLAY", x.display()}, {"HOME", "/nonexistent"}, {"NO_AT_BRIDGE", "1"}})},
        {"session bus, no portal", bus_only.window_environment()},
        {"portal, font not installed", defaults.window_environment()},
        {"portal, font installed", installed.window_environment()},
    };
    // How soon the desktop's look is there, asked in this process as the window asks: it runs
    // beside the window's own start (X connection, GL context, fonts) and delays the first
    // frame only by what it takes beyond that.
    const std::pair<const char*, const DesktopSession*> buses[] = {
        {"session bus, no portal", &bus_only},
        {"portal, font not installed", &defaults},
        {"portal, font installed", &installed}};
    for (const auto& [name, session] : buses) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address().c_str(), 1);
        std::vector<double> answers;
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            const auto settings = DesktopSettings::start(Repaint());
            if (settings) {
                settings->wait_first(start + 5s);
            }
            answers.push_back(milliseconds_since(start));
        }
        std::sort(answers.begin(), answers.end());
        std::printf("look answered, %-26s median %6.1f ms, min %6.1f, max %6.1f (%d runs)\n", name,
                    answers[answers.size() / 2], answers.front(), answers.back(), runs);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    std::vector<std::vector<double>> times(std::size(setups));
    first_frame_of(setups[0].second);  // the first start of all reads the caches from disk
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < std::size(setups); ++i) {
            times[i].push_back(first_frame_of(setups[i].second));
        }
    }
    for (std::size_t i = 0; i < std::size(setups); ++i) {
        auto& t = times[i];
        std::sort(t.begin(), t.end());
        std::printf("first frame, %-27s median %6.1f ms, min %6.1f, max %6.1f (%d runs)\n",
                    setups[i].first, t[t.size() / 2], t.front(), t.back(), runs);
    }

    // A change of the colour scheme, from gsettings to the window's pixels.
    testing::Child probe({INSTALLER_WINDOW_PROBE, "done"}, installed.window_environment());
    const auto window = testing::find_window(x.display(), "Programm-Installer");
    if (!window) {
        return 1;
    }
    std::this_thread::sleep_for(1s);
    std::vector<double> changes;
    for (int run = 0; run < std::max(runs / 2, 3); ++run) {
        const bool light = run % 2 == 0;
        const auto start = Clock::now();
        installed.set("org.gnome.desktop.interface", "color-scheme",
                      light ? "prefer-light" : "prefer-dark");
        for (;;) {
            const int level = light ? 255 : 15;
            auto count = testing::count_pixels(x.display(), *window, level, level, level);
            if ((count && *count > 100'000) || Clock::now() - start > 10s) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        changes.push_back(milliseconds_since(start));
    }
    std::sort(changes.begin(), changes.end());
    std::printf(
        "colour scheme change on screen: median %.0f ms, max %.0f ms (%zu changes, "
        "gsettings' own start included)\n",
        changes[changes.size() / 2], changes.back(), changes.size());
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
    if (mode == "cjk-list") {
        return scroll_list("cjk",
                           cjk_names(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000),
                           std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 900));
    }
    if (mode == "scripts-list") {
        const bool mixed = argc > 2 && std::string_view(argv[2]) == "mixed";
        return scroll_list(
            mixed ? "mixed-scripts" : "latin",
            script_names(mixed, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100'000),
            std::chrono::seconds(argc > 4 ? std::atoi(argv[4]) : 900), 4.0F, true);
    }
    if (mode == "frame-cost") {
        return frame_cost(std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10));
    }
    if (mode == "frame-cost-one" && argc > 3) {
        return frame_cost_one(std::atoi(argv[2]), std::chrono::seconds(std::atoi(argv[3])));
    }
    if (mode == "download-speed" && argc > 2) {
        return download_speed(std::string_view(argv[2]) == "window", std::size_t{256} << 20);
    }
    if (mode == "first-frame") {
        return first_frame(argc > 2 ? std::atoi(argv[2]) : 20);
    }
    if (mode == "long-list") {
        return long_list(std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 20));
    }
    if (mode == "long-list-one" && argc > 3) {
        return long_list_one(std::strtoull(argv[2], nullptr, 10),
                             std::chrono::seconds(std::atoi(argv[3])));
    }
    std::fputs(
        "usage: window_bench flood | flood-screen-reader | idle | atlas | cjk-list [names] "
        "[seconds] | scripts-list latin|mixed [names] [seconds] | frame-cost [seconds] | "
        "long-list [seconds] | screen-reader-list [names] | first-frame [runs]\n",
        stderr);
    return 2;
}
