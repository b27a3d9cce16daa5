// The Debian package as a user gets it, built by scripts/build-package.sh for the test server
// (its fixed port on localhost, the test CA as the only root): control fields, contents,
// lintian, the unpacked program doing a whole run in a window under Xvfb, and the package of
// the next version, made with the version a packager sets, installed over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "shipping/installed_tree.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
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

// The window's _NET_WM_ICON as xprop reads it: edge length to ARGB pixels, one per size.
Result<std::map<int, std::vector<std::uint32_t>>> window_icons(const std::string& display,
                                                               unsigned long window) {
    // As plain numbers, not xprop's drawing of the icon.
    auto text = run_tool(
        {"xprop", "-id", std::to_string(window), "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"},
        environment({{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}}));
    if (!text) {
        return Failure{text.error()};
    }
    const std::size_t equals = text->find(" = ");
    if (equals == std::string::npos) {
        return Failure{"no icon: " + *text};
    }
    std::vector<std::uint32_t> numbers;
    std::istringstream values(text->substr(equals + 3));
    std::string value;
    while (std::getline(values, value, ',')) {
        numbers.push_back(static_cast<std::uint32_t>(std::stoul(value)));
    }
    std::map<int, std::vector<std::uint32_t>> icons;
    for (std::size_t at = 0; at + 2 <= numbers.size();) {
        const std::size_t width = numbers[at];
        const std::size_t height = numbers[at + 1];
        if (width != height || width == 0 || numbers.size() - at - 2 < width * height) {
            return Failure{"not a square icon at " + std::to_string(at) + ": " + *text};
        }
        icons[static_cast<int>(width)].assign(
            numbers.begin() + static_cast<long>(at) + 2,
            numbers.begin() + static_cast<long>(at + 2 + width * height));
        at += 2 + width * height;
    }
    return icons;
}

// A PNG of the package as _NET_WM_ICON holds it: ARGB, alpha in the top byte.
std::vector<std::uint32_t> argb_of_png(const fs::path& file) {
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc* rgba = stbi_load(file.c_str(), &width, &height, &channels, 4);
    std::vector<std::uint32_t> pixels;
    if (rgba == nullptr) {
        ADD_FAILURE() << "cannot decode " << file;
        return pixels;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
         ++i) {
        const stbi_uc* p = rgba + 4 * i;
        pixels.push_back(std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 |
                         std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]});
    }
    stbi_image_free(rgba);
    return pixels;
}

std::string gunzip(const fs::path& file) {
    auto text = run_tool({"gzip", "-dc", file.string()}, tool_env());
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
}

// dpkg with a database and a root of its own in a temporary folder: installs, upgrades and
// removes packages there as on a real system, without touching this machine's.
class PrivateDpkg {
public:
    PrivateDpkg() {
        const fs::path admin = root_.path() / "var/lib/dpkg";
        for (const char* folder : {"info", "updates", "triggers"}) {
            fs::create_directories(admin / folder);
        }
        write_all(admin / "status", "");
        write_all(admin / "available", "");
    }
    const fs::path& root() const { return root_.path(); }

