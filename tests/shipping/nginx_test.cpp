// The install run against Debian's nginx with the configuration that docs/server.md gives
// publishers: nginx's Last-Modified format, its keep-alive connections, HEAD answers, .gz copies
// and 404s, seen from the worker's results and from nginx's access log; the guide's own
// publishing commands; and two mirrors behind a round-robin proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shipping/guide_blocks.hpp"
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
using testing::read_all;
using testing::write_all;

// Mon, 14 Dec 2026 09:00:00 GMT
constexpr std::time_t kMonday = 1'797'238'800;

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

// A time as Last-Modified carries it.
std::string http_date(std::time_t time) {
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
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

// Names that nginx, which decodes escapes and resolves dot segments, would read as the folder
// above the distribution folder or a file in it: with the distribution folder below nginx's
// root, the access log shows that not one request left it.
TEST_F(AgainstNginx, NamesThatWouldLeaveTheFolderAreNeverAskedFor) {
    const fs::path dist = served_ / "dist";
    fs::create_directories(dist);
    std::ofstream(served_ / "index.html") << "#!/bin/sh\necho index\n";
    std::ofstream(served_ / "secret") << "#!/bin/sh\necho secret\n";
    const std::vector<std::string> escaping = {"%2e%2e",
                                               ".%2e",
                                               "%2E.",
                                               "%2e%2e%2fsecret",
                                               "..\\secret",
                                               "%2e%2e%5csecret",
                                               "a%2f..%2f..%2fsecret",
                                               "%2e%2e%2findex.html",
                                               ".%2E/secret"};
    std::string manifest;
    for (const auto& name : escaping) {
        manifest += name + "\n";
    }
    std::ofstream(dist / "tool") << "#!/bin/sh\necho tool\n";
    std::ofstream(dist / "manifest") << manifest << "tool\n";
    config_ = ServerConfig{nginx_.base_url() + "dist/", read_file(TEST_PKI_DIR "/ca.pem")};

    const Shared shared = run_once();

    std::vector<Row> expected;
    for (const auto& name : escaping) {
        // ".%2E/secret" holds a '/': the list itself skips it.
        if (name.find('/') == std::string::npos) {
            expected.push_back({name, nginx_.base_url() + "dist/" + name +
                                          ": Bad URL: the name leads out of the program folder"});
        }
    }
    expected.push_back({"tool", "installed"});
    EXPECT_EQ(rows(shared), expected);
    EXPECT_EQ(read_all(folder() / "tool"), "#!/bin/sh\necho tool\n");
    const auto logged = nginx_.wait_for_requests(3);
    EXPECT_EQ(exchanges(logged),
              (std::vector<std::string>{"GET /dist/manifest 200", "HEAD /dist/tool 200",
                                        "GET /dist/tool 200"}));
    for (const auto& request : logged) {
        EXPECT_TRUE(request.target.starts_with("/dist/")) << request.target;
    }
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Runs shell commands in `folder` with the project's scripts on the PATH; the exit status.
// Runs the commands in `folder` with scripts/ first on the PATH; with `output`, what they print
// goes to that file in the folder.
int shell(const fs::path& folder, const std::string& commands, const std::string& output = "") {
    write_all(folder / "commands.sh", commands);
    std::string line = "cd '" + folder.string() +
                       "' && PATH='" TEST_SOURCE_DIR "/../scripts':\"$PATH\" sh -eu commands.sh";
    if (!output.empty()) {
        line += " >'" + output + "'";
    }
    return std::system(line.c_str());
}

int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

struct Stamp {
    std::time_t mtime = 0;
    fs::perms mode = fs::perms::none;
};

Stamp stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {};
    }
    return {info.st_mtim.tv_sec, static_cast<fs::perms>(info.st_mode & 07777)};
}

