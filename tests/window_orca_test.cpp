// The finished window with Debian's screen reader: Orca 43 on a desktop of its own (Xvfb,
// openbox, a private session bus, the accessibility bus, speech-dispatcher with no sound), keys
// typed with xdotool into the focused window, and what Orca says read from its debug log.
//
// The same steps run against three windows: a GTK 3 twin of the finished window
// (tests/tools/gtk_twin.py), whose toolkit hands every key to the accessibility registry as
// Orca 43 needs, so that it proves the desktop and the steps; the real shell and view over a
// finished run (window_probe done); and the real installer after a run against the local server
// with a program that fails with 404.
//
// Set INSTALLER_ORCA_TRANSCRIPTS to a folder to keep each run's transcript (NAME.txt, step by
// step) and Orca's whole debug log (NAME-debug.log) there; tests/tools/orca_transcripts.sh
// prints the runs side by side.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/screen_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

using Clock = std::chrono::steady_clock;

enum class Window { GtkTwin, Probe, Installer };

struct Target {
    const char* name;
    Window window;
};

void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}

std::string failed_status(Window window) {
    if (window == Window::Probe) {
        return "✗ Verbindung abgebrochen (os error 104)";
    }
    return "✗ https://localhost:" + std::to_string(INSTALLER_E2E_PORT) + "/fehlt: status code 404";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class OrcaReadsTheFinishedRun : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop_.ok()) << desktop_.error();
        std::filesystem::create_directory(bin());
        // An `xdg-open` that logs its arguments, alone on the window's PATH.
        const std::string opener = bin() + "/xdg-open";
        write_all(opener, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + log_path() + "'\n");
        ::chmod(opener.c_str(), 0755);
    }

    void TearDown() override {
        const std::string text = annotated_transcript();
        std::printf("What Orca said (%s):\n%s", GetParam().name, text.c_str());
        if (const char* folder = std::getenv("INSTALLER_ORCA_TRANSCRIPTS")) {
            const std::string base = std::string(folder) + "/" + GetParam().name;
            write_all(base + ".txt", text);
            write_all(base + "-debug.log", desktop_.debug_log());
        }
    }

    // Starts the window of this instance and waits until its finished run shows the button.
    void start() {
        const auto env = desktop_.application_environment(home_.str(), bin());
        switch (GetParam().window) {
            case Window::GtkTwin:
                window_.emplace(std::vector<std::string>{"/usr/bin/python3", INSTALLER_GTK_TWIN,
                                                         folder(), "hallo", "✓ installiert",
                                                         "fehlt", failed_status(Window::GtkTwin)},
                                env);
                break;
            case Window::Probe:
                window_.emplace(std::vector<std::string>{INSTALLER_WINDOW_PROBE, "done"}, env);
                break;
            case Window::Installer:
                server_.emplace(HttpsServer::Options{
                    test_pki_options().cert_file, test_pki_options().key_file, INSTALLER_E2E_PORT});
                server_->handle("/manifest",
                                [](Exchange& e) { e.respond(200, {}, "hallo\nfehlt\n"); });
                server_->handle("/hallo", [](Exchange& e) {
                    e.respond(200, {{"Last-Modified", "v1"}}, "#!/bin/sh\necho hallo\n");
                });
                window_.emplace(std::vector<std::string>{INSTALLER_E2E_BINARY}, env);
                break;
        }
        ASSERT_TRUE(window_->started()) << window_->error();
        const auto window = find_window(desktop_.display(), "Programm-Installer");
        ASSERT_TRUE(window) << window_->stderr_text();
        window_id_ = *window;
        // The run is over once the screen reader's tree has the button.
        const bool done = eventually(
            [&] {
                auto tree =
                    run_tool({"/usr/bin/python3", INSTALLER_ATSPI_CLIENT, "dump"},
                             environment({{"AT_SPI_BUS_ADDRESS", desktop_.accessibility_bus()},
                                          {"HOME", home_.str()},
                                          {"PATH", "/usr/bin:/bin"}}));
                return tree && contains(*tree, "push button | Ordner öffnen");
            },
            30s);
        ASSERT_TRUE(done) << "no button in the tree\n" << window_->stderr_text();
        auto activated =
            xdotool(desktop_.display(), {"windowactivate", "--sync", std::to_string(window_id_)});
        ASSERT_TRUE(activated) << activated.error();
    }

    // Types a key into the focused window; gives where what Orca says about it begins.
    std::size_t press(const std::string& key) {
        const std::size_t mark = desktop_.transcript().size();
        steps_.emplace_back(key, mark);
        auto typed = xdotool(desktop_.display(), {"key", key});
        EXPECT_TRUE(typed) << typed.error();
        return mark;
    }

    // Waits for Orca to say something, from `mark` on, that has all of `parts` in it.
    bool says(std::size_t mark, const std::vector<std::string>& parts,
              std::chrono::milliseconds timeout = 30s) const {
        return desktop_
            .wait_for_speech(
                mark,
                [&](const std::string& said) {
                    for (const std::string& part : parts) {
                        if (!contains(said, part)) {
                            return false;
                        }
                    }
                    return true;
                },
                timeout)
            .has_value();
    }

    std::string said_since(std::size_t mark) const { return lines(desktop_.transcript(), mark); }

    // The transcript since the window started, each step's key before what Orca said to it.
    std::string annotated_transcript() const {
        const auto said = desktop_.transcript();
        std::string text;
        std::size_t at = std::min(start_mark_, said.size());
        for (const auto& [key, mark] : steps_) {
            for (; at < std::min(mark, said.size()); ++at) {
                text += "  " + said[at] + "\n";
            }
            text += "[" + key + "]\n";
        }
        for (; at < said.size(); ++at) {
            text += "  " + said[at] + "\n";
        }
        return text;
    }

    std::string bin() const { return home_.str() + "/bin"; }
    std::string folder() const { return home_.str() + "/Bastelbox"; }
    std::string log_path() const { return home_.str() + "/opened.log"; }

    std::vector<std::string> opened() const { return read_lines(log_path()); }

    ScreenReaderDesktop desktop_;
    TempDir home_;
    std::optional<HttpsServer> server_;
    std::optional<Child> window_;
    unsigned long window_id_ = 0;
    std::size_t start_mark_ = 0;
    std::vector<std::pair<std::string, std::size_t>> steps_;
};

