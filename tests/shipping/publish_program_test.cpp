// scripts/publish-program's control files for delta updates: what --zsync writes and in which
// order it puts files in place, alone and with --gzip and --sign, the names and failures it
// refuses, and the guide's delta commands against Debian's nginx with the documented site.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "https_server.hpp"
#include "shipping/guide_blocks.hpp"
#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace installer::testing {
namespace {

namespace fs = std::filesystem;

const std::string kScripts = TEST_SOURCE_DIR "/../scripts";

// Runs shell commands in `folder` with `path_first` (if any) and then scripts/ first on the
// PATH; their standard output and error go to `folder`/out and `folder`/err. The exit status,
// or -1 when the shell did not end normally.
int shell(const fs::path& folder, const std::string& commands, const std::string& path_first = "") {
    write_all(folder / "commands.sh", commands);
    std::string path = "'" + kScripts + "':\"$PATH\"";
    if (!path_first.empty()) {
        path = "'" + path_first + "':" + path;
    }
    const std::string line =
        "cd '" + folder.string() + "' && PATH=" + path + " sh -eu commands.sh >out 2>err";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string single_quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

std::time_t mtime_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtim.tv_sec : 0;
}

std::string sha1_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
        return "EVP_Digest failed";
    }
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// "Mon, 14 Dec 2026 09:00:00 +0000" (a .zsync's MTime) or "... GMT" (Last-Modified), as
// seconds since the epoch; none for anything else.
std::optional<std::time_t> parse_date(const std::string& text) {
    std::tm parts{};
    const char* rest = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &parts);
    if (rest == nullptr) {
        return std::nullopt;
    }
    const std::string zone = rest;
    int offset = 0;
    if (zone.size() == 6 && zone[0] == ' ' && (zone[1] == '+' || zone[1] == '-')) {
        offset = (std::stoi(zone.substr(2, 2)) * 60 + std::stoi(zone.substr(4, 2))) * 60;
        offset = zone[1] == '-' ? -offset : offset;
    } else if (zone != " GMT") {
        return std::nullopt;
    }
    return ::timegm(&parts) - offset;
}

// A control file: its header lines by key (every occurrence, in order), and the size of what
// follows the blank line.
struct ControlFile {
    std::map<std::string, std::vector<std::string>> header;
    std::size_t sums_size = 0;
    bool complete = false;  // the header ended with a blank line

    std::string get(const std::string& key) const {
        const auto found = header.find(key);
        return found == header.end() || found->second.size() != 1 ? "(not once)"
                                                                  : found->second.front();
    }
};

ControlFile read_control(const fs::path& path) {
    const std::string bytes = read_all(path);
    ControlFile control;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto end = bytes.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = bytes.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            control.complete = true;
            control.sums_size = bytes.size() - at;
            break;
        }
        const auto colon = line.find(": ");
        control.header[line.substr(0, colon)].push_back(
            colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    return control;
}

