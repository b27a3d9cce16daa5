// The real installer binary in a real window under Xvfb, against Debian's nginx serving the
// demo's catalogue with the configuration of docs/server.md.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "https_server.hpp"
#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer::testing {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::eventually;

// Starts the installer as a separate process and judges it from outside: by nginx's request log,
// by the files in its home folder and by its window. Each test gets its own empty home and a
// freshly filled served folder. A run follows a fixed order: start the process, find its window,
// wait for the expected number of requests, close the window, then wait for exit code 0. The log
// keeps growing across runs, so it is cleared with forget_requests() before the next run is
// judged.
class NginxEndToEnd : public ::testing::Test {
protected:
    // start_installer() hands the binary no server address, so nginx listens on a port fixed by
    // the build instead of a free one.
    NginxEndToEnd() : nginx_({served_.str(), INSTALLER_E2E_PORT}) {}

    // The demo's programs as files, the large one written out, one with a .gz copy.
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << x_.error();
        ASSERT_TRUE(nginx_.ok()) << nginx_.error();
        const fs::path demo = fs::path(TEST_SOURCE_DIR) / "../demo";
        for (const auto& entry : fs::directory_iterator(demo / "programs")) {
            fs::copy_file(entry.path(), served_.path() / entry.path().filename());
        }
        std::string large = "#!/bin/sh\n";
        while (large.size() < 4 * 1024 * 1024) {
            large += "# " + std::string(77, '=') + "\n";
        }
        std::ofstream(served_.path() / "großes Paket", std::ios::binary) << large;
        // The plain file stays beside its .gz copy, and the tests compare the installed program
        // with the plain one. Each temporary stream is closed at the end of its statement, so the
        // file is complete before the next step.
        std::ofstream(served_.path() / "zaehlen.gz", std::ios::binary)
            << gzip_compress(read_file((served_.path() / "zaehlen").string()));
        fs::copy_file(demo / "manifest", served_.path() / "manifest");
    }

    Child start_installer(const char* binary = INSTALLER_E2E_BINARY) {
        Child installer({binary}, environment({{"HOME", home_.str()},
                                               {"DISPLAY", x_.display()},
                                               {"PATH", "/usr/bin:/bin"}}));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(installer.started()) << installer.error();
        return installer;
    }

    fs::path folder() const { return home_.path() / "Bastelbox"; }

    Xvfb x_;
    TempDir home_;
    // Must stay above nginx_: members are built in declaration order, and the constructor passes
    // this folder's path to the server. On destruction the server goes first, while its folder
    // still exists.
    TempDir served_;
    Nginx nginx_;
};

