#include "worker/install_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "worker/file_io.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::read_all;
using testing::write_all;

// One program as the test server offers it.
struct Program {
    std::string body;
    std::optional<std::string> last_modified;
    int head_status = 200;
    int get_status = 200;
    bool gzip = false;
    std::size_t cut_after = SIZE_MAX;  // announce the whole body, send only this many bytes
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The size of the temporary file that a download in this process is writing in `folder`, by
// its descriptor: an unnamed file shows as "#<inode> (deleted)", a named one by its prefix.
std::optional<std::uint64_t> partial_size(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code link_error;
        const std::string target = fs::read_symlink(entry.path(), link_error).string();
        const std::string prefix = folder.string() + "/";
        if (link_error || !target.starts_with(prefix)) {
            continue;
        }
        const std::string name = target.substr(prefix.size());
        if (!name.starts_with("#") && !name.starts_with(".programm-installer-partial-")) {
            continue;
        }
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            return static_cast<std::uint64_t>(info.st_size);
        }
    }
    return std::nullopt;
}

// Records the state after every write of the worker, in order: the repaint handle wakes this
// recorder synchronously on the worker thread right after each change. With a folder, it also
// records the size of the file being downloaded at that moment.
class Recorder {
public:
    Recorder(GuardedShared& shared, const Repaint& repaint, fs::path folder = {})
        : shared_(shared), repaint_(repaint), folder_(std::move(folder)) {
        repaint_.attach([this] {
            repaint_.take_pending();  // so that the next write wakes the recorder again
            shared_.with_lock([this](const Shared& s) { snapshots_.push_back(s); });
            file_sizes_.push_back(folder_.empty() ? std::nullopt : partial_size(folder_));
        });
    }
    ~Recorder() { repaint_.detach(); }

    // Every published progress whose `done` is not the size of the file being written at that
    // moment, described; empty when the bar counted written bytes only.
    std::vector<std::string> progress_off_the_file() const {
        std::vector<std::string> out;
        for (std::size_t k = 0; k < snapshots_.size(); ++k) {
            for (const auto& item : snapshots_[k].items) {
                const auto* d = std::get_if<status::Downloading>(&item.status);
                if (d == nullptr || d->done == 0) {
                    continue;
                }
                if (file_sizes_[k] != d->done) {
                    out.push_back(item.name + ": done " + std::to_string(d->done) + ", file " +
                                  (file_sizes_[k] ? std::to_string(*file_sizes_[k]) : "none"));
                }
            }
        }
        return out;
    }

    // The distinct statuses one item went through.
    std::vector<Status> history(std::size_t index) const {
        std::vector<Status> out;
        for (const auto& s : snapshots_) {
            if (index < s.items.size() && (out.empty() || out.back() != s.items[index].status)) {
                out.push_back(s.items[index].status);
            }
        }
        return out;
    }
    std::size_t writes() const { return snapshots_.size(); }

private:
    GuardedShared& shared_;
    const Repaint& repaint_;
    fs::path folder_;
    std::vector<Shared> snapshots_;
    std::vector<std::optional<std::uint64_t>> file_sizes_;
};

class InstallRun : public ::testing::Test {
protected:
    InstallRun()
        : home_env_("HOME", home_.str()),
          server_(testing::test_pki_options()),
          config_{server_.base_url(), testing::read_file(TEST_PKI_DIR "/ca.pem")} {}

    void serve(const std::string& manifest, std::map<std::string, Program> programs) {
        server_.handle("/manifest", [manifest](testing::Exchange& exchange) {
            exchange.respond(200, {{"Content-Type", "text/plain"}}, manifest);
        });
        for (auto& [name, program] : programs) {
            serve_program(name, program);
        }
    }

    void serve_program(const std::string& name, const Program& program) {
        server_.handle("/" + name, [program](testing::Exchange& exchange) {
            const bool head = exchange.request().method == "HEAD";
            std::vector<std::pair<std::string, std::string>> headers;
            if (program.last_modified) {
                headers.emplace_back("Last-Modified", *program.last_modified);
            }
            const int status = head ? program.head_status : program.get_status;
            if (program.gzip) {
                headers.emplace_back("Content-Encoding", "gzip");
                exchange.respond(status, headers, testing::gzip_compress(program.body));
            } else if (program.cut_after < program.body.size()) {
                std::string raw =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(program.body.size()) +
                    "\r\n\r\n";
                exchange.send(raw + program.body.substr(0, program.cut_after));
            } else {
                exchange.respond(status, headers, program.body);
            }
        });
    }