// What a .zsync must say of the program beside it for an installer to use it: the program's own
// bytes (size, SHA-1, a block sums section of the size the header implies, no instructions for
// a compressed copy), its modification time as the MTime, and its name.
void expect_describes(const fs::path& zsync, const fs::path& program, const std::string& url) {
    SCOPED_TRACE(zsync.string());
    const ControlFile control = read_control(zsync);
    ASSERT_TRUE(control.complete);
    const std::string bytes = read_all(program);
    EXPECT_EQ(control.get("zsync"), "0.6.2");
    EXPECT_EQ(control.get("Filename"), program.filename().string());
    EXPECT_EQ(control.get("URL"), url);
    EXPECT_EQ(control.get("Length"), std::to_string(bytes.size()));
    EXPECT_EQ(control.get("SHA-1"), sha1_hex(bytes));
    EXPECT_EQ(parse_date(control.get("MTime")), mtime_of(program)) << control.get("MTime");
    for (const char* key : {"Z-URL", "Z-Map2", "Recompress", "Z-Filename"}) {
        EXPECT_EQ(control.header.count(key), 0u) << key;
    }
    // Hash-Lengths "seq,rsum,strong": rsum + strong bytes for each block.
    int seq = 0;
    int rsum = 0;
    int strong = 0;
    char comma = 0;
    std::istringstream(control.get("Hash-Lengths")) >> seq >> comma >> rsum >> comma >> strong;
    const std::size_t block_size = std::stoul("0" + control.get("Blocksize"));
    ASSERT_GT(block_size, 0u);
    const std::size_t blocks = (bytes.size() + block_size - 1) / block_size;
    EXPECT_GT(rsum + strong, 0);
    EXPECT_EQ(control.sums_size, blocks * static_cast<std::size_t>(rsum + strong));
    struct stat info {};
    ASSERT_EQ(::stat(zsync.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// A folder of the server, the build's files beside it, and `mv` and `rm` wrappers on the PATH
// that log, in order, every file they put in place or remove that is not a temporary file.
class Publishing : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(served_);
        fs::create_directories(work_.path() / "build");
        fs::create_directories(wrappers_);
        for (const std::string tool : {"mv", "rm"}) {
            std::string wrapper = R"(#!/bin/sh
for last; do :; done
case ${last##*/} in
.publish-program.*) ;;
*) echo "TOOL ${last##*/}" >>'STEPS' ;;
esac
PATH=${PATH#*:} exec TOOL "$@"
)";
            replace_all(wrapper, "TOOL", tool);
            replace_all(wrapper, "STEPS", (work_.path() / "steps").string());
            write_all(wrappers_ / tool, wrapper);
            fs::permissions(wrappers_ / tool, static_cast<fs::perms>(0755));
        }
    }

    // `publish-program ARGUMENTS build/prog FOLDER [NAME]` on a fresh log; the exit status.
    int publish(const std::string& arguments, const std::string& name = "") {
        fs::remove(work_.path() / "steps");
        return shell(work_.path(),
                     "publish-program " + arguments + " build/prog " + single_quoted(served_) +
                         (name.empty() ? "" : " " + single_quoted(name)) + "\n",
                     wrappers_.string());
    }

    std::vector<std::string> steps() const { return read_lines(work_.path() / "steps"); }
    std::string errors() const { return read_all(work_.path() / "err"); }

    TempDir work_;
    const fs::path served_ = work_.path() / "programme";
    const fs::path wrappers_ = work_.path() / "wrappers";
};

// One publication after the other into the same folder, each from the state the one before
// left: what is renamed or removed in which order, what the folder then holds, and what each
// .zsync says.
struct Publication {
    std::string name;
    std::string arguments;  // before FILE FOLDER; "{key}" stands for the test signing key
    std::string program;    // NAME, "prog" when the arguments name none
    std::string url;        // the .zsync's URL, or "" when none is written
    std::vector<std::string> steps;
    std::set<std::string> files;
    bool gzip_data = false;  // a program that is itself gzip data, described as it is
};