TEST_P(OrcaReadsTheFinishedRun, TabWhereAmIFlatReviewAndSpace) {
    start_mark_ = desktop_.transcript().size();
    start();
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_TRUE(says(start_mark_, {"Programm-Installer"}))
        << "the window's activation is not announced:\n"
        << said_since(start_mark_);

    // Tab brings focus to the button, and Orca names it. Orca echoes the keys it receives: that
    // it says "tab" shows that the window handed the key to the registry first.
    std::size_t mark = press("Tab");
    EXPECT_TRUE(says(mark, {"Ordner öffnen", "push button"}))
        << "Tab does not announce the button:\n"
        << said_since(mark);
    EXPECT_TRUE(says(mark, {"tab"}, 5s)) << "Orca did not receive Tab:\n" << said_since(mark);

    // Where Am I names the focused button, and the key goes to Orca alone: nothing opens.
    mark = press("KP_Enter");
    EXPECT_TRUE(says(mark, {"Ordner öffnen", "push button"}))
        << "Where Am I (KP_Enter) does not announce the button:\n"
        << said_since(mark);
    std::this_thread::sleep_for(1s);  // time for an opener that should not run
    EXPECT_EQ(opened(), std::vector<std::string>{}) << "KP_Enter reached the window";

    // Flat review: the current line, then line by line upwards (KP_Home is "previous line" in
    // Orca's desktop layout) until a row's status, the failure and the closing line were read.
    const std::string failure = failed_status(GetParam().window);
    const std::string finished = "Fertig. Die Programme liegen in " + folder();
    const std::size_t review = press("KP_Up");
    if (says(review, {}, 30s)) {
        for (int line = 0; line < 12; ++line) {
            const std::string reviewed = said_since(review);
            if (contains(reviewed, "✓ installiert") && contains(reviewed, failure) &&
                contains(reviewed, finished)) {
                break;
            }
            const std::size_t before = press("KP_Home");
            if (!says(before, {}, 30s)) {
                break;
            }
        }
    }
    const std::string reviewed = said_since(review);
    EXPECT_TRUE(contains(reviewed, "Ordner öffnen")) << "flat review:\n" << reviewed;
    EXPECT_TRUE(contains(reviewed, "✓ installiert")) << "flat review:\n" << reviewed;
    EXPECT_TRUE(contains(reviewed, failure)) << "flat review:\n" << reviewed;
    EXPECT_TRUE(contains(reviewed, finished)) << "flat review:\n" << reviewed;

    // Space presses the focused button: the folder opens once.
    const std::size_t before = opened().size();
    press("space");
    eventually([&] { return opened().size() > before; }, 30s);
    std::this_thread::sleep_for(1s);  // time for a second opener that should not run
    auto now = opened();
    now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(now, std::vector<std::string>{"1|" + folder()}) << "Space on the button";

    ASSERT_TRUE(close_window(desktop_.display(), window_id_));
    EXPECT_EQ(window_->wait(20s), 0) << window_->stderr_text();
}