    // Runs the worker to its end on a thread of its own, with a reader thread watching.
    Shared run_once() {
        GuardedShared shared;
        Repaint repaint;
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) {
                shared.with_lock([](const Shared& s) { (void)s.items.size(); });
            }
        });
        {
            Recorder recorder(shared, repaint, folder());
            std::thread worker([&] { run(shared, repaint, config_); });
            worker.join();
            // Every run: the bar never shows a byte that is not in the file yet.
            const auto off = recorder.progress_off_the_file();
            EXPECT_TRUE(off.empty())
                << off.size()
                << " progress updates off the file, first: " << (off.empty() ? "" : off.front());
            for (std::size_t i = 0;; ++i) {
                auto history = recorder.history(i);
                if (history.empty()) {
                    break;
                }
                histories_.push_back(std::move(history));
            }
        }
        stop = true;
        reader.join();
        return shared.with_lock([](const Shared& s) { return s; });
    }

    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& request : server_.requests()) {
            lines.push_back(request.method + " " + request.target);
        }
        return lines;
    }

    fs::path folder() const { return home_.path() / "Bastelbox"; }

    std::set<std::string> folder_entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    TempDir home_;
    ScopedEnv home_env_;
    HttpsServer server_;
    ServerConfig config_;
    std::vector<std::vector<Status>> histories_;
};

std::vector<Status> statuses(const Shared& s) {
    std::vector<Status> out;
    for (const auto& item : s.items) {
        out.push_back(item.status);
    }
    return out;
}

TEST_F(InstallRun, FirstRunInstallsSecondRunSkipsAndAChangedValueDownloadsAgain) {
    serve("alpha\r\n\r\n  beta \ngamma",
          {
              {"alpha", {"#!/bin/sh\necho alpha\n", "Mon, 01 Jan 2024 10:00:00 GMT"}},
              {"beta", {"#!/bin/sh\necho beta\n", "v1"}},
              {"gamma", {"#!/bin/sh\necho gamma\n", std::nullopt}},
          });
    const Shared first = run_once();
    EXPECT_EQ(first.phase, Phase{phase::Done{}});
    EXPECT_EQ(statuses(first), (std::vector<Status>(3, status::Installed{})));
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{"GET /manifest", "HEAD /alpha", "GET /alpha", "HEAD /beta",
                                        "GET /beta", "HEAD /gamma", "GET /gamma"}));
    for (const char* name : {"alpha", "beta", "gamma"}) {
        EXPECT_EQ(read_all(folder() / name), "#!/bin/sh\necho " + std::string(name) + "\n");
        EXPECT_EQ(mode_of(folder() / name), 0755u) << name;
    }
    const std::string state = read_all(folder() / "state");
    EXPECT_NE(state.find("alpha\tMon, 01 Jan 2024 10:00:00 GMT\n"), std::string::npos) << state;
    EXPECT_NE(state.find("beta\tv1\n"), std::string::npos) << state;
    EXPECT_EQ(state.find("gamma"), std::string::npos) << state;
    EXPECT_EQ(folder_entries(), (std::set<std::string>{"alpha", "beta", "gamma", "state"}));

    // Second run: the two with a value are current; the one without is fetched every time.
    struct stat alpha_before {};
    ::stat((folder() / "alpha").c_str(), &alpha_before);
    server_.clear_requests();
    const Shared second = run_once();
    EXPECT_EQ(statuses(second),
              (std::vector<Status>{status::UpToDate{}, status::UpToDate{}, status::Installed{}}));
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{"GET /manifest", "HEAD /alpha", "HEAD /beta", "HEAD /gamma",
                                        "GET /gamma"}));
    struct stat alpha_after {};
    ::stat((folder() / "alpha").c_str(), &alpha_after);
    EXPECT_EQ(alpha_before.st_ino, alpha_after.st_ino);
    EXPECT_EQ(alpha_before.st_mtim.tv_nsec, alpha_after.st_mtim.tv_nsec);
    EXPECT_EQ(read_all(folder() / "state"), state);

    // A value that differs only in letter case counts as changed.
    serve_program("beta", {"#!/bin/sh\necho beta 2\n", "V1"});
    server_.clear_requests();
    const Shared third = run_once();
    EXPECT_EQ(statuses(third),
              (std::vector<Status>{status::UpToDate{}, status::Installed{}, status::Installed{}}));
    EXPECT_EQ(read_all(folder() / "beta"), "#!/bin/sh\necho beta 2\n");
    EXPECT_NE(read_all(folder() / "state").find("beta\tV1\n"), std::string::npos);
}