TEST_F(Publishing, ZsyncControlFilesGoInAfterTheProgramAndDescribeItAsServed) {
    const std::vector<Publication> publications = {
        {"alone",
         "--zsync",
         "prog",
         "prog",
         {"rm prog.gz", "mv prog", "mv prog.zsync"},
         {"prog", "prog.zsync"},
         true},
        // The .gz copy first, as ever; the .zsync describes the program, not the copy.
        {"with --gzip",
         "--gzip --zsync",
         "prog",
         "prog",
         {"mv prog.gz", "mv prog", "mv prog.zsync"},
         {"prog", "prog.gz", "prog.zsync"}},
        // The sums last, as ever, and without a line for the .zsync.
        {"with --sign",
         "--zsync --sign {key}",
         "prog",
         "prog",
         {"rm prog.gz", "mv prog", "mv prog.zsync", "mv SHA256SUMS", "mv SHA256SUMS.sig"},
         {"prog", "prog.zsync", "SHA256SUMS", "SHA256SUMS.sig"}},
        // Without --zsync the old one goes before the new program arrives.
        {"without --zsync",
         "",
         "prog",
         "",
         {"rm prog.zsync", "rm prog.gz", "mv prog"},
         {"prog", "SHA256SUMS", "SHA256SUMS.sig"}},
        // The URL is a relative reference that zsync clients resolve to the program.
        {"a name to encode",
         "--zsync",
         "großes Paket:1~",
         "gro%C3%9Fes%20Paket%3A1~",
         {"rm großes Paket:1~.gz", "mv großes Paket:1~", "mv großes Paket:1~.zsync"},
         {"prog", "SHA256SUMS", "SHA256SUMS.sig", "großes Paket:1~", "großes Paket:1~.zsync"}},
        // The list is fetched whole every time: it gets no control file.
        {"the list",
         "--zsync",
         "manifest",
         "",
         {"rm manifest.zsync", "rm manifest.gz", "mv manifest"},
         {"prog", "SHA256SUMS", "SHA256SUMS.sig", "großes Paket:1~", "großes Paket:1~.zsync",
          "manifest"}},
    };
    std::time_t previous = 0;
    for (std::size_t i = 0; i < publications.size(); ++i) {
        const Publication& publication = publications[i];
        SCOPED_TRACE(publication.name);
        // Every version its own bytes, larger than a few blocks, with a short last block.
        std::string bytes = random_bytes(50'000 + 1'000 * i, static_cast<unsigned>(i));
        if (publication.gzip_data) {
            bytes = gzip_compress(bytes);
        }
        write_all(work_.path() / "build/prog", bytes);
        std::string arguments = publication.arguments;
        replace_all(arguments, "{key}", single_quoted(TEST_PKI_DIR "/signing.key"));
        ASSERT_EQ(publish(arguments, publication.program == "prog" ? "" : publication.program), 0)
            << errors();

        EXPECT_EQ(steps(), publication.steps);
        EXPECT_EQ(entries(served_), publication.files);
        const fs::path program = served_ / publication.program;
        EXPECT_TRUE(read_all(program) == bytes);
        if (!publication.url.empty()) {
            expect_describes(served_ / (publication.program + ".zsync"), program, publication.url);
        }
        if (publication.program == "prog") {
            EXPECT_GT(mtime_of(program), previous);
            previous = mtime_of(program);
        }
        if (fs::exists(served_ / "prog.gz")) {
            EXPECT_EQ(mtime_of(served_ / "prog.gz"), mtime_of(served_ / "prog"));
        }
        if (arguments.find("--sign") != std::string::npos) {
            EXPECT_EQ(read_lines(served_ / "SHA256SUMS").size(), 1u);
            EXPECT_EQ(shell(work_.path(), "cd programme && sha256sum --quiet -c SHA256SUMS\n"), 0);
        }
    }
}

