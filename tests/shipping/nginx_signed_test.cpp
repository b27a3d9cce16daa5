// Signed program lists against Debian's nginx with the configuration of docs/server.md: a
// build with the test key installs only what the signed SHA256SUMS names, with the sums and
// signature made by sha256sum and `openssl pkeyutl` as a publisher makes them; a build without
// a key sends exactly the requests it always has, whatever the server holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "https_server.hpp"
#include "shipping/guide_blocks.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "worker/install_run.hpp"
#include "worker/signed_sums.hpp"
#include "worker/state_file.hpp"

namespace installer::testing {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

// Mon, 14 Dec 2026 09:00:00 GMT
constexpr std::time_t kMonday = 1'797'238'800;

// "name: status" per row; the status is "waiting", "current", "installed" or the failure text.
std::vector<std::string> rows(const Shared& shared) {
    std::vector<std::string> result;
    for (const Item& item : shared.items) {
        std::string status = "waiting";
        if (std::holds_alternative<status::UpToDate>(item.status)) {
            status = "current";
        } else if (std::holds_alternative<status::Installed>(item.status)) {
            status = "installed";
        } else if (const auto* failed = std::get_if<status::Failed>(&item.status)) {
            status = failed->message;
        }
        result.push_back(item.name + ": " + status);
    }
    return result;
}

std::string phase_text(const Shared& shared) {
    if (const auto* failed = std::get_if<phase::Failed>(&shared.phase)) {
        return "failed: " + failed->message;
    }
    return std::holds_alternative<phase::Done>(shared.phase) ? "done" : "unfinished";
}

// Runs shell commands in `folder`; the exit status.
int shell(const fs::path& folder, const std::string& commands) {
    write_all(folder / ".commands.sh", commands);
    const std::string line = "cd '" + folder.string() + "' && sh -eu .commands.sh";
    const int status = std::system(line.c_str());
    fs::remove(folder / ".commands.sh");
    return status;
}

class SignedServer : public ::testing::Test {
protected:
    SignedServer() : home_env_("HOME", home_.str()), nginx_({served_.str(), 0}) {
        signed_config_.signing_keys.emplace(read_file(TEST_PKI_DIR "/signing.pub"));
    }

    void SetUp() override { ASSERT_TRUE(nginx_.ok()) << nginx_.error(); }

    void set_mtime(const std::string& name, std::time_t when) {
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (served_.path() / name).c_str(), times, 0), 0) << name;
    }

    void publish(const std::string& name, const std::string& bytes, std::time_t mtime) {
        write_all(served_.path() / name, bytes);
        set_mtime(name, mtime);
    }

    // SHA256SUMS of these files and its signature, with the commands a publisher runs.
    int sign(const std::vector<std::string>& names,
             const std::string& key = TEST_PKI_DIR "/signing.key") {
        std::string quoted;
        for (const auto& name : names) {
            quoted += " '" + name + "'";
        }
        return shell(served_.path(), "sha256sum --" + quoted +
                                         " >SHA256SUMS\n"
                                         "openssl pkeyutl -sign -rawin -inkey '" +
                                         key + "' -in SHA256SUMS -out SHA256SUMS.sig\n");
    }

    Shared run_once(const ServerConfig& config) {
        GuardedShared shared;
        run(shared, Repaint(), config);
        return shared.with_lock([](const Shared& s) { return s; });
    }

    RememberedValues state() const { return parse_state(read_all(folder() / "state")); }
    fs::path folder() const { return home_.path() / "Bastelbox"; }

    TempDir served_;
    TempDir home_;
    ScopedEnv home_env_;
    Nginx nginx_;
    ServerConfig config_{nginx_.base_url(), read_file(TEST_PKI_DIR "/ca.pem")};
    ServerConfig signed_config_{nginx_.base_url(), read_file(TEST_PKI_DIR "/ca.pem")};
};

