// Figures for the window's frame pacing, printed, not asserted:
//   window_bench flood   frames per second while a thread sends 20,000 repaint requests a second
//   window_bench idle    CPU use of open windows over 10 s (installer, and probes per phase)
// Each run starts its own Xvfb.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/installer_app.hpp"
#include "app/window_shell.hpp"
#include "state/shared.hpp"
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
int flood() {
    testing::Xvfb x;
    if (!x.ok()) {
        std::fprintf(stderr, "%s\n", x.error().c_str());
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("HOME", "/nonexistent", 1);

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
                std::fflush(stdout);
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

void measure_idle(const std::string& what, std::vector<std::string> argv) {
    testing::Xvfb x;
    TempDir home;
    testing::Child child(std::move(argv), testing::environment({{"DISPLAY", x.display()},
                                                                {"HOME", home.str()},
                                                                {"PATH", "/usr/bin:/bin"}}));
    if (!testing::find_window(x.display(), "Programm-Installer")) {
        std::printf("%s: no window\n", what.c_str());
        return;
    }
    std::this_thread::sleep_for(2s);  // past start-up and the run's own writes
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
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flood") {
        return flood();
    }
    if (mode == "idle") {
        return idle();
    }
    std::fputs("usage: window_bench flood | idle\n", stderr);
    return 2;
}