// Each refusal and failure leaves the folder exactly as it was, temporaries included.
struct Refusal {
    std::string name;
    std::string commands;  // run in the work folder; {folder} stands for the served folder
    std::string says;      // a part of what it writes to standard error
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class PublishingRefused : public Publishing, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PublishingRefused, LeavesTheFolderAsItWas) {
    write_all(work_.path() / "build/prog", random_bytes(20'000, 1));
    ASSERT_EQ(publish("--zsync"), 0) << errors();
    const std::set<std::string> files = entries(served_);
    const std::string program = read_all(served_ / "prog");
    const std::string control = read_all(served_ / "prog.zsync");
    const std::time_t published = mtime_of(served_ / "prog");
    write_all(work_.path() / "build/prog", random_bytes(20'000, 2));

    std::string commands = GetParam().commands;
    replace_all(commands, "{folder}", single_quoted(served_));
    EXPECT_EQ(shell(work_.path(), commands, wrappers_.string()), 1) << errors();

    EXPECT_NE(errors().find(GetParam().says), std::string::npos) << errors();
    EXPECT_EQ(entries(served_), files);
    EXPECT_TRUE(read_all(served_ / "prog") == program);
    EXPECT_EQ(read_all(served_ / "prog.zsync"), control);
    EXPECT_EQ(mtime_of(served_ / "prog"), published);
}

INSTANTIATE_TEST_SUITE_P(
    Script, PublishingRefused,
    ::testing::Values(
        // prog's control file would become a program, and the next publication of prog would
        // replace or remove that program.
        Refusal{"ANameEndingInZsync", "publish-program build/prog {folder} prog.zsync\n",
                "publish-program: prog.zsync: the name of the control file for delta updates of "
                "'prog'"},
        // A line feed would start a header line of the name's choosing.
        Refusal{"ALineFeedInTheNameWithZsync",
                "publish-program --zsync build/prog {folder} \"$(printf 'prog\\nLength: 1')\"\n",
                "cannot stand in"},
        // Every tool but zsyncmake.
        Refusal{"ZsyncmakeMissing",
                "mkdir tools\n"
                "ln -s /usr/bin/* tools/\n"
                "rm tools/zsyncmake\n"
                "PATH=\"$PWD/tools\" sh \"$(command -v publish-program)\" --zsync build/prog "
                "{folder}\n",
                "publish-program: zsyncmake is missing (apt install zsync)"},
        // zsyncmake fails once the program is ready to go in: nothing goes in.
        Refusal{"ZsyncmakeFails",
                "mkdir tools\n"
                "printf '#!/bin/sh\\necho zsyncmake: no space left >&2\\nexit 3\\n' "
                ">tools/zsyncmake\n"
                "chmod 755 tools/zsyncmake\n"
                "PATH=\"$PWD/tools:$PATH\" publish-program --zsync build/prog {folder}\n",
                "publish-program: build/prog: zsyncmake failed"}),
    [](const auto& param_info) { return param_info.param.name; });

// The guide's delta commands, with its folder and host replaced by the test's: the published
// control file describes the program as nginx serves it, and nginx answers several ranges
// with multipart/byteranges, as the guide's check shows a publisher.
TEST(GuideAgainstNginx, TheDeltaCommandsMakeControlFilesThatFitWhatNginxServes) {
    TempDir work;
    const fs::path served = work.path() / "programme";
    fs::create_directories(served);
    fs::create_directories(work.path() / "build");
    Nginx nginx({served.string(), 0});
    ASSERT_TRUE(nginx.ok()) << nginx.error();

    std::string publish = guide_block("delta-publish");
    std::string by_hand = guide_block("delta-by-hand");
    std::string check = guide_block("delta-check");
    ASSERT_NE(publish.find("publish-program --zsync"), std::string::npos) << publish;
    ASSERT_NE(by_hand.find("zsyncmake -Z"), std::string::npos) << by_hand;
    ASSERT_NE(check.find("-r 0-9,4096-4105"), std::string::npos) << check;
    replace_all(publish, "/srv/programme", served.string());
    replace_all(by_hand, "/srv/programme", served.string());
    replace_all(check, "https://programme.bastelbox.example/", nginx.base_url());
    check = "export CURL_CA_BUNDLE='" TEST_PKI_DIR "/ca.pem'\n" + check;

    // Checks the program that is served: its .zsync and what the guide's check shows of both.
    const auto expect_served_as_described = [&](const std::string& bytes) {
        EXPECT_EQ(entries(served), (std::set<std::string>{"wuerfel", "wuerfel.zsync"}));
        EXPECT_TRUE(read_all(served / "wuerfel") == bytes);
        expect_describes(served / "wuerfel.zsync", served / "wuerfel", "wuerfel");
        ASSERT_EQ(shell(work.path(), check), 0) << read_all(work.path() / "err");
        // "Key: value" lines by their key in lower case, and the last line.
        const std::string out = read_all(work.path() / "out");
        std::map<std::string, std::string> seen;
        std::string last;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line); last = line) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const auto colon = line.find(": ");
            if (colon != std::string::npos) {
                std::string key = line.substr(0, colon);
                std::transform(key.begin(), key.end(), key.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                seen[key] = line.substr(colon + 2);
            }
        }
        EXPECT_EQ(seen["length"], std::to_string(bytes.size())) << out;
        EXPECT_EQ(seen["content-length"], seen["length"]) << out;
        const auto mtime = parse_date(seen["mtime"]);
        EXPECT_TRUE(mtime && mtime == parse_date(seen["last-modified"])) << out;
        EXPECT_TRUE(last.starts_with("206 multipart/byteranges; boundary=")) << out;
    };

    const std::string first = random_bytes(300'000, 5);
    write_all(work.path() / "build/wuerfel", first);
    ASSERT_EQ(shell(work.path(), publish), 0) << read_all(work.path() / "err");
    expect_served_as_described(first);

    // A new version by hand, in a later second than the one it replaces: the installer tells
    // versions apart by the second.
    std::string second = first;
    second.replace(100'000, 5'000, random_bytes(5'000, 6));
    write_all(work.path() / "build/wuerfel", second);
    const std::time_t replaced = mtime_of(served / "wuerfel");
    while (std::time(nullptr) <= replaced) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(shell(work.path(), by_hand), 0) << read_all(work.path() / "err");
    EXPECT_GT(mtime_of(served / "wuerfel"), replaced);
    expect_served_as_described(second);
}

}  // namespace
}  // namespace installer::testing
