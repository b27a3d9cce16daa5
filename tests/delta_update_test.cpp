// Delta updates against a scripted server: the control file made by the real zsyncmake, and
// servers that answer Range requests well, partly, not at all, or with bytes that do not add
// up. Whatever the server does, the result is exactly the new program or a failed row with the
// old copy whole, and the remembered value moves only with the new bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "worker/install_run.hpp"
#include "worker/state_file.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using testing::Exchange;
using testing::HeaderList;
using testing::HttpsServer;
using testing::read_all;
using testing::write_all;

// Mon, 14 Dec 2026 09:00:00 GMT, and a day later.
constexpr std::time_t kOld = 1'797'238'800;
constexpr std::time_t kNew = kOld + 86'400;

std::string http_date(std::time_t time) {
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// The control file that Debian's zsyncmake writes for these bytes with this modification time.
std::string zsyncmake(const std::string& bytes, std::time_t mtime) {
    const TempDir dir;
    const fs::path file = dir.path() / "p";
    write_all(file, bytes);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::string command = "cd '" + dir.str() + "' && zsyncmake -Z -u p -o p.zsync p";
    EXPECT_EQ(std::system(command.c_str()), 0) << "zsyncmake (Debian package zsync) must run";
    return read_all(dir.path() / "p.zsync");
}

// "bytes=a-b,c-d" as the installer sends it.
std::vector<std::pair<std::size_t, std::size_t>> asked_ranges(const std::string& value) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::size_t at = value.find('=') + 1;
    while (at < value.size()) {
        const std::size_t dash = value.find('-', at);
        std::size_t end = value.find(',', dash);
        if (end == std::string::npos) {
            end = value.size();
        }
        ranges.emplace_back(std::stoull(value.substr(at, dash - at)),
                            std::stoull(value.substr(dash + 1, end - dash - 1)));
        at = end + 1;
    }
    return ranges;
}

