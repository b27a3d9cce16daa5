// The Debian package as a user gets it, built by scripts/build-package.sh for the test server
// (its fixed port on localhost, the test CA as the only root): control fields, contents,
// lintian, and the unpacked program doing a whole run in a window under Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "shipping/installed_tree.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::eventually;

const std::string kPackage = INSTALLER_TEST_PACKAGE;

std::vector<std::string> tool_env() {
    return environment({{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}});
}

std::string field(const std::string& name) {
    auto value = run_tool({"dpkg-deb", "--field", kPackage, name}, tool_env());
    EXPECT_TRUE(value) << value.error();
    std::string text = value ? *value : std::string();
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

TEST(Package, ControlFieldsAreCompleteAndDependenciesComputed) {
    EXPECT_EQ(field("Package"), "programm-installer");
    EXPECT_EQ(field("Version"), INSTALLER_VERSION);
    EXPECT_EQ(field("Architecture"), INSTALLER_DEB_ARCH);
    EXPECT_EQ(field("Section"), "utils");
    EXPECT_EQ(field("Priority"), "optional");
    EXPECT_TRUE(std::regex_match(field("Maintainer"), std::regex(R"([^<>]+ <[^<>@ ]+@[^<>@ ]+>)")))
        << field("Maintainer");
    EXPECT_TRUE(field("Homepage").starts_with("https://"));
    // A synopsis, then an extended description.
    EXPECT_TRUE(std::regex_search(field("Description"), std::regex(R"(^[^\n]+\n [^\n]+)")))
        << field("Description");
    // From dpkg-shlibdeps: the libraries the binary links, each with a minimum version.
    const std::string depends = field("Depends");
    for (const char* library : {"libc6 (>= ", "libcurl4 (>= ", "libglfw3 (>= ", "zlib1g (>= "}) {
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    }
    // The folder opener is a command, not a library.
    EXPECT_EQ(field("Recommends"), "xdg-utils");
}

TEST(Package, HoldsTheInstalledFilesUnderUsrOwnedByRoot) {
    TempDir root;
    auto unpacked = run_tool({"dpkg-deb", "-x", kPackage, root.str()}, tool_env());
    ASSERT_TRUE(unpacked) << unpacked.error();
    Tree expected = {{"usr", "d755"}};
    for (const auto& [path, kind] : expected_tree()) {
        expected["usr/" + path] = kind;
    }
    EXPECT_EQ(tree_of(root.path()), expected);

    auto listing = run_tool({"dpkg-deb", "--contents", kPackage}, tool_env());
    ASSERT_TRUE(listing) << listing.error();
    std::istringstream lines(*listing);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
    }
}

TEST(Package, LintianFindsNoErrorsAndNoWarnings) {
    auto checked =
        run_tool({"lintian", "--fail-on", "error,warning", "--info", kPackage}, tool_env(), 300s);
    ASSERT_TRUE(checked) << checked.error();
    std::printf("%s", checked->c_str());
}

TEST(Package, UnpackedProgramStartedFromItsMenuEntryInstallsFromTheTestServer) {
    Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir root;
    TempDir home;
    auto unpacked = run_tool({"dpkg-deb", "-x", kPackage, root.str()}, tool_env());
    ASSERT_TRUE(unpacked) << unpacked.error();

    HttpsServer server(
        {test_pki_options().cert_file, test_pki_options().key_file, INSTALLER_E2E_PORT});
    const std::string hallo = "#!/bin/sh\necho hallo\n";
    const std::string gepackt = "#!/bin/sh\n" + std::string(200'000, '#') + "\necho gepackt\n";
    server.handle("/manifest", [](Exchange& e) { e.respond(200, {}, "hallo\nfehlt\ngepackt\n"); });
    server.handle("/hallo", [&](Exchange& e) {
        e.respond(200, {{"Last-Modified", "eins"}}, hallo);
    });
    server.handle("/gepackt", [&](Exchange& e) {
        e.respond(200, {{"Last-Modified", "zwei"}, {"Content-Encoding", "gzip"}},
                  gzip_compress(gepackt));
    });

    // What the menu starts: the Exec line, a command looked up where the package put it.
    const auto entry = desktop_entry(root.path() / "usr/share/applications" /
                                     "de.bastelbox.ProgrammInstaller.desktop");
    ASSERT_EQ(entry.at("Exec").find_first_of("/ "), std::string::npos) << entry.at("Exec");
    const fs::path program = root.path() / "usr/bin" / entry.at("Exec");
    Child installer(
        {program.string()},
        environment({{"HOME", home.str()}, {"DISPLAY", x.display()}, {"PATH", "/usr/bin:/bin"}}));
    ASSERT_TRUE(installer.started()) << installer.error();
    const auto window = find_window(x.display(), "Programm-Installer");
    ASSERT_TRUE(window) << installer.stderr_text();

    const fs::path folder = home.path() / "Bastelbox";
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 7; }))
        << server.requests().size();
    ASSERT_TRUE(eventually([&] {
        return entries(folder) == std::set<std::string>{"gepackt", "hallo", "state"} &&
               read_file((folder / "state").string()).size() == 24;
    }));
    EXPECT_EQ(read_file((folder / "hallo").string()), hallo);
    EXPECT_EQ(read_file((folder / "gepackt").string()), gepackt);
    EXPECT_EQ(fs::status(folder / "gepackt").permissions(), static_cast<fs::perms>(0755));
    // The state file keeps the names in no particular order.
    const std::string state = read_file((folder / "state").string());
    EXPECT_TRUE(state == "hallo\teins\ngepackt\tzwei\n" || state == "gepackt\tzwei\nhallo\teins\n")
        << state;

    // Docks match the running window to its menu entry by the window's class.
    auto window_class =
        run_tool({"xprop", "-id", std::to_string(*window), "WM_CLASS"},
                 environment({{"DISPLAY", x.display()}, {"PATH", "/usr/bin:/bin"}}));
    ASSERT_TRUE(window_class) << window_class.error();
    EXPECT_NE(window_class->find(", \"" + entry.at("StartupWMClass") + "\"\n"), std::string::npos)
        << *window_class;

    ASSERT_TRUE(close_window(x.display(), *window));
    EXPECT_EQ(installer.wait(20s), 0) << installer.stderr_text();
}

}  // namespace
}  // namespace installer::testing
