// Figures for the window's frame pacing, printed, not asserted:
//   window_bench flood   frames per second while a thread sends 20,000 repaint requests a second
//   window_bench flood-screen-reader   the same on an accessibility bus, and the events it sends
//   window_bench idle    CPU use of open windows over 10 s (installer, and probes per phase)
// Each run starts its own Xvfb.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/installer_app.hpp"
#include "app/window_shell.hpp"
#include "state/shared.hpp"
#include "support/a11y_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "ui/texts.hpp"
#include "ui/view.hpp"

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

// With `screen_reader`, the window runs on a private accessibility bus with the registry, and a
// client has read its whole tree once, as a screen reader does when the window appears.
void measure_idle(const std::string& what, std::vector<std::string> argv,
                  bool screen_reader = false) {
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
    std::this_thread::sleep_for(2s);  // past start-up and the run's own writes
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
    std::printf("%-28s %.2f s CPU in %.1f s = %.1f%%\n", what.c_str(), cpu, seconds,
                100.0 * cpu / seconds);
    std::fflush(stdout);
}

int idle() {
    measure_idle("installer (run ended)", {INSTALLER_BINARY});
    for (const char* phase : {"done", "installing", "failed", "loading"}) {
        measure_idle(std::string("probe ") + phase, {INSTALLER_WINDOW_PROBE, phase});
    }
    measure_idle("probe done, screen reader", {INSTALLER_WINDOW_PROBE, "done"}, true);
    measure_idle("installer, screen reader", {INSTALLER_BINARY}, true);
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
    std::fputs("usage: window_bench flood | flood-screen-reader | idle\n", stderr);
    return 2;
}