std::optional<std::string> header(const Exchange& exchange, const std::string& name) {
    for (const auto& [key, value] : exchange.request().headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// How the server answers a Range request.
enum class Ranges {
    Multipart,     // every range asked for, in one multipart/byteranges body
    Ignored,       // 200 with the whole file
    FirstOnly,     // 206 with the first range asked for alone
    CutMultipart,  // the multipart body ends half-way
    PaddedBody,    // every range, after a preamble of a MiB that no range asked for
    WrongBytes,    // every range, its bytes from the old file
    OtherTotal,    // every range, but of a file of another size
};

// What the control file says.
enum class Control {
    Fresh,       // made from the new program with its modification time
    Missing,     // 404
    Stale,       // made from the old copy, its time the old one's
    OldCopy,     // made from the old copy, but with the new time: its Length is not the HEAD's
    Corrupt,     // a header that zsyncmake never writes
    TooLarge,    // a valid header padded past the 16 MiB bound
    BlockCount,  // a block size that does not fit the number of sums
    SumsOff,     // the sums of the first quarter's blocks changed: those are fetched instead
    WrongSha1,   // a whole-file SHA-1 that the new bytes do not have
};

struct Case {
    const char* name;
    Ranges ranges;
    Control control;
    std::size_t range_requests;  // sent before it is done or falls back
    bool fell_back;              // to the whole download
    bool get_cut = false;        // the whole download ends early as well
    bool installed = true;       // else the row fails, the old copy stays
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class DeltaUpdate : public ::testing::TestWithParam<Case> {
protected:
    DeltaUpdate()
        : home_env_("HOME", home_.str()),
          server_(testing::test_pki_options()),
          config_{server_.base_url(), testing::read_file(TEST_PKI_DIR "/ca.pem")} {
        config_.delta_updates = true;
        // 1 MiB, 10 KiB of it changed in place and 1,000 bytes inserted after that, so that
        // the later blocks stand at offsets that are no multiple of the block size.
        new_ = old_;
        for (std::size_t i = 300'000; i < 310'240; ++i) {
            new_[i] = static_cast<char>(~new_[i]);
        }
        new_.insert(600'000, testing::random_bytes(1000, 9));
    }

    // The old copy installed and remembered, as an earlier run left it.
    void install_old_copy() {
        fs::create_directories(folder());
        write_all(folder() / "p", old_);
        fs::permissions(folder() / "p", fs::perms(0755));
        write_all(folder() / "state", "p\t" + http_date(kOld) + "\n");
    }

    void serve(const Case& c) {
        server_.handle("/manifest", [](Exchange& exchange) {
            exchange.respond(200, {{"Content-Type", "text/plain"}}, "p\n");
        });
        std::string control;
        switch (c.control) {
            case Control::Fresh:
                control = zsyncmake(new_, kNew);
                break;
            case Control::Missing:
                break;
            case Control::Stale:
                control = zsyncmake(old_, kOld);
                break;
            case Control::OldCopy:
                control = zsyncmake(old_, kNew);
                break;
            case Control::Corrupt:
                control = zsyncmake(new_, kNew);
                control.insert(control.find("Blocksize:"), "Z-URL: p.gz\n");
                break;
            case Control::BlockCount:
                control = zsyncmake(new_, kNew);
                control.replace(control.find("Blocksize: ") + 11, 4, "1024");
                break;
            case Control::SumsOff: {
                control = zsyncmake(new_, kNew);
                const std::size_t sums = control.find("\n\n") + 2;
                const std::size_t blocks = (new_.size() + 2047) / 2048;
                const std::size_t record = (control.size() - sums) / blocks;
                // Hash-Lengths 2,2,N: the rolling sum's two bytes start each record.
                for (std::size_t block = 0; block < blocks / 4; ++block) {
                    control[sums + block * record] ^= 0x55;
                }
                break;
            }
            case Control::WrongSha1: {
                control = zsyncmake(new_, kNew);
                char& digit = control[control.find("SHA-1: ") + 7];
                digit = digit == '0' ? '1' : '0';
                break;
            }
            case Control::TooLarge:
                control = zsyncmake(new_, kNew);
                control.append((16u << 20) + 1 - control.size(), '\0');
                break;
        }
        if (c.control != Control::Missing) {
            server_.handle("/p.zsync",
                           [control](Exchange& exchange) { exchange.respond(200, {}, control); });
        }
        const std::string body = c.ranges == Ranges::OtherTotal ? new_ + "x" : new_;
        server_.handle("/p", [this, c, body](Exchange& exchange) {
            const HeaderList headers = {{"Last-Modified", http_date(kNew)}};
            const auto range = header(exchange, "Range");
            if (exchange.request().method == "HEAD" || !range || c.ranges == Ranges::Ignored) {
                if (exchange.request().method == "GET" && c.get_cut) {
                    exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(new_.size()) + "\r\n\r\n" + new_.substr(0, 1000));
                    return;
                }
                exchange.respond(200, headers, new_);
                return;
            }
            answer_ranges(exchange, c.ranges, asked_ranges(*range),
                          c.ranges == Ranges::WrongBytes ? old_ + std::string(1000, '\0') : body);
        });
    }

    static void answer_ranges(Exchange& exchange, Ranges mode,
                              std::vector<std::pair<std::size_t, std::size_t>> asked,
                              const std::string& file) {
        const std::string total = std::to_string(file.size());
        if (mode == Ranges::FirstOnly || asked.size() == 1) {
            const auto [first, last] = asked.front();
            exchange.respond(206,
                             {{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" + total}},
                             file.substr(first, last - first + 1));
            return;
        }
        std::string body;
        for (const auto& [first, last] : asked) {
            body +=
                "\r\n--GRENZE\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                std::to_string(first) + "-" + std::to_string(last) + "/" + total + "\r\n\r\n" +
                file.substr(first, last - first + 1);
        }
        body += "\r\n--GRENZE--\r\n";
        if (mode == Ranges::PaddedBody) {
            body.insert(0, std::string(1 << 20, 'x'));
        }
        if (mode == Ranges::CutMultipart) {
            exchange.send(
                "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; "
                "boundary=GRENZE\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
            return;
        }
        exchange.respond(206, {{"Content-Type", "multipart/byteranges; boundary=GRENZE"}}, body);
    }

    Shared run_once() {
        GuardedShared shared;
        Repaint repaint;
        repaint.attach([&] {
            repaint.take_pending();
            shared.with_lock([&](const Shared& s) {
                if (!s.items.empty()) {
                    if (const auto* d = std::get_if<status::Downloading>(&s.items[0].status)) {
                        progress_.push_back(*d);
                    }
                }
            });
        });
        run(shared, repaint, config_);
        repaint.detach();
        return shared.with_lock([](const Shared& s) { return s; });
    }

    // Method, target and Range of every request after the list.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        for (const auto& request : server_.requests()) {
            std::string line = request.method + " " + request.target;
            for (const auto& [key, value] : request.headers) {
                if (strcasecmp(key.c_str(), "Range") == 0) {
                    line += " (ranges)";
                }
            }
            if (request.target != "/manifest") {
                lines.push_back(line);
            }
        }
        return lines;
    }

    fs::path folder() const { return home_.path() / "Bastelbox"; }

    TempDir home_;
    ScopedEnv home_env_;
    HttpsServer server_;
    ServerConfig config_;
    const std::string old_ = testing::random_bytes(1 << 20, 7);
    std::string new_;
    std::vector<status::Downloading> progress_;
};

TEST_P(DeltaUpdate, GivesTheNewProgramOrAFailedRowWithTheOldCopyWhole) {
    const Case& c = GetParam();
    install_old_copy();
    serve(c);
    const Shared shared = run_once();
    ASSERT_EQ(shared.items.size(), 1u);
    const auto state = parse_state(read_all(folder() / "state"));
    if (c.installed) {
        EXPECT_EQ(shared.items[0].status, Status{status::Installed{}});
        EXPECT_TRUE(read_all(folder() / "p") == new_) << "the installed file is not the new one";
        EXPECT_EQ(state.at("p"), http_date(kNew));
        struct stat info {};
        ASSERT_EQ(::stat((folder() / "p").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
    } else {
        EXPECT_TRUE(std::holds_alternative<status::Failed>(shared.items[0].status));
        EXPECT_TRUE(read_all(folder() / "p") == old_) << "the old copy was not left whole";
        EXPECT_EQ(state.at("p"), http_date(kOld));
    }
    // The way it took: the range requests, then the whole download when it fell back.
    std::vector<std::string> expected = {"HEAD /p", "GET /p.zsync"};
    expected.insert(expected.end(), c.range_requests, "GET /p (ranges)");
    if (c.fell_back) {
        expected.push_back("GET /p");
    }
    EXPECT_EQ(requests(), expected);
    // Only the installer's own files are left in the folder.
    EXPECT_EQ(testing::entries(folder()), (std::set<std::string>{"p", "state"}));
    // The bar never goes past the new file's size, and ends on it when installed.
    for (const auto& d : progress_) {
        EXPECT_LE(d.done, d.total == 0 ? d.done : d.total);
    }
    if (c.installed && !progress_.empty()) {
        EXPECT_EQ(progress_.back().done, new_.size());
    }
}

const Case kCases[] = {
    {"RangesInOneMultipartBody", Ranges::Multipart, Control::Fresh, 1, false},
    {"ServerIgnoresRanges", Ranges::Ignored, Control::Fresh, 1, false},
    {"ServerSendsTheFirstRangeOnly", Ranges::FirstOnly, Control::Fresh, 2, false},
    {"MultipartBodyCut", Ranges::CutMultipart, Control::Fresh, 1, true},
    {"MultipartBodyLongerThanWhatWasAsked", Ranges::PaddedBody, Control::Fresh, 1, true},
    {"MultipartBodyCutAndTheGetToo", Ranges::CutMultipart, Control::Fresh, 1, true, true, false},
    {"RangesBringWrongBytes", Ranges::WrongBytes, Control::Fresh, 1, true},
    {"RangesOfAFileOfAnotherSize", Ranges::OtherTotal, Control::Fresh, 1, true},
    {"ControlMissing", Ranges::Multipart, Control::Missing, 0, true},
    {"ControlStale", Ranges::Multipart, Control::Stale, 0, true},
    {"ControlDescribesTheOldCopyWithTheNewTime", Ranges::Multipart, Control::OldCopy, 0, true},
    {"ControlCorrupt", Ranges::Multipart, Control::Corrupt, 0, true},
    {"ControlOverTheBound", Ranges::Multipart, Control::TooLarge, 0, true},
    {"ControlWithAnAbsurdBlockCount", Ranges::Multipart, Control::BlockCount, 0, true},
    {"ControlWithSumsThatAreOff", Ranges::Multipart, Control::SumsOff, 1, false},
    {"ControlWithAWrongSha1", Ranges::Multipart, Control::WrongSha1, 1, true},
    {"ControlStaleAndTheGetCut", Ranges::Multipart, Control::Stale, 0, true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Servers, DeltaUpdate, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Which requests each way takes: the delta asks for the control file and the ranges only; a
// fall-back costs exactly one ordinary GET more; a build without delta updates asks for
// neither.
TEST_F(DeltaUpdate, SendsTheRequestsOfItsWayAndNoneWithoutTheOption) {
    install_old_copy();
    serve({"", Ranges::Multipart, Control::Fresh, 1, false});
    run_once();
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /p", "GET /p.zsync", "GET /p (ranges)"}));
    EXPECT_TRUE(read_all(folder() / "p") == new_);

    install_old_copy();
    server_.clear_requests();
    serve({"", Ranges::Multipart, Control::Stale, 0, true});
    run_once();
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /p", "GET /p.zsync", "GET /p"}));
    EXPECT_TRUE(read_all(folder() / "p") == new_);

    install_old_copy();
    server_.clear_requests();
    config_.delta_updates = false;
    serve({"", Ranges::Multipart, Control::Fresh, 1, false});
    run_once();
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /p", "GET /p"}));
    EXPECT_TRUE(read_all(folder() / "p") == new_);

    // No copy on disk: nothing to build from, so no control file is asked for.
    fs::remove(folder() / "p");
    config_.delta_updates = true;
    server_.clear_requests();
    run_once();
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /p", "GET /p"}));
}

}  // namespace
}  // namespace installer