// A list longer than the window: 1,000 programs, the 500th and the last answering 404. The same
// steps against the GTK twin's tree view and the installer after a real run.
class OrcaWalksALongList : public OrcaReadsTheFinishedRun {
protected:
    static constexpr int kRows = 1000;

    static std::string name(int row) { return "programm-" + std::to_string(row); }
    static bool fails(int row) { return row == 500 || row == kRows; }
    static std::string failure(int row) {
        return "✗ https://localhost:" + std::to_string(INSTALLER_E2E_PORT) + "/" + name(row) +
               ": status code 404";
    }

    void start_long() {
        const auto env = desktop_.application_environment(home_.str(), bin());
        if (GetParam().window == Window::GtkTwin) {
            std::vector<std::string> argv{"/usr/bin/python3", INSTALLER_GTK_TWIN, "--list",
                                          folder()};
            for (int row = 1; row <= kRows; ++row) {
                argv.push_back(name(row));
                argv.push_back(fails(row) ? failure(row) : "✓ installiert");
            }
            window_.emplace(std::move(argv), env);
        } else {
            server_.emplace(HttpsServer::Options{test_pki_options().cert_file,
                                                 test_pki_options().key_file, INSTALLER_E2E_PORT});
            std::string manifest;
            for (int row = 1; row <= kRows; ++row) {
                manifest += name(row) + "\n";
                if (!fails(row)) {
                    server_->handle("/" + name(row), [](Exchange& e) {
                        e.respond(200, {{"Last-Modified", "v1"}}, "#!/bin/sh\necho hallo\n");
                    });
                }
            }
            server_->handle("/manifest", [manifest](Exchange& e) { e.respond(200, {}, manifest); });
            window_.emplace(std::vector<std::string>{INSTALLER_E2E_BINARY}, env);
        }
        ASSERT_TRUE(window_->started()) << window_->error();
        const auto window = find_window(desktop_.display(), "Programm-Installer");
        ASSERT_TRUE(window) << window_->stderr_text();
        window_id_ = *window;
        const bool done = eventually(
            [&] {
                auto ready =
                    run_tool({"/usr/bin/python3", INSTALLER_ATSPI_CLIENT, "ready"},
                             environment({{"AT_SPI_BUS_ADDRESS", desktop_.accessibility_bus()},
                                          {"HOME", home_.str()},
                                          {"PATH", "/usr/bin:/bin"}}));
                return ready && *ready == "ready\n";
            },
            120s);
        ASSERT_TRUE(done) << "the run did not end\n" << window_->stderr_text();
        auto activated =
            xdotool(desktop_.display(), {"windowactivate", "--sync", std::to_string(window_id_)});
        ASSERT_TRUE(activated) << activated.error();
    }

    // How long Orca took to say anything after a key, in milliseconds, or -1.
    long first_speech_after(const std::string& key) {
        const auto sent = Clock::now();
        const std::size_t mark = press(key);
        if (!says(mark, {}, 10s)) {
            return -1;
        }
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
    }
};

