// The install run against Debian's nginx with the configuration that docs/server.md gives
// publishers: nginx's Last-Modified format, its keep-alive connections, HEAD answers, .gz copies
// and 404s, seen from the worker's results and from nginx's access log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "worker/install_run.hpp"
#include "worker/state_file.hpp"

namespace installer::testing {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

// Mon, 14 Dec 2026 09:00:00 GMT
constexpr std::time_t kMonday = 1'797'238'800;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

// A shell script that compresses well.
std::string long_script(std::size_t lines) {
    std::string script = "#!/bin/sh\n";
    for (std::size_t i = 0; i < lines; ++i) {
        script += "echo \"Zeile " + std::to_string(i) + " von vielen\"\n";
    }
    return script;
}

void set_mtime(const fs::path& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Writes a file on the server as docs/server.md tells publishers to: under its name in the
// staging folder next to the served one, then renamed into place.
void publish(const fs::path& staging, const fs::path& served, const std::string& name,
             const std::string& bytes, std::time_t mtime) {
    std::ofstream(staging / name, std::ios::binary) << bytes;
    set_mtime(staging / name, mtime);
    fs::rename(staging / name, served / name);
}

struct Row {
    std::string name;
    std::string status;  // "waiting", "current", "installed", or the failure text
    bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name << ": " << row.status;
}

std::vector<Row> rows(const Shared& shared) {
    std::vector<Row> result;
    for (const Item& item : shared.items) {
        std::string status = "waiting";
        if (std::holds_alternative<status::UpToDate>(item.status)) {
            status = "current";
        } else if (std::holds_alternative<status::Installed>(item.status)) {
            status = "installed";
        } else if (const auto* failed = std::get_if<status::Failed>(&item.status)) {
            status = failed->message;
        }
        result.push_back({item.name, status});
    }
    return result;
}

// "METHOD target status" per logged request.
std::vector<std::string> exchanges(const std::vector<LoggedRequest>& logged) {
    std::vector<std::string> result;
    for (const auto& request : logged) {
        result.push_back(request.method + " " + request.target + " " +
                         std::to_string(request.status));
    }
    return result;
}

class AgainstNginx : public ::testing::Test {
protected:
    AgainstNginx()
        : home_env_("HOME", home_.str()),
          nginx_({served_.string(), 0}),
          config_{nginx_.base_url(), read_file(TEST_PKI_DIR "/ca.pem")} {}

    void SetUp() override { ASSERT_TRUE(nginx_.ok()) << nginx_.error(); }

    void publish_file(const std::string& name, const std::string& bytes, std::time_t mtime) {
        publish(staging_, served_, name, bytes, mtime);
    }

    Shared run_once() {
        GuardedShared shared;
        run(shared, Repaint(), config_);
        return shared.with_lock([](const Shared& s) { return s; });
    }

    RememberedValues state() const { return parse_state(read_all(folder() / "state")); }
    fs::path folder() const { return home_.path() / "Bastelbox"; }

    TempDir server_dir_;
    const fs::path served_ = make_folder("programme");
    const fs::path staging_ = make_folder("programme-neu");
    TempDir home_;
    ScopedEnv home_env_;
    Nginx nginx_;
    ServerConfig config_;

private:
    fs::path make_folder(const std::string& name) {
        const fs::path path = server_dir_.path() / name;
        fs::create_directories(path);
        return path;
    }
};

// A catalogue with every kind of file: a script, a binary of several megabytes, an empty file,
// a name that needs percent-encoding, a program only its .gz copy is sent of, and a name with
// no file, not last in the list.
class FullCatalogue : public AgainstNginx {
protected:
    void SetUp() override {
        AgainstNginx::SetUp();
        publish_file("hallo", hallo_, kMonday);
        publish_file("gross", gross_, kMonday + 60);
        publish_file("leer", "", kMonday + 120);
        publish_file("großes Paket", paket_, kMonday + 180);
        publish_file("gepackt", gepackt_, kMonday + 240);
        publish_file("gepackt.gz", gzip_compress(gepackt_), kMonday + 300);
        publish_file("manifest", "hallo\ngross\nleer\nfehlt\ngroßes Paket\ngepackt\n",
                     kMonday + 360);
    }

    std::string missing_text() const { return nginx_.base_url() + "fehlt: status code 404"; }

    const std::string hallo_ = "#!/bin/sh\necho hallo\n";
    const std::string gross_ = random_bytes(3 * 1024 * 1024 + 17, 1);
    const std::string paket_ = random_bytes(100'000, 2);
    const std::string gepackt_ = long_script(60'000);
};

TEST_F(FullCatalogue, FirstRunInstallsEverythingOnConnectionsOfTheirOwn) {
    const Shared shared = run_once();

    ASSERT_TRUE(std::holds_alternative<phase::Done>(shared.phase));
    EXPECT_EQ(rows(shared), (std::vector<Row>{{"hallo", "installed"},
                                              {"gross", "installed"},
                                              {"leer", "installed"},
                                              {"fehlt", missing_text()},
                                              {"großes Paket", "installed"},
                                              {"gepackt", "installed"}}));
    for (const auto& [name, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"hallo", hallo_},
                                                          {"gross", gross_},
                                                          {"leer", ""},
                                                          {"großes Paket", paket_},
                                                          {"gepackt", gepackt_}}) {
        EXPECT_EQ(read_all(folder() / name), bytes) << name;
        EXPECT_EQ(fs::status(folder() / name).permissions(), static_cast<fs::perms>(0755)) << name;
    }
    // nginx's dates, taken as they come; for the .gz copy its own time counts.
    EXPECT_EQ(state(), (RememberedValues{{"hallo", "Mon, 14 Dec 2026 09:00:00 GMT"},
                                         {"gross", "Mon, 14 Dec 2026 09:01:00 GMT"},
                                         {"leer", "Mon, 14 Dec 2026 09:02:00 GMT"},
                                         {"großes Paket", "Mon, 14 Dec 2026 09:03:00 GMT"},
                                         {"gepackt", "Mon, 14 Dec 2026 09:05:00 GMT"}}));

    const auto logged = nginx_.wait_for_requests(13);
    EXPECT_EQ(exchanges(logged), (std::vector<std::string>{
                                     "GET /manifest 200",
                                     "HEAD /hallo 200",
                                     "GET /hallo 200",
                                     "HEAD /gross 200",
                                     "GET /gross 200",
                                     "HEAD /leer 200",
                                     "GET /leer 200",
                                     "HEAD /fehlt 404",
                                     "GET /fehlt 404",
                                     "HEAD /gro%C3%9Fes%20Paket 200",
                                     "GET /gro%C3%9Fes%20Paket 200",
                                     "HEAD /gepackt 200",
                                     "GET /gepackt 200",
                                 }));
    // nginx keeps connections open for more; the installer uses each for one request only.
    std::set<std::uint64_t> connections;
    for (const auto& request : logged) {
        EXPECT_EQ(request.request_number, 1u) << request.method << " " << request.target;
        connections.insert(request.connection);
    }
    EXPECT_EQ(connections.size(), logged.size());
}

TEST_F(FullCatalogue, SecondRunSendsOnlyHeadRequestsAfterTheList) {
    run_once();
    struct stat before {};
    ASSERT_EQ(::stat((folder() / "gross").c_str(), &before), 0);
    const RememberedValues remembered = state();
    nginx_.wait_for_requests(13);
    nginx_.forget_requests();

    const Shared shared = run_once();

    EXPECT_EQ(rows(shared), (std::vector<Row>{{"hallo", "current"},
                                              {"gross", "current"},
                                              {"leer", "current"},
                                              {"fehlt", missing_text()},
                                              {"großes Paket", "current"},
                                              {"gepackt", "current"}}));
    // Only the missing program is asked for again: it has no value to be current with.
    EXPECT_EQ(exchanges(nginx_.wait_for_requests(8)), (std::vector<std::string>{
                                                          "GET /manifest 200",
                                                          "HEAD /hallo 200",
                                                          "HEAD /gross 200",
                                                          "HEAD /leer 200",
                                                          "HEAD /fehlt 404",
                                                          "GET /fehlt 404",
                                                          "HEAD /gro%C3%9Fes%20Paket 200",
                                                          "HEAD /gepackt 200",
                                                      }));
    struct stat after {};
    ASSERT_EQ(::stat((folder() / "gross").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(state(), remembered);
}

TEST_F(FullCatalogue, ReplacedAndTouchedProgramsAreDownloadedAgain) {
    run_once();
    nginx_.wait_for_requests(13);
    nginx_.forget_requests();
    // A new version, replaced by rename; and the same bytes with a new time.
    const std::string new_hallo = "#!/bin/sh\necho 'hallo, neu'\n";
    publish_file("hallo", new_hallo, kMonday + 3600);
    set_mtime(served_ / "gross", kMonday + 7200);

    const Shared shared = run_once();

    EXPECT_EQ(rows(shared), (std::vector<Row>{{"hallo", "installed"},
                                              {"gross", "installed"},
                                              {"leer", "current"},
                                              {"fehlt", missing_text()},
                                              {"großes Paket", "current"},
                                              {"gepackt", "current"}}));
    EXPECT_EQ(read_all(folder() / "hallo"), new_hallo);
    EXPECT_EQ(read_all(folder() / "gross"), gross_);
    EXPECT_EQ(state().at("hallo"), "Mon, 14 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(state().at("gross"), "Mon, 14 Dec 2026 11:00:00 GMT");
    EXPECT_EQ(exchanges(nginx_.wait_for_requests(10)), (std::vector<std::string>{
                                                           "GET /manifest 200",
                                                           "HEAD /hallo 200",
                                                           "GET /hallo 200",
                                                           "HEAD /gross 200",
                                                           "GET /gross 200",
                                                           "HEAD /leer 200",
                                                           "HEAD /fehlt 404",
                                                           "GET /fehlt 404",
                                                           "HEAD /gro%C3%9Fes%20Paket 200",
                                                           "HEAD /gepackt 200",
                                                       }));
}

TEST_F(AgainstNginx, AProgramServedFromItsGzipCopyArrivesDecodedAndWhole) {
    // Several gzip members in a row, as `cat a.gz b.gz` makes them, and big enough for many
    // reads.
    const std::string first = long_script(200'000);
    const std::string second = long_script(1'000);
    const std::string packed = gzip_compress(first) + gzip_compress(second);
    // The plain file differs, so only the .gz copy can give the installer these bytes.
    publish_file("skript", "#!/bin/sh\necho veraltet\n", kMonday);
    publish_file("skript.gz", packed, kMonday + 60);
    publish_file("manifest", "skript\n", kMonday);

    const Shared shared = run_once();

    EXPECT_EQ(rows(shared), (std::vector<Row>{{"skript", "installed"}}));
    EXPECT_EQ(read_all(folder() / "skript"), first + second);
    EXPECT_EQ(state().at("skript"), "Mon, 14 Dec 2026 09:01:00 GMT");
    const auto logged = nginx_.wait_for_requests(3);
    ASSERT_EQ(exchanges(logged), (std::vector<std::string>{"GET /manifest 200", "HEAD /skript 200",
                                                           "GET /skript 200"}));
    EXPECT_EQ(logged[2].content_encoding, "gzip");
    EXPECT_EQ(logged[2].body_bytes, packed.size());
}

}  // namespace
}  // namespace installer::testing