// The guide's own commands, with its folder replaced by the test's, publish three programs, one
// with a .gz copy, and then replace two of them at once, within the second of the first run as
// often as not. Every version must reach the user whole, the compressed one from its .gz copy.
TEST_F(AgainstNginx, TheGuidesCommandsPublishAndReplaceProgramsThatArriveWhole) {
    std::string publish = guide_block("publish");
    std::string replace = guide_block("replace");
    ASSERT_NE(publish.find("publish-program --gzip build/uhrzeit"), std::string::npos) << publish;
    ASSERT_NE(replace.find("publish-program --gzip build/uhrzeit"), std::string::npos) << replace;
    replace_all(publish, "/srv/programme", served_.string());
    replace_all(replace, "/srv/programme", served_.string());

    TempDir work;
    fs::create_directories(work.path() / "build");
    const std::string hallo = "#!/bin/sh\necho hallo\n";
    const std::string uhrzeit = long_script(20'000);
    const std::string wuerfel = random_bytes(200'000, 3);
    write_all(work.path() / "build/hallo", hallo);
    write_all(work.path() / "build/uhrzeit", uhrzeit);
    write_all(work.path() / "build/wuerfel", wuerfel);
    // Only the owner may read the build's files: what is published must be readable anyway.
    for (const char* name : {"hallo", "uhrzeit", "wuerfel"}) {
        fs::permissions(work.path() / "build" / name, static_cast<fs::perms>(0600));
    }
    ASSERT_EQ(shell(work.path(), publish), 0) << publish;

    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(served_)) {
        files.insert(entry.path().filename().string());
        EXPECT_EQ(stamp(entry.path()).mode, static_cast<fs::perms>(0644)) << entry.path();
    }
    // No temporary file is left behind.
    EXPECT_EQ(files,
              (std::set<std::string>{"hallo", "manifest", "uhrzeit", "uhrzeit.gz", "wuerfel"}));
    EXPECT_EQ(stamp(served_ / "uhrzeit.gz").mtime, stamp(served_ / "uhrzeit").mtime);

    Shared shared = run_once();
    EXPECT_EQ(rows(shared),
              (std::vector<Row>{
                  {"hallo", "installed"}, {"uhrzeit", "installed"}, {"wuerfel", "installed"}}));
    // Compared as a whole: a failure should not print megabytes.
    EXPECT_TRUE(read_all(folder() / "hallo") == hallo) << "hallo";
    EXPECT_TRUE(read_all(folder() / "uhrzeit") == uhrzeit) << "uhrzeit";
    EXPECT_TRUE(read_all(folder() / "wuerfel") == wuerfel) << "wuerfel";
    auto logged = nginx_.wait_for_requests(7);
    ASSERT_EQ(logged.size(), 7u);
    EXPECT_EQ(logged[4].method + " " + logged[4].target + " " + logged[4].content_encoding,
              "GET /uhrzeit gzip");
    nginx_.forget_requests();

    const Stamp before = stamp(served_ / "uhrzeit");
    const std::string new_hallo = "#!/bin/sh\necho 'hallo, neu'\n";
    const std::string new_uhrzeit = long_script(30'000);
    write_all(work.path() / "build/hallo", new_hallo);
    write_all(work.path() / "build/uhrzeit", new_uhrzeit);
    ASSERT_EQ(shell(work.path(), replace), 0) << replace;
    // Later than the replaced copy even within one second, and the pair agrees.
    EXPECT_GT(stamp(served_ / "uhrzeit").mtime, before.mtime);
    EXPECT_EQ(stamp(served_ / "uhrzeit.gz").mtime, stamp(served_ / "uhrzeit").mtime);

    shared = run_once();
    EXPECT_EQ(rows(shared),
              (std::vector<Row>{
                  {"hallo", "installed"}, {"uhrzeit", "installed"}, {"wuerfel", "current"}}));
    EXPECT_TRUE(read_all(folder() / "hallo") == new_hallo) << "hallo";
    EXPECT_TRUE(read_all(folder() / "uhrzeit") == new_uhrzeit) << "uhrzeit";
    logged = nginx_.wait_for_requests(6);
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged[4].method + " " + logged[4].target + " " + logged[4].content_encoding,
              "GET /uhrzeit gzip");
    nginx_.forget_requests();

    // The guide's checks by hand, against this server, with the test CA as the roots.
    std::string check = guide_block("check");
    std::string check_private = guide_block("check-private-ca");
    ASSERT_NE(check.find("curl -sI"), std::string::npos) << check;
    ASSERT_NE(check_private.find("openssl s_client"), std::string::npos) << check_private;
    const std::string host = "localhost:" + std::to_string(nginx_.port());
    replace_all(check, "https://programme.bastelbox.example/", nginx_.base_url());
    replace_all(check_private, "https://programme.test/", nginx_.base_url());
    replace_all(check_private, "programme.test:443", host);
    replace_all(check_private, "-servername programme.test", "-servername localhost");
    replace_all(check_private, "root.pem", TEST_PKI_DIR "/ca.pem");
    const std::string commands =
        "export CURL_CA_BUNDLE='" TEST_PKI_DIR "/ca.pem'\n" + check + check_private;
    ASSERT_EQ(shell(work.path(), commands, "checked"), 0) << check << check_private;
    const std::string seen = read_all(work.path() / "checked");
    std::string lower = seen;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // 200 and a time for the manifest, hallo and, through the private CA, the manifest again;
    // uhrzeit's line shows the gzip copy and its time.
    EXPECT_EQ(count(lower, "http/1.1 200 "), 3) << seen;
    EXPECT_EQ(count(lower, "\nlast-modified: "), 4) << seen;
    EXPECT_EQ(count(lower, "\ncontent-encoding: gzip"), 1) << seen;
    EXPECT_NE(seen.find("Verify return code: 0 (ok)"), std::string::npos) << seen;

    // The replacement by hand: the new file is served once its time is a second later.
    std::string by_hand = guide_block("replace-by-hand");
    ASSERT_NE(by_hand.find("mv -f"), std::string::npos) << by_hand;
    replace_all(by_hand, "/srv/programme", served_.string());
    const std::string hand_hallo = "#!/bin/sh\necho 'hallo, von Hand'\n";
    write_all(work.path() / "build/hallo", hand_hallo);
    // A later second than the copy it replaces, which publish-program may have stamped ahead of
    // the clock: within the same second the installer could not tell the two apart.
    const std::time_t replaced = stamp(served_ / "hallo").mtime;
    while (std::time(nullptr) <= replaced) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(shell(work.path(), by_hand), 0) << by_hand;
    EXPECT_GT(stamp(served_ / "hallo").mtime, replaced);
    EXPECT_EQ(stamp(served_ / "hallo").mode, static_cast<fs::perms>(0644));
    EXPECT_FALSE(fs::exists(served_ / ".hallo.neu"));
    shared = run_once();
    EXPECT_EQ(
        rows(shared),
        (std::vector<Row>{{"hallo", "installed"}, {"uhrzeit", "current"}, {"wuerfel", "current"}}));
    EXPECT_TRUE(read_all(folder() / "hallo") == hand_hallo) << "hallo";
    nginx_.forget_requests();

    // Published again without --gzip, the program leaves its .gz copy behind no longer: a stale
    // copy would keep every installer on the version before.
    const std::string plain_uhrzeit = long_script(100);
    write_all(work.path() / "build/uhrzeit", plain_uhrzeit);
    ASSERT_EQ(shell(work.path(), "publish-program build/uhrzeit '" + served_.string() + "'\n"), 0);
    EXPECT_FALSE(fs::exists(served_ / "uhrzeit.gz"));
    shared = run_once();
    EXPECT_EQ(
        rows(shared),
        (std::vector<Row>{{"hallo", "current"}, {"uhrzeit", "installed"}, {"wuerfel", "current"}}));
    EXPECT_TRUE(read_all(folder() / "uhrzeit") == plain_uhrzeit) << "uhrzeit";
}

// Two mirrors, each the documented site, behind a third nginx that hands requests to them in
// turn, as a load balancer or round-robin DNS does. The second mirror is a copy of the first,
// made with `cp -p` (times kept) or with `cp` (times of the copy); with times of the copy, a
// program is current only when the HEAD reaches the mirror that its bytes came from.
struct MirrorCase {
    std::string name;
    std::string copy;  // the command that makes the second mirror
    bool times_differ;
};

void PrintTo(const MirrorCase& c, std::ostream* out) {
    *out << c.name;
}

// A round-robin nginx in front of two mirrors, as a load balancer or round-robin DNS is.
std::string proxy_site(std::uint16_t port, std::uint16_t first, std::uint16_t second) {
    const HttpsServer::Options pki = test_pki_options();
    return "upstream mirrors {\n"
           "    server 127.0.0.1:" +
           std::to_string(first) +
           ";\n"
           "    server 127.0.0.1:" +
           std::to_string(second) +
           ";\n"
           "}\n"
           "server {\n"
           "    listen 127.0.0.1:" +
           std::to_string(port) +
           " ssl;\n"
           "    ssl_certificate " +
           pki.cert_file +
           ";\n"
           "    ssl_certificate_key " +
           pki.key_file +
           ";\n"
           "    location / {\n"
           "        proxy_pass https://mirrors;\n"
           "        proxy_http_version 1.1;\n"
           "    }\n"
           "}\n";
}

// A private chain as the guide's "A private CA" has it: the build embeds the root alone; a server
// that sends its certificate and the intermediate (the guide's `cat`) is trusted, and the
// guide's openssl check sees both certificates and "0 (ok)"; a server that sends only its own
// certificate fails every row with the certificate problem, as the guide says.
TEST(PrivateCa, TheRootAloneTrustsAServerThatSendsItsIntermediateAndNoneThatDoesNot) {
    TempDir work;
    TempDir served;
    TempDir home;
    const ScopedEnv home_env("HOME", home.str());
    write_all(served.path() / "manifest", "hallo\n");
    write_all(served.path() / "hallo", "#!/bin/sh\necho hallo\n");
    fs::copy_file(TEST_PKI_DIR "/chain-server.pem", work.path() / "server.pem");
    fs::copy_file(TEST_PKI_DIR "/chain-intermediate.pem", work.path() / "intermediate.pem");
    const std::string guide = read_all(TEST_SOURCE_DIR "/../docs/server.md");
    const std::string cat = "cat server.pem intermediate.pem >fullchain.pem";
    ASSERT_NE(guide.find("`" + cat + "`"), std::string::npos) << "the guide's command changed";
    ASSERT_EQ(shell(work.path(), cat + "\n"), 0);

    // The build's roots: the chain's root alone.
    const auto run_against = [&](const Nginx& nginx) {
        GuardedShared shared;
        run(shared, Repaint(),
            ServerConfig{nginx.base_url(), read_file(TEST_PKI_DIR "/chain-root.pem")});
        return shared.with_lock([](const Shared& s) { return s; });
    };

    {
        Nginx own_only({served.str(), 0, (work.path() / "server.pem").string(),
                        TEST_PKI_DIR "/chain-server.key"});
        ASSERT_TRUE(own_only.ok()) << own_only.error();
        const Shared shared = run_against(own_only);
        ASSERT_TRUE(std::holds_alternative<phase::Failed>(shared.phase));
        const std::string failure = std::get<phase::Failed>(shared.phase).message;
        EXPECT_NE(failure.find("Connection Failed: tls connection init failed: SSL certificate "
                               "problem: unable to get local issuer certificate"),
                  std::string::npos)
            << failure;
        EXPECT_FALSE(fs::exists(home.path() / "Bastelbox" / "hallo"));
    }

    Nginx nginx({served.str(), 0, (work.path() / "fullchain.pem").string(),
                 TEST_PKI_DIR "/chain-server.key"});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    EXPECT_EQ(rows(run_against(nginx)), (std::vector<Row>{{"hallo", "installed"}}));
    EXPECT_EQ(read_all(home.path() / "Bastelbox" / "hallo"), "#!/bin/sh\necho hallo\n");

    // The guide's check, with this root and server.
    std::string check = guide_block("check-private-ca");
    ASSERT_NE(check.find("openssl s_client"), std::string::npos) << check;
    replace_all(check, "https://programme.test/", nginx.base_url());
    replace_all(check, "programme.test:443", "localhost:" + std::to_string(nginx.port()));
    replace_all(check, "-servername programme.test", "-servername localhost");
    replace_all(check, "root.pem", TEST_PKI_DIR "/chain-root.pem");
    ASSERT_EQ(shell(work.path(), check, "checked"), 0) << check;
    const std::string seen = read_all(work.path() / "checked");
    EXPECT_NE(seen.find(" 0 s:"), std::string::npos) << seen;
    EXPECT_NE(seen.find(" 1 s:"), std::string::npos) << "two certificates\n" << seen;
    EXPECT_EQ(seen.find(" 2 s:"), std::string::npos) << "the root is not sent\n" << seen;
    EXPECT_NE(seen.find("Verify return code: 0 (ok)"), std::string::npos) << seen;
}

class Mirrors : public ::testing::TestWithParam<MirrorCase> {};

// Mid-publication: the HEAD reaches a mirror that has the new version, the GET one that still
// has the old. The run installs the old bytes and remembers the time that came with them, so
// the next run, once both mirrors agree, fetches the new version instead of calling the old
// one current for good.
TEST(MirrorsMidPublication, AGetFromAMirrorBehindRemembersWhatItBrought) {
    TempDir server;
    const fs::path ahead = server.path() / "neu";
    const fs::path behind = server.path() / "alt";
    const fs::path staging = server.path() / "staging";
    for (const auto& folder : {ahead, behind, staging}) {
        fs::create_directories(folder);
    }
    const std::string old_hallo = "#!/bin/sh\necho alt\n";
    const std::string new_hallo = "#!/bin/sh\necho neu\n";
    for (const auto& folder : {ahead, behind}) {
        publish(staging, folder, "manifest", "hallo\n", kMonday);
        publish(staging, folder, "hallo", old_hallo, kMonday + 60);
    }
    publish(staging, ahead, "hallo", new_hallo, kMonday + 120);

    Nginx mirror_ahead({ahead.string(), 0});
    Nginx mirror_behind({behind.string(), 0});
    ASSERT_TRUE(mirror_ahead.ok()) << mirror_ahead.error();
    ASSERT_TRUE(mirror_behind.ok()) << mirror_behind.error();
    // HEAD requests go to the mirror that is ahead, everything else to the one behind.
    Nginx proxy({"", 0, "", "", [&](std::uint16_t port) {
                     std::string site = proxy_site(port, mirror_ahead.port(), mirror_behind.port());
                     replace_all(site, "upstream mirrors {",
                                 "map $request_method $mirror {\n    HEAD ahead;\n"
                                 "    default behind;\n}\nupstream ahead {");
                     replace_all(site, ";\n    server 127.0.0.1:",
                                 ";\n}\nupstream behind {\n    server 127.0.0.1:");
                     replace_all(site, "proxy_pass https://mirrors;",
                                 "proxy_pass https://$mirror;");
                     return site;
                 }});
    ASSERT_TRUE(proxy.ok()) << proxy.error();

    TempDir home;
    ScopedEnv home_env("HOME", home.str());
    const fs::path folder = home.path() / "Bastelbox";
    const ServerConfig config{proxy.base_url(), read_file(TEST_PKI_DIR "/ca.pem")};
    const auto run_once = [&] {
        GuardedShared guarded;
        run(guarded, Repaint(), config);
        return guarded.with_lock([](const Shared& s) { return rows(s); });
    };
    const auto gets = [](const Nginx& mirror) {
        std::vector<std::string> targets;
        for (const auto& request : mirror.wait_for_requests(1)) {
            if (request.method == "GET") {
                targets.push_back(request.target);
            }
        }
        return targets;
    };

    EXPECT_EQ(run_once(), (std::vector<Row>{{"hallo", "installed"}}));
    EXPECT_EQ(read_all(folder / "hallo"), old_hallo);
    EXPECT_EQ(read_all(folder / "state"), "hallo\t" + http_date(kMonday + 60) + "\n");
    EXPECT_EQ(gets(mirror_behind), (std::vector<std::string>{"/manifest", "/hallo"}));

    // The publication reaches the second mirror.
    publish(staging, behind, "hallo", new_hallo, kMonday + 120);
    mirror_behind.forget_requests();
    EXPECT_EQ(run_once(), (std::vector<Row>{{"hallo", "installed"}}));
    EXPECT_EQ(read_all(folder / "hallo"), new_hallo);
    EXPECT_EQ(read_all(folder / "state"), "hallo\t" + http_date(kMonday + 120) + "\n");
    EXPECT_EQ(gets(mirror_behind), (std::vector<std::string>{"/manifest", "/hallo"}));

    EXPECT_EQ(run_once(), (std::vector<Row>{{"hallo", "current"}}));
}

TEST_P(Mirrors, SecondRunsAreHeadOnlyExactlyWhenTheMirrorsAgreeOnTimes) {
    TempDir server;
    const fs::path first = server.path() / "erster";
    const fs::path staging = server.path() / "neu";
    fs::create_directories(first);
    fs::create_directories(staging);
    const std::vector<std::string> programs = {"hallo", "uhrzeit", "wuerfel"};
    publish(staging, first, "hallo", "#!/bin/sh\necho hallo\n", kMonday);
    publish(staging, first, "uhrzeit", long_script(5'000), kMonday + 60);
    publish(staging, first, "uhrzeit.gz", gzip_compress(long_script(5'000)), kMonday + 60);
    publish(staging, first, "wuerfel", random_bytes(50'000, 4), kMonday + 120);
    publish(staging, first, "manifest", "hallo\nuhrzeit\nwuerfel\n", kMonday + 180);
    const std::string copy = GetParam().copy + " '" + first.string() + "' '" +
                             (server.path() / "zweiter").string() + "'\n";
    ASSERT_EQ(shell(server.path(), copy), 0) << copy;

    Nginx mirror_a({first.string(), 0});
    Nginx mirror_b({(server.path() / "zweiter").string(), 0});
    ASSERT_TRUE(mirror_a.ok()) << mirror_a.error();
    ASSERT_TRUE(mirror_b.ok()) << mirror_b.error();
    Nginx proxy({"", 0, "", "", [&](std::uint16_t port) {
                     return proxy_site(port, mirror_a.port(), mirror_b.port());
                 }});
    ASSERT_TRUE(proxy.ok()) << proxy.error();

    TempDir home;
    ScopedEnv home_env("HOME", home.str());
    const ServerConfig config{proxy.base_url(), read_file(TEST_PKI_DIR "/ca.pem")};
    // Where each program's installed bytes came from: their time is the one remembered.
    std::map<std::string, char> got_from;
    for (int run_number = 1; run_number <= 3; ++run_number) {
        SCOPED_TRACE("run " + std::to_string(run_number));
        mirror_a.forget_requests();
        mirror_b.forget_requests();
        GuardedShared guarded;
        run(guarded, Repaint(), config);
        const Shared shared = guarded.with_lock([](const Shared& s) { return s; });

        // The manifest and a HEAD per program at least; a GET per program that is downloaded.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto settled = [&](std::size_t count) {
            std::vector<LoggedRequest> a = mirror_a.requests();
            std::vector<LoggedRequest> b = mirror_b.requests();
            while (a.size() + b.size() < count && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                a = mirror_a.requests();
                b = mirror_b.requests();
            }
            return std::pair(a, b);
        };
        std::size_t downloaded = 0;
        for (const Item& item : shared.items) {
            downloaded += std::holds_alternative<status::Installed>(item.status);
        }
        const auto [a, b] = settled(1 + programs.size() + downloaded);
        // Both mirrors serve every run.
        EXPECT_FALSE(a.empty());
        EXPECT_FALSE(b.empty());
        std::map<std::string, char> mirror_of;
        for (const auto& [log, mirror] : {std::pair(&a, 'a'), std::pair(&b, 'b')}) {
            for (const auto& request : *log) {
                mirror_of[request.method + " " + request.target] = mirror;
            }
        }
        EXPECT_EQ(a.size() + b.size(), 1 + programs.size() + downloaded);

        // A copy is current when the HEAD reaches a mirror whose time is that of the mirror its
        // bytes came from: always once the mirrors agree on times, else only the same mirror.
        std::vector<Row> expected_rows;
        for (const auto& name : programs) {
            const char head = mirror_of["HEAD /" + name];
            const bool current =
                got_from.contains(name) && (!GetParam().times_differ || got_from[name] == head);
            expected_rows.push_back({name, current ? "current" : "installed"});
            EXPECT_EQ(mirror_of.contains("GET /" + name), !current) << name;
            if (!current) {
                got_from[name] = mirror_of["GET /" + name];
            }
        }
        EXPECT_EQ(rows(shared), expected_rows);
    }
}

INSTANTIATE_TEST_SUITE_P(Nginx, Mirrors,
                         ::testing::Values(MirrorCase{"SameTimes", "cp -p -R", false},
                                           MirrorCase{"TimesOfTheCopy", "cp -R", true}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace installer::testing
