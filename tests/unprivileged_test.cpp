// Failures that only a user without privileges meets: a folder or a file that may not be
// written. Root may write anything, so when the tests run as root the worker runs in a child
// that setpriv has turned into the user "nobody". Also what would hang or break a worker that
// runs inside the test process: the child is killed when its time is up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/xvfb.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using testing::Exchange;
using testing::read_all;
using testing::write_all;

constexpr uid_t kNobody = 65534;
const std::string kOldCopy = "#!/bin/sh\necho old\n";
const std::string kNewCopy = "#!/bin/sh\necho new\n";
const std::string kDenied = "Permission denied (os error 13)";

// Hands everything below `path` to the unprivileged user, when there is one to switch to.
void give_away(const fs::path& path) {
    if (::geteuid() != 0) {
        return;
    }
    ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
}

struct Restriction {
    const char* label;
    // Prepares the home folder (which holds "Bastelbox" with "tool" at value "v1" and its
    // state line) after ownership has been handed over; restrictions are mode bits only.
    std::function<void(const fs::path& home)> restrict;
    std::string phase;                 // the worker's last phase line
    std::string item;                  // the row of "tool", or empty when there is none
    std::string tool;                  // what stands at Bastelbox/tool afterwards; empty: nothing
    std::string state = "tool\tv1\n";  // the state file afterwards
};

void PrintTo(const Restriction& c, std::ostream* out) {
    *out << c.label;
}

// The whole worker in a process of its own, as "nobody" when the tests run as root. A worker
// that hangs is killed when `timeout` is up and fails the test, instead of holding it forever.
class WorkerProcess : public ::testing::Test {
protected:
    // The worker runs as a copied program with a copied root file, both in a folder that
    // "nobody" may enter: the build tree may sit in a home folder closed to others.
    std::string run_worker(std::chrono::seconds timeout = std::chrono::seconds(60),
                           std::vector<std::string> options = {}) {
        fs::permissions(scratch_.path(), fs::perms(0755));
        const fs::path tool = scratch_.path() / "run_worker";
        const fs::path roots = scratch_.path() / "roots.pem";
        fs::copy_file(INSTALLER_RUN_WORKER, tool, fs::copy_options::overwrite_existing);
        fs::copy_file(TEST_PKI_DIR "/ca.pem", roots, fs::copy_options::overwrite_existing);
        fs::permissions(roots, fs::perms(0644));
        std::vector<std::string> argv = {tool.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {server_.base_url(), roots.string()});
        if (::geteuid() == 0) {
            argv.insert(argv.begin(),
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        }
        std::vector<std::string> env = {"HOME=" + home().string(), "PATH=/usr/bin:/bin"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env.push_back(std::string(name) + "=" + value);
            }
        }
        auto output = testing::run_tool(argv, env, timeout);
        EXPECT_TRUE(output) << output.error();
        return output ? *output : std::string();
    }

    fs::path home() const { return scratch_.path() / "home"; }

    // "tool" at value "v1" in the folder, with its state line; the server offers "v2".
    void install_old_copy() {
        server_.handle("/manifest",
                       [](Exchange& exchange) { exchange.respond(200, {}, "tool\n"); });
        server_.handle("/tool", [](Exchange& exchange) {
            exchange.respond(200, {{"Last-Modified", "v2"}}, kNewCopy);
        });
        fs::create_directories(folder());
        write_all(folder() / "tool", kOldCopy);
        fs::permissions(folder() / "tool", fs::perms(0755));
        write_all(folder() / "state", "tool\tv1\n");
    }

    fs::path folder() const { return home() / "Bastelbox"; }

    TempDir scratch_;
    testing::HttpsServer server_{testing::test_pki_options()};
};

class Unprivileged : public WorkerProcess, public ::testing::WithParamInterface<Restriction> {};

TEST_P(Unprivileged, FailuresLeaveTheEarlierCopyAndTheStateAlone) {
    const Restriction& c = GetParam();
    install_old_copy();
    const fs::path folder = this->folder();
    give_away(home());
    c.restrict(home());

    const std::string output = run_worker();
    if (::geteuid() == 0) {
        ASSERT_TRUE(output.starts_with("uid\t65534\n")) << output;
    }
    EXPECT_NE(output.find("\nphase\t" + c.phase + "\n"), std::string::npos) << output;
    if (!c.item.empty()) {
        EXPECT_NE(output.find("\nitem\ttool\t" + c.item + "\n"), std::string::npos) << output;
    }
    if (c.tool.empty()) {
        EXPECT_FALSE(fs::exists(folder / "tool"));
    } else {
        EXPECT_EQ(read_all(folder / "tool"), c.tool);
    }
    if (fs::exists(folder)) {
        EXPECT_EQ(read_all(folder / "state"), c.state);
    }
    // Let the temporary folder go again.
    for (const auto& path : {home(), folder}) {
        if (fs::exists(path)) {
            fs::permissions(path, fs::perms(0755));
        }
    }
}