TEST_F(InstallRun, ItemStatusesMoveForwardOnlyWithEveryWrite) {
    const std::string big(300 * 1024 + 7, 'x');
    serve("big\nsmall\npacked\nempty", {{"big", {big, "a"}},
                                        {"small", {"12345", "b"}},
                                        {"packed", {big, "c", 200, 200, true}},
                                        {"empty", {"", "d"}}});
    const Shared result = run_once();
    ASSERT_EQ(histories_.size(), 4u);

    const auto check = [](const std::vector<Status>& history, std::uint64_t size,
                          std::uint64_t total) {
        ASSERT_GE(history.size(), 3u);
        EXPECT_EQ(history.front(), Status{status::Waiting{}});
        EXPECT_EQ(history[1], (Status{status::Downloading{0, 0}}));
        EXPECT_EQ(history.back(), Status{status::Installed{}});
        std::uint64_t done = 0;
        for (std::size_t i = 2; i + 1 < history.size(); ++i) {
            const auto& d = std::get<status::Downloading>(history[i]);
            EXPECT_GT(d.done, done);
            EXPECT_LE(d.done - done, 1u << 20);  // written a MiB at a time at most
            EXPECT_EQ(d.total, total);
            done = d.done;
        }
        EXPECT_EQ(done, size);
    };
    check(histories_[0], big.size(), big.size());
    check(histories_[1], 5, 5);
    check(histories_[2], big.size(), 0);  // compressed: the size is hidden
    EXPECT_EQ(histories_[3], (std::vector<Status>{status::Waiting{}, status::Downloading{0, 0},
                                                  status::Installed{}}));
    EXPECT_EQ(read_all(folder() / "packed"), big);
    EXPECT_EQ(read_all(folder() / "empty"), "");
    EXPECT_EQ(mode_of(folder() / "empty"), 0755u);
    EXPECT_EQ(result.phase, Phase{phase::Done{}});
}

// Writes come a MiB at a time, or sooner once 100 ms have passed since the last one: a slow
// download shows progress long before a MiB is in, and each update is the file's size (checked
// by run_once for every run).
TEST_F(InstallRun, ASlowDownloadMovesTheBarWithEachWrite) {
    constexpr std::size_t kPiece = 16 * 1024;
    constexpr int kPieces = 40;
    const std::string body = testing::random_bytes(kPiece * kPieces, 7);
    serve("slow", {});
    server_.handle("/slow", [body](testing::Exchange& exchange) {
        const std::string head = "HTTP/1.1 200 OK\r\nLast-Modified: v\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        if (exchange.request().method == "HEAD") {
            exchange.send(head);
            return;
        }
        exchange.send(head);
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
            exchange.send(std::string_view(body).substr(at, kPiece));
            exchange.pause(std::chrono::milliseconds(25));
        }
    });
    const Shared result = run_once();
    EXPECT_EQ(statuses(result), (std::vector<Status>{status::Installed{}}));
    EXPECT_EQ(read_all(folder() / "slow"), body);
    ASSERT_EQ(histories_.size(), 1u);
    std::size_t moving = 0;
    for (const auto& status : histories_[0]) {
        const auto* d = std::get_if<status::Downloading>(&status);
        moving += d != nullptr && d->done > 0 && d->done < body.size() ? 1u : 0u;
    }
    // Some 1 s of transfer in writes every 100 ms; without them there would be none before the end.
    EXPECT_GE(moving, 3u);
}

// A server that sends half the body and then keeps the rest waiting: what has arrived is
// written and shown while it waits, not only once the rest comes.
TEST_F(InstallRun, AStalledDownloadShowsWhatHasArrived) {
    const std::string body = testing::random_bytes(2000, 9);
    serve("stockt", {});
    server_.handle("/stockt", [body](testing::Exchange& exchange) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nLast-Modified: v\r\nContent-Length: 2000\r\n\r\n";
        exchange.send(head);
        if (exchange.request().method == "HEAD") {
            return;
        }
        exchange.send(std::string_view(body).substr(0, 1000));
        exchange.pause(std::chrono::seconds(1));
        exchange.send(std::string_view(body).substr(1000));
    });
    const Shared result = run_once();
    EXPECT_EQ(statuses(result), (std::vector<Status>{status::Installed{}}));
    EXPECT_EQ(read_all(folder() / "stockt"), body);
    ASSERT_EQ(histories_.size(), 1u);
    const auto& history = histories_[0];
    EXPECT_NE(std::find(history.begin(), history.end(), Status{status::Downloading{1000, 2000}}),
              history.end());
}