TEST_P(OrcaWalksALongList, TabEndTypingFlatReviewAndWhereAmI) {
    start_mark_ = desktop_.transcript().size();
    start_long();
    if (HasFatalFailure()) {
        return;
    }
    // Where Am I, right after the run, five times: Orca hears it and answers; the window never
    // gets the key, so the folder does not open.
    std::string times;
    for (int i = 0; i < 5; ++i) {
        const long ms = first_speech_after("KP_Enter");
        times += (times.empty() ? "" : ", ") + std::to_string(ms) + " ms";
        EXPECT_GE(ms, 0) << "Orca said nothing to Where Am I\n" << said_since(start_mark_);
    }
    std::printf("From KP_Enter to Orca's speech (%s): %s\n", GetParam().name, times.c_str());
    std::this_thread::sleep_for(1s);  // time for an opener that should not run
    EXPECT_EQ(opened(), std::vector<std::string>{}) << "KP_Enter reached the window";

    // Tab reaches the list (from the list, it goes to the button first) and a row is spoken.
    std::size_t mark = press("Tab");
    if (says(mark, {"Ordner öffnen"}, 5s)) {
        mark = press("Tab");
    }
    EXPECT_TRUE(says(mark, {"programm-"})) << "Tab does not reach the list:\n" << said_since(mark);

    // End: the last row and its 404 text.
    mark = press("End");
    EXPECT_TRUE(says(mark, {name(kRows), "404"})) << "End:\n" << said_since(mark);

    // Typing the 500th name, then Return, which ends GTK's search: that row and its 404 text.
    mark = desktop_.transcript().size();
    steps_.emplace_back("type " + name(500), mark);
    auto typed = xdotool(desktop_.display(), {"type", "--delay", "80", name(500)});
    ASSERT_TRUE(typed) << typed.error();
    press("Return");
    EXPECT_TRUE(says(mark, {name(500), failure(500)})) << "typing its name:\n" << said_since(mark);

    // Where Am I tells the row's place in the list. GTK closes its search entry a moment after
    // Return; until then Where Am I describes the entry ("text"), so it is asked again.
    bool placed = false;
    for (int attempt = 0; attempt < 3 && !placed; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(1s);
        }
        mark = press("KP_Enter");
        placed = says(mark, {"500 of 1000"}, 5s);
    }
    EXPECT_TRUE(placed) << "Where Am I:\n" << said_since(mark);

    // Flat review of the scrolled list: the current line and the lines above it are rows on the
    // screen, near the 500th.
    const std::size_t review = press("KP_Up");
    says(review, {}, 30s);
    for (int line = 0; line < 3; ++line) {
        const std::size_t before = press("KP_Home");
        if (!says(before, {}, 30s)) {
            break;
        }
    }
    // GTK 3's tree view gives Orca 43's flat review its column headers only ("Name Status"),
    // so there the transcript is kept for comparison, not checked.
    const std::string reviewed = said_since(review);
    if (GetParam().window == Window::Installer) {
        EXPECT_TRUE(contains(reviewed, "programm-49") || contains(reviewed, "programm-50"))
            << "flat review:\n"
            << reviewed;
        EXPECT_FALSE(contains(reviewed, "programm-1 ")) << "flat review:\n" << reviewed;
    }
    EXPECT_EQ(opened(), std::vector<std::string>{}) << "a key of the list opened the folder";

    ASSERT_TRUE(close_window(desktop_.display(), window_id_));
    EXPECT_EQ(window_->wait(20s), 0) << window_->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Windows, OrcaWalksALongList,
                         ::testing::Values(Target{"Gtk3TwinLongList", Window::GtkTwin},
                                           Target{"InstallerLongList", Window::Installer}),
                         [](const auto& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(Windows, OrcaReadsTheFinishedRun,
                         ::testing::Values(Target{"Gtk3Twin", Window::GtkTwin},
                                           Target{"Probe", Window::Probe},
                                           Target{"Installer", Window::Installer}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace installer::testing
