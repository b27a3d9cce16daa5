// The whole job end to end: the real installer binary, built against the local HTTPS server,
// in a real window under Xvfb, with a temporary HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::eventually;

// Set INSTALLER_SCREENSHOTS to a folder to keep pictures of the phases for looking at.
void maybe_screenshot(const Xvfb& x, const std::string& name) {
    if (const char* folder = std::getenv("INSTALLER_SCREENSHOTS")) {
        (void)screenshot(x.display(), std::string(folder) + "/" + name + ".png");
    }
}

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd()
        : server_({test_pki_options().cert_file, test_pki_options().key_file, INSTALLER_E2E_PORT}) {
    }

    Child start_installer() {
        Child installer({INSTALLER_E2E_BINARY}, environment({{"HOME", home_.str()},
                                                             {"DISPLAY", x_.display()},
                                                             {"PATH", "/usr/bin:/bin"}}));
        EXPECT_TRUE(installer.started()) << installer.error();
        return installer;
    }

    fs::path folder() const { return home_.path() / "Bastelbox"; }

    Xvfb x_;
    TempDir home_;
    HttpsServer server_;
};

TEST_F(EndToEnd, InstallsTheProgramsKeepsTheWindowOpenAndExitsZeroWhenClosed) {
    ASSERT_TRUE(x_.ok()) << x_.error();
    server_.handle("/manifest", [](Exchange& e) { e.respond(200, {}, "hallo\nfehlt\nwelt\n"); });
    server_.handle("/hallo", [](Exchange& e) {
        e.respond(200, {{"Last-Modified", "v1"}}, "#!/bin/sh\necho hallo\n");
    });
    server_.handle("/welt", [](Exchange& e) { e.respond(200, {}, "#!/bin/sh\necho welt\n"); });

    Child installer = start_installer();
    const auto window = find_window(x_.display(), "Programm-Installer");
    ASSERT_TRUE(window) << installer.stderr_text();
    // The last request of the run is the GET of the last program; then the state is written.
    ASSERT_TRUE(eventually([&] { return server_.requests().size() == 7; }))
        << server_.requests().size();
    ASSERT_TRUE(eventually([&] {
        return entries(folder()) == std::set<std::string>{"hallo", "state", "welt"};
    }));
    std::this_thread::sleep_for(500ms);
    maybe_screenshot(x_, "e2e-done");

    EXPECT_EQ(fs::status(folder() / "hallo").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(read_file((folder() / "state").string()), "hallo\tv1\n");
    // The run is over, the window stays until the user closes it.
    EXPECT_TRUE(installer.running());
    EXPECT_TRUE(find_window(x_.display(), "Programm-Installer", 1s));
    // The failed row is drawn in pure red.
    auto red = count_pixels(x_.display(), *window, 255, 0, 0);
    ASSERT_TRUE(red) << red.error();
    EXPECT_GT(*red, 20);

    ASSERT_TRUE(close_window(x_.display(), *window));
    EXPECT_EQ(installer.wait(20s), 0) << installer.stderr_text();
}

TEST_F(EndToEnd, ClosedMidDownloadExitsPromptlyAndLeavesNoPartialFile) {
    ASSERT_TRUE(x_.ok()) << x_.error();
    server_.handle("/manifest", [](Exchange& e) { e.respond(200, {}, "gross\n"); });
    server_.handle("/gross", [](Exchange& e) {
        if (e.request().method == "HEAD") {
            e.respond(200, {{"Last-Modified", "v1"}}, "");
            return;
        }
        // Half of the announced body, then nothing until the server stops.
        e.send("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n");
        e.send(std::string(1000000, 'x'));
        e.stall();
    });

    Child installer = start_installer();
    const auto window = find_window(x_.display(), "Programm-Installer");
    ASSERT_TRUE(window) << installer.stderr_text();
    ASSERT_TRUE(eventually([&] { return server_.requests().size() == 3; }));
    std::this_thread::sleep_for(1s);  // let the first megabyte arrive and the bar move
    maybe_screenshot(x_, "e2e-downloading");

    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(close_window(x_.display(), *window));
    EXPECT_EQ(installer.wait(5s), 0) << installer.stderr_text();
    const auto took = std::chrono::steady_clock::now() - closed_at;
    std::printf("exit after close: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Neither the program nor a partial file of it is left in the folder.
    EXPECT_EQ(entries(folder()), std::set<std::string>{});
}

}  // namespace
}  // namespace installer::testing
