// The shipped installer binary in a real X session.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

std::vector<std::string> installer_env(const std::optional<std::string>& display,
                                       const std::string& home) {
    auto env = environment({{"HOME", home}, {"PATH", "/usr/bin:/bin"}});
    if (display) {
        env.push_back("DISPLAY=" + *display);
    }
    return env;
}

TEST(InstallerWindow, IsTitledAndEndsWithStatusZeroWhenTheWindowManagerClosesIt) {
    Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir home;
    // Arguments are not read.
    Child installer({INSTALLER_BINARY, "--help", "extra"}, installer_env(x.display(), home.str()));
    ASSERT_TRUE(installer.started()) << installer.error();

    const auto window = find_window(x.display(), "Programm-Installer");
    ASSERT_TRUE(window) << installer.stderr_text();
    auto name = xdotool(x.display(), {"getwindowname", std::to_string(*window)});
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, "Programm-Installer\n");

    ASSERT_TRUE(close_window(x.display(), *window));
    EXPECT_EQ(installer.wait(20s), 0) << installer.stderr_text();
    EXPECT_EQ(installer.stderr_text(), "");
}

// With a stack size that no thread can get, the worker cannot start: the program stops with the
// system's reason and creates nothing. Mesa's software renderer is kept from starting threads of
// its own; it would wait for them forever.
TEST(InstallerWindow, StopsWithADiagnosticWhenTheWorkerThreadCannotStart) {
    Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir home;
    auto env = installer_env(x.display(), home.str());
    env.push_back("LP_NUM_THREADS=0");
    env.push_back("MESA_SHADER_CACHE_DISABLE=true");
    Child installer({"prlimit", "--stack=68719476736", "--", INSTALLER_BINARY}, env);
    ASSERT_TRUE(installer.started()) << installer.error();

    const auto status = installer.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    const std::string error = installer.stderr_text();
    EXPECT_NE(error.find("failed to spawn thread: "), std::string::npos) << error;
    EXPECT_NE(error.find(" (os error "), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

struct NoWindowCase {
    const char* name;
    std::vector<std::string> xvfb_arguments;  // with no Xvfb at all when empty
    std::optional<std::string> display;       // overrides the Xvfb display when set
};

class NoWindow : public ::testing::TestWithParam<NoWindowCase> {};

// Without a window there is no shared record and no worker, so no programs folder either.
TEST_P(NoWindow, PrintsOneErrorLineEndsWithStatusOneAndCreatesNothing) {
    const NoWindowCase& c = GetParam();
    std::optional<Xvfb> x;
    std::optional<std::string> display = c.display;
    if (!c.xvfb_arguments.empty()) {
        x.emplace(c.xvfb_arguments);
        ASSERT_TRUE(x->ok()) << x->error();
        display = x->display();
    }
    TempDir home;
    Child installer({INSTALLER_BINARY}, installer_env(display, home.str()));
    ASSERT_TRUE(installer.started()) << installer.error();

    EXPECT_EQ(installer.wait(20s), 1);
    const std::string error = installer.stderr_text();
    EXPECT_EQ(error.rfind("Error: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("Error: \n").size()) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

INSTANTIATE_TEST_SUITE_P(Display, NoWindow,
                         ::testing::Values(NoWindowCase{"Unset", {}, std::nullopt},
                                           NoWindowCase{"Unreachable", {}, std::string(":64999")},
                                           NoWindowCase{
                                               "WithoutGlx", {"-extension", "GLX"}, std::nullopt}),
                         [](const auto& test) { return std::string(test.param.name); });

struct LostDisplayCase {
    const char* name;
    std::vector<std::string> argv;
};

class LostDisplay : public ::testing::TestWithParam<LostDisplayCase> {};

// The X server ends under an open window: the program's own error line and status 1, not Xlib's
// message and exit. Idle (waiting for events) and animating (drawing every frame) meet the broken
// connection in different places.
TEST_P(LostDisplay, PrintsOneErrorLineAndEndsWithStatusOne) {
    Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir home;
    Child program(GetParam().argv, installer_env(x.display(), home.str()));
    ASSERT_TRUE(program.started()) << program.error();
    ASSERT_TRUE(find_window(x.display(), "Programm-Installer")) << program.stderr_text();
    std::this_thread::sleep_for(500ms);

    x.kill();
    EXPECT_EQ(program.wait(20s), 1);
    const std::string error = program.stderr_text();
    EXPECT_EQ(error, "Error: lost the connection to the X display\n");
}

INSTANTIATE_TEST_SUITE_P(
    Window, LostDisplay,
    ::testing::Values(LostDisplayCase{"InstallerIdle", {INSTALLER_BINARY}},
                      LostDisplayCase{"ProbeAnimating", {INSTALLER_WINDOW_PROBE, "loading"}},
                      LostDisplayCase{"ProbeIdle", {INSTALLER_WINDOW_PROBE, "done"}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace installer::testing