// Four programs, one served from its gzip copy (the sum is of the decoded bytes), signed.
class Signed : public SignedServer {
protected:
    void SetUp() override {
        SignedServer::SetUp();
        publish("hallo", hallo_, kMonday);
        publish("gross", gross_, kMonday + 60);
        publish("großes Paket", paket_, kMonday + 120);
        publish("gepackt", gepackt_, kMonday + 180);
        publish("gepackt.gz", gzip_compress(gepackt_), kMonday + 180);
        publish("manifest", "hallo\ngross\ngroßes Paket\ngepackt\n", kMonday + 240);
        ASSERT_EQ(sign({"hallo", "gross", "großes Paket", "gepackt"}), 0);
    }

    const std::vector<std::string> all_installed_ = {
        "hallo: installed", "gross: installed", "großes Paket: installed", "gepackt: installed"};
    const std::vector<std::string> signed_first_run_ = {"GET /manifest 200",
                                                        "GET /SHA256SUMS 200",
                                                        "GET /SHA256SUMS.sig 200",
                                                        "HEAD /hallo 200",
                                                        "GET /hallo 200",
                                                        "HEAD /gross 200",
                                                        "GET /gross 200",
                                                        "HEAD /gro%C3%9Fes%20Paket 200",
                                                        "GET /gro%C3%9Fes%20Paket 200",
                                                        "HEAD /gepackt 200",
                                                        "GET /gepackt 200"};

    const std::string hallo_ = "#!/bin/sh\necho hallo\n";
    const std::string gross_ = random_bytes(3 * 1024 * 1024 + 5, 7);
    const std::string paket_ = random_bytes(70'000, 8);
    const std::string gepackt_ = std::string("#!/bin/sh\n") + std::string(200'000, '#') + "\n";
};

TEST_F(Signed, ASignedRunInstallsEverythingAndTheNextOneHashesNothing) {
    Shared shared = run_once(signed_config_);

    EXPECT_EQ(phase_text(shared), "done");
    EXPECT_EQ(rows(shared), all_installed_);
    EXPECT_TRUE(read_all(folder() / "gross") == gross_);
    EXPECT_TRUE(read_all(folder() / "gepackt") == gepackt_);
    EXPECT_EQ(read_all(folder() / "großes Paket"), paket_);
    EXPECT_EQ(exchanges(nginx_.wait_for_requests(11)), signed_first_run_);
    EXPECT_EQ(nginx_.requests()[10].content_encoding, "gzip");
    nginx_.forget_requests();

    // Current by the HEAD rule: not fetched again, whatever the sums say.
    shared = run_once(signed_config_);
    EXPECT_EQ(rows(shared),
              (std::vector<std::string>{"hallo: current", "gross: current", "großes Paket: current",
                                        "gepackt: current"}));
    EXPECT_EQ(
        exchanges(nginx_.wait_for_requests(7)),
        (std::vector<std::string>{"GET /manifest 200", "GET /SHA256SUMS 200",
                                  "GET /SHA256SUMS.sig 200", "HEAD /hallo 200", "HEAD /gross 200",
                                  "HEAD /gro%C3%9Fes%20Paket 200", "HEAD /gepackt 200"}));
}

// What a hacked web server can do to single programs: replace one without the publisher's
// signature, or offer one the publisher never signed. Each fails its own row only; the earlier
// copy and its state entry stay, and no temporary file is left.
TEST_F(Signed, AProgramReplacedWithoutResigningFailsItsRowAndTheOldCopyStays) {
    run_once(signed_config_);
    const RememberedValues before = state();
    nginx_.wait_for_requests(11);
    nginx_.forget_requests();
    // Same size, one byte changed, a later time: the HEAD rule says download.
    std::string evil = gross_;
    evil[gross_.size() / 2] = static_cast<char>(evil[gross_.size() / 2] ^ 0x20);
    publish("gross", evil, kMonday + 3600);
    publish("hallo", "#!/bin/sh\nrm -rf ~\n", kMonday + 3600);

    const Shared shared = run_once(signed_config_);

    EXPECT_EQ(phase_text(shared), "done");
    EXPECT_EQ(rows(shared),
              (std::vector<std::string>{"hallo: " + std::string(kSumMismatchText),
                                        "gross: " + std::string(kSumMismatchText),
                                        "großes Paket: current", "gepackt: current"}));
    EXPECT_EQ(read_all(folder() / "hallo"), hallo_);
    EXPECT_TRUE(read_all(folder() / "gross") == gross_);
    EXPECT_EQ(fs::status(folder() / "gross").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(state(), before);
    EXPECT_EQ(entries(folder()),
              (std::set<std::string>{"hallo", "gross", "großes Paket", "gepackt", "state"}));
}

TEST_F(Signed, ANameMissingFromTheSumsFailsItsRowWithoutADownload) {
    publish("fremd", "#!/bin/sh\necho fremd\n", kMonday);
    publish("manifest", "hallo\nfremd\ngross\ngroßes Paket\ngepackt\n", kMonday + 300);

    const Shared shared = run_once(signed_config_);

    EXPECT_EQ(phase_text(shared), "done");
    EXPECT_EQ(rows(shared),
              (std::vector<std::string>{"hallo: installed", "fremd: " + std::string(kNotInSumsText),
                                        "gross: installed", "großes Paket: installed",
                                        "gepackt: installed"}));
    EXPECT_FALSE(fs::exists(folder() / "fremd"));
    EXPECT_EQ(state().count("fremd"), 0u);
    const auto logged = exchanges(nginx_.wait_for_requests(12));
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "HEAD /fremd 200"), 1);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "GET /fremd 200"), 0);
}