// A write that fails part-way (the file size limit, as a full disk would) fails the row; the
// bar never showed a byte beyond what was written (checked by run_once), and the earlier copy
// stays.
TEST_F(InstallRun, AFailedWriteNeverShowedMoreThanWasWritten) {
    constexpr rlim_t kLimit = 1536 * 1024;
    fs::create_directories(folder());
    write_all(folder() / "big", "earlier big");
    serve("big", {{"big", {testing::random_bytes(3 << 20, 8), "v"}}});
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Shared result = run_once();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(statuses(result),
              (std::vector<Status>{status::Failed{"File too large (os error 27)"}}));
    ASSERT_EQ(histories_.size(), 1u);
    for (const auto& status : histories_[0]) {
        if (const auto* d = std::get_if<status::Downloading>(&status)) {
            EXPECT_LE(d->done, kLimit);
        }
    }
    EXPECT_EQ(read_all(folder() / "big"), "earlier big");
    EXPECT_FALSE(fs::exists(folder() / "state"));
}

TEST_F(InstallRun, FailuresStayInTheirRowAndTheRunStillFinishes) {
    write_all(home_.path() / "keep", "");
    fs::create_directories(folder());
    write_all(folder() / "beta", "earlier beta");
    write_all(folder() / "gamma", "earlier gamma");
    fs::create_directory(folder() / "delta");
    serve("alpha\nbeta\ngamma\ndelta\nepsilon",
          {{"alpha", {"A", std::nullopt, 405}},
           {"beta", {"B", "b", 200, 404}},
           {"gamma", {std::string(5000, 'g'), "g", 200, 200, false, 100}},
           {"delta", {"D", "d"}},
           {"epsilon", {"E", "e"}}});
    const Shared result = run_once();
    const std::string base = server_.base_url();
    EXPECT_EQ(statuses(result),
              (std::vector<Status>{
                  status::Installed{},
                  status::Failed{base + "beta: status code 404"},
                  status::Failed{"response body closed before all bytes were read"},
                  status::Failed{"Is a directory (os error 21)"},
                  status::Installed{},
              }));
    EXPECT_EQ(result.phase, Phase{phase::Done{}});
    // Failed downloads leave the earlier copies whole and no partial file behind.
    EXPECT_EQ(read_all(folder() / "beta"), "earlier beta");
    EXPECT_EQ(read_all(folder() / "gamma"), "earlier gamma");
    EXPECT_TRUE(fs::is_directory(folder() / "delta"));
    EXPECT_EQ(folder_entries(),
              (std::set<std::string>{"alpha", "beta", "gamma", "delta", "epsilon", "state"}));
    // Only successful downloads with a value are remembered; HEAD 405 gives none.
    EXPECT_EQ(read_all(folder() / "state"), "epsilon\te\n");
}

TEST_F(InstallRun, ADuplicatedNameInstallsOnceAndIsCurrentTheSecondTime) {
    serve("alpha\nalpha", {{"alpha", {"A", "v"}}});
    const Shared result = run_once();
    EXPECT_EQ(statuses(result), (std::vector<Status>{status::Installed{}, status::UpToDate{}}));
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /manifest", "HEAD /alpha",
                                                         "GET /alpha", "HEAD /alpha"}));
}

TEST_F(InstallRun, ADirectoryWithAMatchingValueIsCurrentAndAMissingFileIsNot) {
    fs::create_directories(folder() / "dir");
    write_all(folder() / "state", "dir\tv\nmissing\tv\n");
    serve("dir\nmissing", {{"dir", {"D", "v"}}, {"missing", {"M", "v"}}});
    const Shared result = run_once();
    EXPECT_EQ(statuses(result), (std::vector<Status>{status::UpToDate{}, status::Installed{}}));
    EXPECT_TRUE(fs::is_directory(folder() / "dir"));
    EXPECT_EQ(read_all(folder() / "missing"), "M");
}

