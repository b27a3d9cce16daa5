// Delta updates against Debian's nginx with the documented site, the programs published with
// the project's own publish-program --zsync: what nginx's access log says was sent, and what
// arrives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "worker/install_run.hpp"
#include "worker/state_file.hpp"

namespace installer::testing {
namespace {

namespace fs = std::filesystem;

// Mon, 14 Dec 2026 09:00:00 GMT
constexpr std::time_t kMonday = 1'797'238'800;

class DeltaAgainstNginx : public ::testing::Test {
protected:
    DeltaAgainstNginx()
        : home_env_("HOME", home_.str()),
          nginx_({served_.string(), 0}),
          config_{nginx_.base_url(), read_file(TEST_PKI_DIR "/ca.pem")} {
        config_.delta_updates = true;
    }

    void SetUp() override { ASSERT_TRUE(nginx_.ok()) << nginx_.error(); }

    // As a publisher does it: the file under its name, then publish-program with its options.
    void publish(const std::string& name, const std::string& bytes, const std::string& options) {
        write_all(staging_ / name, bytes);
        const std::string command = "'" TEST_SOURCE_DIR "/../scripts/publish-program' " + options +
                                    " '" + (staging_ / name).string() + "' '" + served_.string() +
                                    "' '" + name + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::vector<std::string> run_once() {
        GuardedShared shared;
        run(shared, Repaint(), config_);
        return shared.with_lock([](const Shared& s) {
            std::vector<std::string> rows;
            for (const Item& item : s.items) {
                if (std::holds_alternative<status::Installed>(item.status)) {
                    rows.push_back(item.name + " installed");
                } else if (std::holds_alternative<status::UpToDate>(item.status)) {
                    rows.push_back(item.name + " current");
                } else if (const auto* failed = std::get_if<status::Failed>(&item.status)) {
                    rows.push_back(item.name + " " + failed->message);
                }
            }
            return rows;
        });
    }

    fs::path folder() const { return home_.path() / "Bastelbox"; }

    TempDir server_dir_;
    TempDir staging_dir_;
    const fs::path served_ = server_dir_.path();
    const fs::path staging_ = staging_dir_.path();
    TempDir home_;
    ScopedEnv home_env_;
    Nginx nginx_;
    ServerConfig config_;
};

// A 64 MiB program with 256 KiB changed in place and 1,000 bytes inserted: the update fetches
// a small part of it and installs exactly the new bytes; the next run finds it current.
TEST_F(DeltaAgainstNginx, AnUpdateFetchesOnlyWhatChanged) {
    const std::string old_program = random_bytes(64u << 20, 11);
    std::string new_program = old_program;
    const std::string changed = random_bytes(256u << 10, 12);
    new_program.replace(10u << 20, changed.size(), changed);
    new_program.insert(40u << 20, random_bytes(1000, 13));

    publish("manifest", "gross\n", "");
    publish("gross", old_program, "--zsync");
    EXPECT_EQ(run_once(), (std::vector<std::string>{"gross installed"}));
    ASSERT_TRUE(read_all(folder() / "gross") == old_program);

    publish("gross", new_program, "--zsync");
    nginx_.forget_requests();
    EXPECT_EQ(run_once(), (std::vector<std::string>{"gross installed"}));
    EXPECT_TRUE(read_all(folder() / "gross") == new_program) << "not the new program's bytes";

    std::uint64_t sent = 0;
    std::vector<std::string> seen;
    for (const auto& request : nginx_.wait_for_requests(4)) {
        seen.push_back(request.method + " " + request.target + " " +
                       std::to_string(request.status));
        if (request.target != "/manifest") {
            sent += request.body_bytes;
        }
    }
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(seen.begin(), seen.begin() + 3),
        (std::vector<std::string>{"GET /manifest 200", "HEAD /gross 200", "GET /gross.zsync 200"}));
    for (std::size_t i = 3; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], "GET /gross 206");
    }
    // Control file and ranges together: at most 5% of the program.
    EXPECT_LE(sent, new_program.size() / 20) << sent << " bytes sent";
    std::printf(
        "delta update of 64 MiB, 256 KiB changed, 1,000 bytes inserted: %llu bytes "
        "sent in %zu requests\n",
        static_cast<unsigned long long>(sent), seen.size() - 1);

    EXPECT_EQ(run_once(), (std::vector<std::string>{"gross current"}));
}

// A program republished without --zsync keeps the .zsync of its last publication, which now
// describes the copy on disk: the installer downloads the program whole.
TEST_F(DeltaAgainstNginx, AControlFileLeftFromAnEarlierPublicationIsNotUsed) {
    const std::string old_program = random_bytes(1u << 20, 21);
    std::string new_program = old_program;
    new_program[500'000] ^= 1;
    publish("manifest", "klein\n", "");
    publish("klein", old_program, "--zsync");
    EXPECT_EQ(run_once(), (std::vector<std::string>{"klein installed"}));

    const std::string control = read_all(served_ / "klein.zsync");
    publish("klein", new_program, "");
    if (!fs::exists(served_ / "klein.zsync")) {
        // publish-program removes it; put it back as a forgetful publisher leaves it.
        write_all(served_ / "klein.zsync", control);
    }
    nginx_.forget_requests();
    EXPECT_EQ(run_once(), (std::vector<std::string>{"klein installed"}));
    EXPECT_TRUE(read_all(folder() / "klein") == new_program);
    std::vector<std::string> seen;
    for (const auto& request : nginx_.wait_for_requests(4)) {
        seen.push_back(request.method + " " + request.target + " " +
                       std::to_string(request.status));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /manifest 200", "HEAD /klein 200",
                                              "GET /klein.zsync 200", "GET /klein 200"}));
}

}  // namespace
}  // namespace installer::testing