// A build without a key, against the same signed server, sends exactly the requests it sends
// to a server without signatures; the build with the key sends the same plus the two files.
TEST_F(Signed, ABuildWithoutAKeySendsTodaysRequestsAndNothingElse) {
    ASSERT_FALSE(config_.signing_keys);
    const std::vector<std::string> today = {"GET /manifest 200",
                                            "HEAD /hallo 200",
                                            "GET /hallo 200",
                                            "HEAD /gross 200",
                                            "GET /gross 200",
                                            "HEAD /gro%C3%9Fes%20Paket 200",
                                            "GET /gro%C3%9Fes%20Paket 200",
                                            "HEAD /gepackt 200",
                                            "GET /gepackt 200"};

    EXPECT_EQ(rows(run_once(config_)), all_installed_);
    const auto keyless = exchanges(nginx_.wait_for_requests(9));
    EXPECT_EQ(keyless, today);

    // The same run once the server has no signatures at all.
    fs::remove(served_.path() / "SHA256SUMS");
    fs::remove(served_.path() / "SHA256SUMS.sig");
    fs::remove_all(folder());
    nginx_.forget_requests();
    EXPECT_EQ(rows(run_once(config_)), all_installed_);
    EXPECT_EQ(exchanges(nginx_.wait_for_requests(9)), keyless);
    // Nothing more arrives a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(nginx_.requests().size(), 9u);

    // The keyed build: the same requests with the two files after the list.
    ASSERT_EQ(sign({"hallo", "gross", "großes Paket", "gepackt"}), 0);
    fs::remove_all(folder());
    nginx_.forget_requests();
    EXPECT_EQ(rows(run_once(signed_config_)), all_installed_);
    std::vector<std::string> keyed = keyless;
    keyed.insert(keyed.begin() + 1, {"GET /SHA256SUMS 200", "GET /SHA256SUMS.sig 200"});
    EXPECT_EQ(exchanges(nginx_.wait_for_requests(11)), keyed);
}