void chmod_path(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unprivileged,
    ::testing::Values(
        Restriction{"UnwritableEarlierCopy",
                    [](const fs::path& home) { chmod_path(home / "Bastelbox" / "tool", 0555); },
                    "Done", "Failed\t" + kDenied, kOldCopy},
        Restriction{"ReadOnlyFolder",
                    [](const fs::path& home) { chmod_path(home / "Bastelbox", 0555); }, "Done",
                    "Failed\t" + kDenied, kOldCopy},
        Restriction{"ReadOnlyFolderWithoutTheProgram",
                    [](const fs::path& home) {
                        fs::remove(home / "Bastelbox" / "tool");
                        chmod_path(home / "Bastelbox", 0555);
                    },
                    "Done", "Failed\t" + kDenied, ""},
        Restriction{"ReadOnlyHomeWithoutTheFolder",
                    [](const fs::path& home) {
                        fs::remove_all(home / "Bastelbox");
                        chmod_path(home, 0555);
                    },
                    "Failed\t" + kDenied, "", ""},
        // The state file is written in place: its own mode bits decide, and the program is
        // installed all the same.
        Restriction{"ReadOnlyStateFile",
                    [](const fs::path& home) { chmod_path(home / "Bastelbox" / "state", 0444); },
                    "Done", "Installed", kNewCopy},
        Restriction{"WritableStateFile", [](const fs::path&) {}, "Done", "Installed", kNewCopy,
                    "tool\tv2\n"}),
    [](const auto& test) { return std::string(test.param.label); });

// A FIFO where the state file belongs is no state file: nothing is remembered from it, the
// program is installed, and the rewrite is skipped instead of waiting for a reader forever.
TEST_F(WorkerProcess, AStateFileThatIsAFifoIsSkipped) {
    install_old_copy();
    fs::remove(folder() / "state");
    ASSERT_EQ(::mkfifo((folder() / "state").c_str(), 0644), 0);
    give_away(home());

    const std::string output = run_worker(std::chrono::seconds(20));
    EXPECT_NE(output.find("\nphase\tDone\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nitem\ttool\tInstalled\n"), std::string::npos) << output;
    EXPECT_EQ(read_all(folder() / "tool"), kNewCopy);
    EXPECT_TRUE(fs::is_fifo(folder() / "state"));
}

// A permission change that fails leaves a program that could not run: the row fails with the
// system's text, and the earlier copy and its remembered value stay as they were.
TEST_F(WorkerProcess, AFailedPermissionChangeFailsTheRow) {
    install_old_copy();
    give_away(home());

    const std::string output = run_worker(std::chrono::seconds(60), {"--fchmod-fails-with-eio"});
    EXPECT_NE(output.find("\nphase\tDone\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nitem\ttool\tFailed\tInput/output error (os error 5)\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(read_all(folder() / "tool"), kOldCopy);
    EXPECT_EQ(fs::status(folder() / "tool").permissions(), fs::perms(0755));
    EXPECT_EQ(read_all(folder() / "state"), "tool\tv1\n");
    EXPECT_EQ(testing::entries(folder()), (std::set<std::string>{"state", "tool"}))
        << "nothing else may stay behind";
}

// The program is in place, but the folder's flush failed, so a power cut may still take the
// rename back: the row says installed, and the value is not remembered, so the next run fetches
// the program again rather than trusting a copy that may be gone.
TEST_F(WorkerProcess, AFailedFolderSyncKeepsTheOldValue) {
    install_old_copy();
    give_away(home());

    const std::string output =
        run_worker(std::chrono::seconds(60), {"--folder-fsync-fails-with-eio"});
    EXPECT_NE(output.find("\nphase\tDone\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nitem\ttool\tInstalled\n"), std::string::npos) << output;
    EXPECT_EQ(read_all(folder() / "tool"), kNewCopy);
    EXPECT_EQ(read_all(folder() / "state"), "tool\tv1\n");

    // With the folder synced, the next run fetches it again and remembers it.
    const std::string again = run_worker();
    EXPECT_NE(again.find("\nitem\ttool\tInstalled\n"), std::string::npos) << again;
    EXPECT_EQ(read_all(folder() / "state"), "tool\tv2\n");
}

}  // namespace
}  // namespace installer
