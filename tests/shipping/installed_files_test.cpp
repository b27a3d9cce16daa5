// `cmake --install` of this build into a DESTDIR: exactly the program and its desktop files, each
// valid by the desktop's own validators and in step with the project's version.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "https_server.hpp"
#include "shipping/installed_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

namespace fs = std::filesystem;

// Installs the build into a fresh temporary folder before each test and checks what lands there.
// The first test compares paths and permission bits with expected_tree(); the others open single
// files and check that names, version and icon sizes agree. kId ties these checks together, since
// the desktop entry, the metainfo and the icons are all looked up under it.
const std::string kId = "de.bastelbox.ProgrammInstaller";

// A file that cannot be opened gives an empty string, so the version checks on it fail instead of
// crashing.
std::string gunzip(const fs::path& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    std::string text;
    if (file == nullptr) {
        return text;
    }
    char buffer[4096];
    int got = 0;
    // gzread returns 0 at the end and a negative value on an error; both end the loop, and what
    // was decoded until then is returned.
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    gzclose(file);
    return text;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Without the cast a byte from 0x80 up could be sign-extended: the width 128 is stored as
        // 00 00 00 80 and would come out as 0xFFFFFF80.
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

class InstalledFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // DESTDIR goes in front of the prefix, so /usr becomes usr inside the temporary folder. If
        // the install fails, the assertion keeps the test body from running.
        auto installed =
            run_tool({INSTALLER_CMAKE_COMMAND, "--install", TEST_BINARY_DIR, "--prefix", "/usr"},
                     environment({{"DESTDIR", destdir_.str()}, {"PATH", "/usr/bin:/bin"}}), 60s);
        ASSERT_TRUE(installed) << installed.error();
    }

    fs::path usr() const { return destdir_.path() / "usr"; }

    TempDir destdir_;
};

TEST_F(InstalledFiles, AreExactlyTheProgramAndItsDesktopFiles) {
    // expected_tree() holds 19 fixed entries and 3 for each of 7 icon sizes, 40 in all, so 41 are
    // wanted here; a file installed outside usr raises the count.
    EXPECT_EQ(tree_of(destdir_.path()).size(), expected_tree().size() + 1);  // and usr itself
    EXPECT_EQ(tree_of(usr()), expected_tree());
}

TEST_F(InstalledFiles, DesktopEntryIsValidAndStartsTheInstalledProgram) {
    const fs::path file = usr() / "share/applications" / (kId + ".desktop");
    auto validated = run_tool({"desktop-file-validate", file.string()},
                              environment({{"PATH", "/usr/bin:/bin"}}));
    ASSERT_TRUE(validated) << validated.error();
    // Hints are advice; warnings and errors are not accepted.
    EXPECT_EQ(validated->find("error:"), std::string::npos) << *validated;
    EXPECT_EQ(validated->find("warning:"), std::string::npos) << *validated;

    auto keys = desktop_entry(file);
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "Programm-Installer");
    EXPECT_EQ(keys["Comment"], "Installiert und aktualisiert die Programme der Bastelbox");
    EXPECT_EQ(keys["Terminal"], "false");
    // operator[] yields an empty string for a key the entry lacks, so a missing key fails here
    // like an empty one.
    EXPECT_FALSE(keys["Categories"].empty());
    EXPECT_FALSE(keys["Keywords"].empty());
    // Exec names the installed program, found through PATH; Icon names the installed icons.
    EXPECT_TRUE(fs::exists(usr() / "bin" / keys["Exec"])) << keys["Exec"];
    EXPECT_EQ(keys["Icon"], kId);
    EXPECT_TRUE(fs::exists(usr() / "share/icons/hicolor/scalable/apps" / (kId + ".svg")));
}

TEST_F(InstalledFiles, MetainfoIsValidAndDescribesThisRelease) {
    const fs::path file = usr() / "share/metainfo" / (kId + ".metainfo.xml");
    auto validated = run_tool({"appstreamcli", "validate", "--no-net", "--no-color", file.string()},
                              environment({{"PATH", "/usr/bin:/bin"}}), 60s);
    ASSERT_TRUE(validated) << validated.error();

    const std::string xml = read_file(file.string());
    EXPECT_NE(xml.find("<id>" + kId + "</id>"), std::string::npos);
    EXPECT_NE(xml.find("<launchable type=\"desktop-id\">" + kId + ".desktop</launchable>"),
              std::string::npos);
    EXPECT_NE(xml.find("<name>Programm-Installer</name>"), std::string::npos);
    // The newest release, first in the list, and the package's changelog name this version.
    const std::size_t release = xml.find("<release ");
    // Has to end the test: without any release the next search would give npos too, and the two
    // would compare equal.
    ASSERT_NE(release, std::string::npos);
    EXPECT_EQ(xml.find("<release version=\"" INSTALLER_VERSION "\""), release);
    const std::string changelog = gunzip(usr() / "share/doc/programm-installer/changelog.gz");
    EXPECT_TRUE(changelog.starts_with("programm-installer (" INSTALLER_VERSION ") ")) << changelog;
    EXPECT_NE(gunzip(usr() / "share/man/man1/programm-installer.1.gz").find(INSTALLER_VERSION),
              std::string::npos);
}

TEST_F(InstalledFiles, IconsAreRenderedAtTheSizeTheirFolderNames) {
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const std::string edge = std::to_string(size);
        const std::string png = read_file(
            (usr() / "share/icons/hicolor" / (edge + "x" + edge) / "apps" / (kId + ".png"))
                .string());
        // The height is the last value read, from bytes 20 to 23; a shorter file would make substr
        // or at() throw.
        ASSERT_GT(png.size(), 24u);
        ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        ASSERT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(big_endian(png, 16), static_cast<std::uint32_t>(size)) << "width, " << edge;
        EXPECT_EQ(big_endian(png, 20), static_cast<std::uint32_t>(size)) << "height, " << edge;
    }
}

}  // namespace
}  // namespace installer::testing