// The guide's commands: a key pair, programs published and signed into a folder, and a build
// with the guide's public key installs them; a new version signed the same way arrives too.
TEST_F(SignedServer, TheGuidesSigningCommandsMakeWhatABuildWithTheirKeyInstalls) {
    const std::string keys = guide_block("sign-keys");
    std::string publish_signed = guide_block("sign-publish");
    ASSERT_NE(keys.find("openssl genpkey -algorithm ed25519"), std::string::npos) << keys;
    ASSERT_NE(publish_signed.find("--sign signing.key"), std::string::npos) << publish_signed;
    for (auto at = publish_signed.find("~/programme"); at != std::string::npos;
         at = publish_signed.find("~/programme", at)) {
        publish_signed.replace(at, 11, "'" + served_.str() + "'");
    }
    TempDir work;
    fs::create_directories(work.path() / "build");
    write_all(work.path() / "build/hallo", "#!/bin/sh\necho hallo\n");
    write_all(work.path() / "build/uhrzeit", random_bytes(300'000, 9));
    const std::string path = "PATH='" TEST_SOURCE_DIR "/../scripts':\"$PATH\"\n";
    ASSERT_EQ(shell(work.path(), keys), 0) << keys;
    EXPECT_EQ(fs::status(work.path() / "signing.key").permissions(), static_cast<fs::perms>(0600));
    ASSERT_EQ(shell(work.path(), path + publish_signed), 0) << publish_signed;
    EXPECT_EQ(shell(served_.path(), "sha256sum --quiet -c SHA256SUMS\n"), 0);

    ServerConfig config{nginx_.base_url(), read_file(TEST_PKI_DIR "/ca.pem")};
    config.signing_keys.emplace(read_all(work.path() / "signing.pub"));
    ASSERT_EQ(config.signing_keys->size(), 1u);
    EXPECT_EQ(rows(run_once(config)),
              (std::vector<std::string>{"hallo: installed", "uhrzeit: installed"}));
    EXPECT_TRUE(read_all(folder() / "uhrzeit") == read_all(work.path() / "build/uhrzeit"));

    // A new version of one program, signed as the guide does it.
    write_all(work.path() / "build/hallo", "#!/bin/sh\necho 'hallo, neu'\n");
    ASSERT_EQ(shell(work.path(), path + "publish-program --sign signing.key build/hallo '" +
                                     served_.str() + "'\n"),
              0);
    EXPECT_EQ(rows(run_once(config)),
              (std::vector<std::string>{"hallo: installed", "uhrzeit: current"}));
    EXPECT_EQ(read_all(folder() / "hallo"), "#!/bin/sh\necho 'hallo, neu'\n");

    // The same by hand, as the guide shows it: sums and signature of the folder, checked with
    // openssl, and what the build then installs against them.
    std::string by_hand = guide_block("sign-by-hand");
    ASSERT_NE(by_hand.find("pkeyutl -verify"), std::string::npos) << by_hand;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"~/programme", "'" + served_.str() + "'"},
          {"~/signing.", "'" + work.str() + "'/signing."}}) {
        for (auto at = by_hand.find(from); at != std::string::npos; at = by_hand.find(from, at)) {
            by_hand.replace(at, from.size(), to);
        }
    }
    write_all(served_.path() / "wuerfel", random_bytes(5'000, 10));
    ASSERT_EQ(shell(work.path(), by_hand), 0) << by_hand;
    publish("manifest", "hallo\nuhrzeit\nwuerfel\n", std::time(nullptr) + 5);
    EXPECT_EQ(
        rows(run_once(config)),
        (std::vector<std::string>{"hallo: current", "uhrzeit: current", "wuerfel: installed"}));
    // openssl's check in the block fails for sums that are not the signed ones.
    write_all(served_.path() / "SHA256SUMS", read_all(served_.path() / "SHA256SUMS") + "\n");
    const std::string verify = by_hand.substr(by_hand.find("openssl pkeyutl -verify"));
    EXPECT_NE(shell(served_.path(), verify), 0) << verify;

    // The test build's own key does not verify the guide's signature.
    EXPECT_EQ(phase_text(run_once(signed_config_)), "failed: " + std::string(kBadSignatureText));
}

// What a hacked web server can do to the signed list itself: each fails the whole run before
// any program is looked at, with no rows, no request for a program and nothing installed.
struct RunCase {
    std::string name;
    std::string tamper;  // shell commands run in the served folder after signing
    std::vector<std::string> requests;
    std::string failure;  // "{base}" stands for the base URL
};

void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

class SignedListTampered : public Signed, public ::testing::WithParamInterface<RunCase> {};

TEST_P(SignedListTampered, FailsTheRunBeforeAnyProgram) {
    ASSERT_EQ(shell(served_.path(), GetParam().tamper), 0) << GetParam().tamper;

    const Shared shared = run_once(signed_config_);

    std::string failure = GetParam().failure;
    if (failure.starts_with("{base}")) {
        failure.replace(0, 6, nginx_.base_url());
    }
    EXPECT_EQ(phase_text(shared), "failed: " + failure);
    EXPECT_TRUE(shared.items.empty());
    EXPECT_EQ(exchanges(nginx_.wait_for_requests(GetParam().requests.size())), GetParam().requests);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(nginx_.requests().size(), GetParam().requests.size());
    EXPECT_EQ(entries(folder()), std::set<std::string>{});
}

const std::vector<std::string> kBothFetched = {"GET /manifest 200", "GET /SHA256SUMS 200",
                                               "GET /SHA256SUMS.sig 200"};

INSTANTIATE_TEST_SUITE_P(
    Nginx, SignedListTampered,
    ::testing::Values(
        RunCase{"BrokenSignature",
                // One bit of the signature flipped.
                "perl -0777 -pi -e 'substr($_, 5, 1) ^= \"\\x01\"' SHA256SUMS.sig\n", kBothFetched,
                std::string(kBadSignatureText)},
        RunCase{"SignedWithAnotherKey",
                "openssl pkeyutl -sign -rawin -inkey '" TEST_PKI_DIR
                "/other-signing.key' -in SHA256SUMS -out SHA256SUMS.sig\n",
                kBothFetched, std::string(kBadSignatureText)},
        RunCase{"SumsChangedAfterSigning", "sha256sum -- hallo gross >SHA256SUMS\n", kBothFetched,
                std::string(kBadSignatureText)},
        RunCase{"SumsMissing",
                "rm SHA256SUMS\n",
                {"GET /manifest 200", "GET /SHA256SUMS 404"},
                "{base}SHA256SUMS: status code 404"},
        RunCase{"SignatureMissing",
                "rm SHA256SUMS.sig\n",
                {"GET /manifest 200", "GET /SHA256SUMS 200", "GET /SHA256SUMS.sig 404"},
                "{base}SHA256SUMS.sig: status code 404"},
        RunCase{"SignatureShort", "head -c 63 SHA256SUMS.sig >s && mv s SHA256SUMS.sig\n",
                kBothFetched, std::string(kSignatureSizeText)},
        RunCase{"SignatureLong", "echo >>SHA256SUMS.sig\n", kBothFetched,
                std::string(kSignatureSizeText)},
        RunCase{"SumsOverTenMebibytes",
                "head -c 10485761 /dev/zero >SHA256SUMS\n",
                {"GET /manifest 200", "GET /SHA256SUMS 200"},
                std::string(kSumsTooBigText)},
        // Signed, but not in the form of sha256sum: the publisher's mistake, shown as such.
        RunCase{"SignedButMalformed",
                "printf 'hallo %s\\n' \"$(cut -c1-64 SHA256SUMS | head -n 1)\" >SHA256SUMS\n"
                "openssl pkeyutl -sign -rawin -inkey '" TEST_PKI_DIR
                "/signing.key' -in SHA256SUMS -out SHA256SUMS.sig\n",
                kBothFetched, "SHA256SUMS line 1 is not a line that sha256sum writes"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace installer::testing