    // The package's libraries are not in this database; everything else is checked.
    Result<std::string> dpkg(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"dpkg", "--root=" + root_.str(), "--log=/dev/null",
                                         "--force-not-root", "--force-depends"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_tool(argv, env(), 120s);
    }
    // "<version> <status>" of the installed package, as dpkg-query shows it.
    std::string installed(const std::string& package) {
        auto shown = run_tool({"dpkg-query", "--root=" + root_.str(), "--show",
                               "--showformat=${Version} ${Status}", package},
                              env());
        return shown ? *shown : shown.error();
    }

private:
    static std::vector<std::string> env() {
        return environment({{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C.UTF-8"}});
    }
    TempDir root_;
};

TEST(Package, ControlFieldsAreCompleteAndDependenciesComputed) {
    EXPECT_EQ(field("Package"), "programm-installer");
    EXPECT_EQ(field("Version"), INSTALLER_PACKAGE_VERSION);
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

    // Title bars and docks show the project's own icon: every size the window offers is the
    // package's PNG of that size, pixel for pixel.
    auto icons = window_icons(x.display(), *window);
    ASSERT_TRUE(icons) << icons.error();
    EXPECT_TRUE(icons->contains(16) && icons->contains(32) && icons->contains(48)) << icons->size();
    for (const auto& [edge, pixels] : *icons) {
        const std::string size = std::to_string(edge) + "x" + std::to_string(edge);
        EXPECT_EQ(pixels, argb_of_png(root.path() / "usr/share/icons/hicolor" / size /
                                      "apps/de.bastelbox.ProgrammInstaller.png"))
            << size;
    }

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

TEST(Package, NextVersionUpgradesThisOneAndStatesItsVersionEverywhere) {
    const std::string next = INSTALLER_NEXT_VERSION;
    const std::string package = INSTALLER_PACKAGE_VERSION;
    PrivateDpkg dpkg;
    auto first = dpkg.dpkg({"--install", kPackage});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(dpkg.installed("programm-installer"), package + " install ok installed");
    auto upgraded = dpkg.dpkg({"--install", INSTALLER_NEXT_PACKAGE});
    ASSERT_TRUE(upgraded) << upgraded.error();
    EXPECT_EQ(dpkg.installed("programm-installer"), next + " install ok installed");
    EXPECT_NE(upgraded->find("over (" + package + ")"), std::string::npos) << *upgraded;
    // Every file replaced, none left over from the first version.
    const fs::path usr = dpkg.root() / "usr";
    EXPECT_EQ(tree_of(usr), expected_tree());

    // Each place that states the version states the new one, and none the old.
    auto version = run_tool({"dpkg-deb", "--field", INSTALLER_NEXT_PACKAGE, "Version"}, tool_env());
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(*version, next + "\n");
    const std::string manual = gunzip(usr / "share/man/man1/programm-installer.1.gz");
    EXPECT_NE(manual.find("\"programm-installer " + next + "\""), std::string::npos) << manual;
    const std::string metainfo =
        read_all(usr / "share/metainfo/de.bastelbox.ProgrammInstaller.metainfo.xml");
    EXPECT_EQ(metainfo.find("<release version=\"" + next + "\""), metainfo.find("<release "));
    const std::string changelog = gunzip(usr / "share/doc/programm-installer/changelog.gz");
    EXPECT_TRUE(changelog.starts_with("programm-installer (" + next + ") ")) << changelog;
    for (const std::string* text : {&manual, &metainfo, &changelog}) {
        EXPECT_EQ(text->find(package), std::string::npos) << *text;
    }

    // The upgraded program names its version to the server.
    Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir home;
    HttpsServer server(
        {test_pki_options().cert_file, test_pki_options().key_file, INSTALLER_E2E_PORT});
    server.handle("/manifest", [](Exchange& e) { e.respond(200, {}, ""); });
    Child installer(
        {(usr / "bin/programm-installer").string()},
        environment({{"HOME", home.str()}, {"DISPLAY", x.display()}, {"PATH", "/usr/bin:/bin"}}));
    ASSERT_TRUE(installer.started()) << installer.error();
    const auto window = find_window(x.display(), "Programm-Installer");
    ASSERT_TRUE(window) << installer.stderr_text();
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    const HeaderList headers = server.requests().front().headers;
    const auto agent = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
        return header.first == "User-Agent";
    });
    ASSERT_NE(agent, headers.end());
    EXPECT_EQ(agent->second, "programm-installer/" + next);
    ASSERT_TRUE(close_window(x.display(), *window));
    EXPECT_EQ(installer.wait(20s), 0) << installer.stderr_text();

    // Removal takes every file of the package; the programs in a user's ~/Bastelbox are no
    // file of it.
    auto removed = dpkg.dpkg({"--remove", "programm-installer"});
    ASSERT_TRUE(removed) << removed.error();
    for (const auto& [path, kind] : tree_of(dpkg.root())) {
        EXPECT_FALSE(kind.starts_with("f") && !path.starts_with("var/")) << path;
    }
}

}  // namespace
}  // namespace installer::testing