TEST_F(InstallRun, AnEmptyListFinishesAtOnce) {
    serve(" \n\t\n", {});
    const Shared result = run_once();
    EXPECT_TRUE(result.items.empty());
    EXPECT_EQ(result.phase, Phase{phase::Done{}});
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /manifest"}));
    EXPECT_FALSE(fs::exists(folder() / "state"));
}

TEST_F(InstallRun, ModeIsExactly0755WhateverTheEarlierCopyAndTheUmask) {
    fs::create_directories(folder());
    write_all(folder() / "private", "old");
    ::chmod((folder() / "private").c_str(), 0700);
    write_all(folder() / "setuid", "old");
    ::chmod((folder() / "setuid").c_str(), 04755);
    serve("private\nsetuid\nfresh",
          {{"private", {"P", "p"}}, {"setuid", {"S", "s"}}, {"fresh", {"F", "f"}}});
    const mode_t old_umask = ::umask(077);
    run_once();
    ::umask(old_umask);
    for (const char* name : {"private", "setuid", "fresh"}) {
        EXPECT_EQ(mode_of(folder() / name), 0755u) << name;
    }
}

TEST_F(InstallRun, AnUnwritableStateFileStillInstalls) {
    fs::create_directories(folder() / "state");  // a directory where the state file belongs
    serve("alpha", {{"alpha", {"A", "v"}}});
    const Shared result = run_once();
    EXPECT_EQ(statuses(result), (std::vector<Status>{status::Installed{}}));
    EXPECT_TRUE(fs::is_directory(folder() / "state"));
}

TEST_F(InstallRun, ARunningEarlierCopyIsReplaced) {
    fs::create_directories(folder());
    fs::copy_file("/bin/sleep", folder() / "sleeper");
    const std::string path = (folder() / "sleeper").string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

    serve("sleeper", {{"sleeper", {"#!/bin/sh\necho new\n", "v"}}});
    const Shared result = run_once();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(statuses(result), (std::vector<Status>{status::Installed{}}));
    EXPECT_EQ(read_all(folder() / "sleeper"), "#!/bin/sh\necho new\n");
}

// Where unnamed temporary files are not available, a killed run leaves named ones behind, as
// large as the program was when it died; the next run removes them at once, whatever their
// age, and nothing else.
TEST_F(InstallRun, RemovesLeftoverPartialFilesAndNothingElse) {
    fs::create_directories(folder());
    const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // Only names exactly of the installer's own form go, old or new.
    const std::set<std::string> leftovers = {".programm-installer-partial-abc123def456",
                                             ".programm-installer-partial-state-0123456789az",
                                             ".programm-installer-partial-fresh0000000"};
    const std::set<std::string> kept = {
        "old-program",
        ".programm-installer-partial-abc123",              // too short
        ".programm-installer-partial-abc123def4567",       // too long
        ".programm-installer-partial-ABC123DEF456",        // not our alphabet
        ".programm-installer-partial-abc123def456.bak",    // more after it
        ".programm-installer-partial-other-abc123def456",  // a tag we never use
        ".programm-installer-notes",
    };
    for (const auto& name : leftovers) {
        write_all(folder() / name, "x");
    }
    fs::last_write_time(folder() / ".programm-installer-partial-abc123def456", two_hours_ago);
    for (const auto& name : kept) {
        write_all(folder() / name, "x");
        fs::last_write_time(folder() / name, two_hours_ago);
    }
    fs::create_directory(folder() / ".programm-installer-partial-dir000000000");
    serve("", {});
    run_once();
    std::set<std::string> expected = kept;
    expected.insert(".programm-installer-partial-dir000000000");
    EXPECT_EQ(folder_entries(), expected);
}