TEST_F(NginxEndToEnd, InstallsTheCatalogueThenFindsEverythingCurrent) {
    // The manifest's sixth name, "fehlt", is left out because the server has no file for it.
    const std::vector<std::string> programs = {"hallo", "uhrzeit", "wuerfel", "großes Paket",
                                               "zaehlen"};
    {
        Child installer = start_installer();
        const auto window = find_window(x_.display(), "Programm-Installer");
        ASSERT_TRUE(window) << installer.stderr_text();
        // The list, HEAD and GET for each of the six names; the state is written before the
        // last row changes, so the folder is complete once the GET of the last one is logged.
        ASSERT_EQ(nginx_.wait_for_requests(13, 60s).size(), 13u) << nginx_.error_log();
        // One more than the programs, for the state file kept beside them.
        ASSERT_TRUE(eventually([&] { return entries(folder()).size() == programs.size() + 1; }))
            << entries(folder()).size();
        for (const auto& name : programs) {
            EXPECT_EQ(read_file((folder() / name).string()),
                      read_file((served_.path() / name).string()))
                << name;
            EXPECT_EQ(fs::status(folder() / name).permissions(), static_cast<fs::perms>(0755))
                << name;
        }
        // The row of "fehlt" in red.
        std::this_thread::sleep_for(300ms);
        // The log shows the 404 before the window need have drawn it, hence the pause above.
        // Asking for more than 20 pixels of pure red keeps a few stray ones from passing as text.
        auto red = count_pixels(x_.display(), *window, 255, 0, 0);
        ASSERT_TRUE(red) << red.error();
        EXPECT_GT(*red, 20);
        ASSERT_TRUE(close_window(x_.display(), *window));
        EXPECT_EQ(installer.wait(20s), 0) << installer.stderr_text();
    }

    struct stat before {};
    ASSERT_EQ(::stat((folder() / "großes Paket").c_str(), &before), 0);
    nginx_.forget_requests();
    {
        Child installer = start_installer();
        const auto window = find_window(x_.display(), "Programm-Installer");
        ASSERT_TRUE(window) << installer.stderr_text();
        // One request for the list, one HEAD for each of the five installed programs, and HEAD
        // plus GET for "fehlt", 8 in all. The path is percent-encoded from UTF-8: "ß" is the bytes
        // C3 9F, and the space is 20.
        EXPECT_EQ(
            exchanges(nginx_.wait_for_requests(8, 60s)),
            (std::vector<std::string>{"GET /manifest 200", "HEAD /hallo 200", "HEAD /uhrzeit 200",
                                      "HEAD /wuerfel 200", "HEAD /gro%C3%9Fes%20Paket 200",
                                      "HEAD /zaehlen 200", "HEAD /fehlt 404", "GET /fehlt 404"}));
        ASSERT_TRUE(close_window(x_.display(), *window));
        EXPECT_EQ(installer.wait(20s), 0) << installer.stderr_text();
    }
    struct stat after {};
    ASSERT_EQ(::stat((folder() / "großes Paket").c_str(), &after), 0);
    // A file written anew and moved into place would have another inode, so an equal number shows
    // that the installed copy was not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// The build variable INSTALLER_SIGNING_KEY at work: the binary with the test key built in, and
// the one without, against the same signed server.
TEST_F(NginxEndToEnd, ABuildWithAKeyChecksTheSignedListAndOneWithoutSendsTodaysRequests) {
    const std::vector<std::string> signed_programs = {"hallo", "uhrzeit", "wuerfel", "großes Paket",
                                                      "zaehlen"};
    // The names are quoted because one contains a space, and the steps are joined with && so that
    // a failing one shows in the exit status checked below.
    std::string sign = "sha256sum --";
    for (const auto& name : signed_programs) {
        sign += " '" + name + "'";
    }
    sign += " >SHA256SUMS && openssl pkeyutl -sign -rawin -inkey " TEST_PKI_DIR
            "/signing.key -in SHA256SUMS -out SHA256SUMS.sig";
    ASSERT_EQ(std::system(("cd '" + served_.str() + "' && " + sign).c_str()), 0);
    // Runs one installer from start to exit and returns its requests. The log is cleared only
    // after the process has ended, so the next call starts with an empty one.
    const auto run_to_end = [&](const char* binary, std::size_t requests) {
        Child installer = start_installer(binary);
        const auto window = find_window(x_.display(), "Programm-Installer");
        EXPECT_TRUE(window) << installer.stderr_text();
        auto logged = exchanges(nginx_.wait_for_requests(requests, 60s));
        // Nothing follows the last expected request.
        std::this_thread::sleep_for(500ms);
        // Replaces the list read above, so a surplus request that came in during the pause makes
        // the caller's comparison fail.
        logged = exchanges(nginx_.requests());
        if (window) {
            EXPECT_TRUE(close_window(x_.display(), *window));
        }
        EXPECT_EQ(installer.wait(20s), 0) << installer.stderr_text();
        nginx_.forget_requests();
        return logged;
    };

    // Without a key: the requests of a first run as the first test sees them, nothing more.
    EXPECT_EQ(run_to_end(INSTALLER_E2E_BINARY, 13),
              (std::vector<std::string>{
                  "GET /manifest 200", "HEAD /hallo 200", "GET /hallo 200", "HEAD /uhrzeit 200",
                  "GET /uhrzeit 200", "HEAD /wuerfel 200", "GET /wuerfel 200",
                  "HEAD /gro%C3%9Fes%20Paket 200", "GET /gro%C3%9Fes%20Paket 200",
                  "HEAD /zaehlen 200", "GET /zaehlen 200", "HEAD /fehlt 404", "GET /fehlt 404"}));

    // With the key: the two files after the list; "fehlt" has no line, so it is not fetched.
    fs::remove_all(folder());
    // The folder was removed, so each program is fetched again: 3 requests for the list and its
    // two files, 2 for each of the five programs and the HEAD of "fehlt" make 14.
    EXPECT_EQ(run_to_end(INSTALLER_E2E_SIGNED_BINARY, 14),
              (std::vector<std::string>{
                  "GET /manifest 200", "GET /SHA256SUMS 200", "GET /SHA256SUMS.sig 200",
                  "HEAD /hallo 200", "GET /hallo 200", "HEAD /uhrzeit 200", "GET /uhrzeit 200",
                  "HEAD /wuerfel 200", "GET /wuerfel 200", "HEAD /gro%C3%9Fes%20Paket 200",
                  "GET /gro%C3%9Fes%20Paket 200", "HEAD /zaehlen 200", "GET /zaehlen 200",
                  "HEAD /fehlt 404"}));
    for (const auto& name : signed_programs) {
        EXPECT_TRUE(eventually([&] {
            return read_file((folder() / name).string()) ==
                   read_file((served_.path() / name).string());
        })) << name;
    }

    // Signed with a key the build does not carry: no program is looked at.
    ASSERT_EQ(std::system(("cd '" + served_.str() +
                           "' && openssl pkeyutl -sign -rawin -inkey " TEST_PKI_DIR
                           "/other-signing.key -in SHA256SUMS -out SHA256SUMS.sig")
                              .c_str()),
              0);
    fs::remove_all(folder());
    // SHA256SUMS itself is unchanged and still matches the programs; the signature alone has to
    // stop the run, right after its 3 requests.
    EXPECT_EQ(run_to_end(INSTALLER_E2E_SIGNED_BINARY, 3),
              (std::vector<std::string>{"GET /manifest 200", "GET /SHA256SUMS 200",
                                        "GET /SHA256SUMS.sig 200"}));
    // Empty means that not even a state file was written.
    EXPECT_EQ(entries(folder()), std::set<std::string>{});
}

// The build option INSTALLER_DELTA_UPDATES at work: the binary built with it fetches only the
// changed part of a program published with --zsync; the one without sends today's requests
// against the same server.
TEST_F(NginxEndToEnd, ABuildWithDeltaUpdatesFetchesTheChangeAndOneWithoutSendsTodaysRequests) {
    const fs::path paket = served_.path() / "großes Paket";
    // Kept in step with the served file: republish() changes this copy, so the changes add up and
    // the comparisons below always use the latest version.
    std::string program = read_file(paket.string());
    const auto republish = [&](std::size_t at, const std::string& options) {
        // The new text is 10 bytes long like the part it replaces, so the size stays the same.
        // Every line of the program is a comment, so it remains a working script wherever the
        // change falls.
        program.replace(at, 10, "# anders  ");
        // No separate name is passed to publish-program, so the staged file carries the program's
        // own name. It lies beside the installer's folder, not in it.
        const fs::path staging = home_.path() / "großes Paket";
        std::ofstream(staging, std::ios::binary) << program;
        const std::string command = "'" TEST_SOURCE_DIR "/../scripts/publish-program' " + options +
                                    " '" + staging.string() + "' '" + served_.str() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        fs::remove(staging);
    };
    const auto run_to_end = [&](const char* binary, std::size_t requests) {
        Child installer = start_installer(binary);
        const auto window = find_window(x_.display(), "Programm-Installer");
        EXPECT_TRUE(window) << installer.stderr_text();
        nginx_.wait_for_requests(requests, 60s);
        std::this_thread::sleep_for(500ms);
        std::vector<std::string> logged;
        for (const auto& request : nginx_.requests()) {
            // Of the names in the catalogue only "großes Paket" begins this way; its control file
            // does too, so both are kept.
            if (request.target.starts_with("/gro")) {
                // The whole program is over 4 MB and counts as large, while a HEAD answer, a
                // control file or a fetched range has to stay below 100,000 bytes.
                logged.push_back(request.method + " " + request.target + " " +
                                 std::to_string(request.status) + " " +
                                 (request.body_bytes < 100'000 ? "small" : "large"));
            }
        }
        if (window) {
            EXPECT_TRUE(close_window(x_.display(), *window));
        }
        EXPECT_EQ(installer.wait(20s), 0) << installer.stderr_text();
        nginx_.forget_requests();
        return logged;
    };

    // On the first run there is no installed copy to build on, so even the delta build fetches the
    // program whole and does not ask for the control file.
    republish(1000, "--zsync");
    EXPECT_EQ(run_to_end(INSTALLER_E2E_DELTA_BINARY, 13),
              (std::vector<std::string>{"HEAD /gro%C3%9Fes%20Paket 200 small",
                                        "GET /gro%C3%9Fes%20Paket 200 large"}));
    republish(3'000'000, "--zsync");
    // Status 206 marks a partial answer: the ten changed bytes cost the control file and one small
    // range instead of 4 MB.
    EXPECT_EQ(run_to_end(INSTALLER_E2E_DELTA_BINARY, 9),
              (std::vector<std::string>{"HEAD /gro%C3%9Fes%20Paket 200 small",
                                        "GET /gro%C3%9Fes%20Paket.zsync 200 small",
                                        "GET /gro%C3%9Fes%20Paket 206 small"}));
    // The result is put together from the old copy and the fetched range, so it is compared with
    // the complete new program.
    EXPECT_TRUE(
        eventually([&] { return read_file((folder() / "großes Paket").string()) == program; }));

    republish(2'000'000, "--zsync");
    // The control file is on the server again, yet the build without delta updates neither
    // requests it nor asks for a range.
    EXPECT_EQ(run_to_end(INSTALLER_E2E_BINARY, 8),
              (std::vector<std::string>{"HEAD /gro%C3%9Fes%20Paket 200 small",
                                        "GET /gro%C3%9Fes%20Paket 200 large"}));
    EXPECT_TRUE(
        eventually([&] { return read_file((folder() / "großes Paket").string()) == program; }));
}

}  // namespace
}  // namespace installer::testing