// While another installer runs (it holds its shared lock on the folder), a new run leaves every
// partial file alone, however old: it may be the other one's download. Once the other has
// ended, the next run cleans up.
TEST_F(InstallRun, LeavesPartialFilesAloneWhileAnotherInstallerRuns) {
    fs::create_directories(folder());
    const std::string leftover = ".programm-installer-partial-abc123def456";
    write_all(folder() / leftover, "x");
    fs::last_write_time(folder() / leftover,
                        fs::file_time_type::clock::now() - std::chrono::hours(2));
    serve("", {});
    {
        const Fd other(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(other);
        ASSERT_EQ(::flock(other.get(), LOCK_SH), 0);
        run_once();
        EXPECT_EQ(folder_entries(), std::set<std::string>{leftover});
    }
    run_once();
    EXPECT_EQ(folder_entries(), std::set<std::string>{});
}

// One byte of the state file that is not UTF-8 makes every remembered value unusable: every
// program is downloaded again, and the rewrite keeps only what this run put in.
TEST_F(InstallRun, AStateFileWithOneBadByteDownloadsEverythingAgain) {
    fs::create_directories(folder());
    write_all(folder() / "alpha", "A");
    write_all(folder() / "beta", "B");
    write_all(folder() / "state", "alpha\tv\nbeta\tv\nold\t\xFF\n");
    serve("alpha\nbeta", {{"alpha", {"A2", "v"}}, {"beta", {"B2", std::nullopt}}});
    const Shared result = run_once();
    EXPECT_EQ(statuses(result), (std::vector<Status>{status::Installed{}, status::Installed{}}));
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /manifest", "HEAD /alpha",
                                                         "GET /alpha", "HEAD /beta", "GET /beta"}));
    EXPECT_EQ(read_all(folder() / "alpha"), "A2");
    EXPECT_EQ(read_all(folder() / "state"), "alpha\tv\n");
}

// A list answered with "no content" or "not modified" is an empty list: nothing is lost.
TEST_F(InstallRun, AListWithoutContentFinishesTheRun) {
    for (const int status : {204, 304}) {
        server_.handle("/manifest",
                       [status](testing::Exchange& exchange) { exchange.respond(status, {}, ""); });
        const Shared result = run_once();
        EXPECT_EQ(result.phase, Phase{phase::Done{}}) << status;
        EXPECT_TRUE(result.items.empty()) << status;
    }
}

// A name with a NUL is a name with a row of its own; its path is refused, not cut short at the
// NUL, so neither the file "a" nor its remembered value count for it.
TEST_F(InstallRun, ANameWithANulFailsItsRowWhenItsFileCannotBeMade) {
    fs::create_directories(folder());
    write_all(folder() / "a", "not the program");
    write_all(folder() / "state", std::string("a\0b\tv\n", 6));
    serve(std::string("a\0b\ntool\n", 9), {{"tool", {"T", "t"}}});
    server_.handle("/a%00b", [](testing::Exchange& exchange) {
        exchange.respond(200, {{"Last-Modified", "v"}}, "program");
    });
    const Shared result = run_once();
    ASSERT_EQ(result.items.size(), 2u);
    EXPECT_EQ(result.items[0].name, std::string("a\0b", 3));
    EXPECT_EQ(statuses(result),
              (std::vector<Status>{status::Failed{"Invalid argument (os error 22)"},
                                   status::Installed{}}));
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /manifest", "HEAD /a%00b",
                                                         "GET /a%00b", "HEAD /tool", "GET /tool"}));
    EXPECT_EQ(read_all(folder() / "a"), "not the program");
}

// Failures before the list is published: the phase says why and nothing more is sent.
TEST_F(InstallRun, FailsEarlyWithTheExactTextAndSendsNothingMore) {
    serve("alpha", {{"alpha", {"A", "v"}}});
    {
        ScopedEnv no_home("HOME", std::nullopt);
        const Shared result = run_once();
        EXPECT_EQ(result.phase, Phase{phase::Failed{"Home-Verzeichnis nicht gefunden"}});
        EXPECT_TRUE(request_lines().empty());
    }
    {
        write_all(folder(), "a file, not a folder");
        const Shared result = run_once();
        EXPECT_EQ(result.phase, Phase{phase::Failed{"File exists (os error 17)"}});
        EXPECT_TRUE(request_lines().empty());
        fs::remove(folder());
    }
    {
        // A file where the home folder belongs: its folder cannot be made, as `mkdir -p` says.
        write_all(home_.path() / "file", "");
        ScopedEnv file_home("HOME", (home_.path() / "file").string());
        const Shared result = run_once();
        EXPECT_EQ(result.phase, Phase{phase::Failed{"Not a directory (os error 20)"}});
        EXPECT_TRUE(request_lines().empty());
    }
    {
        server_.handle("/manifest",
                       [](testing::Exchange& exchange) { exchange.respond(404, {}, "nope"); });
        const Shared result = run_once();
        EXPECT_EQ(result.phase,
                  Phase{phase::Failed{server_.base_url() + "manifest: status code 404"}});
        EXPECT_TRUE(result.items.empty());
        EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /manifest"}));
        EXPECT_TRUE(fs::is_directory(folder()));
    }
}

}  // namespace
}  // namespace installer
