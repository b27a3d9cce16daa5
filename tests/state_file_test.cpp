#include "worker/state_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

struct ReadCase {
    const char* label;
    std::string file;
    RememberedValues values;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.label;
}

class StateFileReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StateFileReading, GivesTheRememberedValues) {
    TempDir folder;
    write_all(folder.path() / "state", GetParam().file);
    EXPECT_EQ(load_state(folder.str()), GetParam().values);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateFileReading,
    ::testing::Values(ReadCase{"LineFeeds", "a\t1\nb\t2\n", {{"a", "1"}, {"b", "2"}}},
                      ReadCase{
                          "CarriageReturnLineFeeds", "a\t1\r\nb\t2\r\n", {{"a", "1"}, {"b", "2"}}},
                      ReadCase{"LastLineWithoutLineFeed", "a\t1\nb\t2", {{"a", "1"}, {"b", "2"}}},
                      ReadCase{"SecondTabBelongsToTheValue", "a\tx\ty\n", {{"a", "x\ty"}}},
                      ReadCase{"LineWithoutTabIgnored", "lonely\na\t1\n", {{"a", "1"}}},
                      ReadCase{"TabAloneIsEmptyNameAndValue", "\t\n", {{"", ""}}},
                      ReadCase{"EmptyValue", "a\t\n", {{"a", ""}}},
                      ReadCase{"NothingTrimmed", " a \t 1 \n", {{" a ", " 1 "}}},
                      ReadCase{"LaterLineWins", "a\t1\nb\t2\na\t3\n", {{"a", "3"}, {"b", "2"}}},
                      ReadCase{"LoneCarriageReturnStays", "a\t1\r\r\n", {{"a", "1\r"}}},
                      ReadCase{"Empty", "", {}},
                      // One byte that is not UTF-8 makes the whole file unusable.
                      ReadCase{"OneInvalidByteEmptiesTheMap", "a\t1\nb\t\xFF\nc\t3\n", {}},
                      ReadCase{"InvalidByteInAName", "a\t1\n\xC3\t2\n", {}},
                      ReadCase{"CutMultiByteCharacterAtTheEnd", "a\t1\nb\t\xE2\x80", {}},
                      ReadCase{"CutInsideName", "a\t1\nbe", {{"a", "1"}}}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(StateFile, MissingOrUnreadableGivesNothing) {
    TempDir folder;
    EXPECT_TRUE(load_state(folder.str()).empty());
    EXPECT_TRUE(load_state((folder.path() / "absent").string()).empty());
    fs::create_directory(folder.path() / "state");
    EXPECT_TRUE(load_state(folder.str()).empty());
}

TEST(StateFile, RoundTripWritesOneLinePerEntry) {
    TempDir folder;
    // Names with a tab come back split at it: such a program simply never matches.
    const RememberedValues values{{"tool", "Mon, 14 Dec 2026 09:00:00 GMT"},
                                  {"empty", ""},
                                  {"a b", "x\ty"},
                                  {"t\tab", "v"},
                                  {"\xC3\xBC", "1"}};
    save_state(folder.str(), values);

    const std::string text = read_all(folder.path() / "state");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_NE(text.find("empty\t\n"), std::string::npos);
    EXPECT_NE(text.find("tool\tMon, 14 Dec 2026 09:00:00 GMT\n"), std::string::npos);

    RememberedValues expected = values;
    expected.erase("t\tab");
    expected["t"] = "ab\tv";
    EXPECT_EQ(load_state(folder.str()), expected);
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"state"});
}

TEST(StateFile, RewriteKeepsOneLinePerNameAndANewFileHonoursTheUmask) {
    TempDir folder;
    write_all(folder.path() / "state", "gone\told\na\t1\na\t2\n");
    RememberedValues values = load_state(folder.str());
    values["new"] = "3";
    save_state(folder.str(), values);
    EXPECT_EQ(load_state(folder.str()),
              (RememberedValues{{"gone", "old"}, {"a", "2"}, {"new", "3"}}));
    EXPECT_EQ(read_all(folder.path() / "state").size(),
              std::string("gone\told\na\t2\nnew\t3\n").size());

    fs::remove(folder.path() / "state");
    const mode_t old_mask = ::umask(027);
    save_state(folder.str(), values);
    ::umask(old_mask);
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "state").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// The file is written in place: whatever the user or an administrator set on it stays.
TEST(StateFile, RewriteKeepsTheFilesInodeModeAndLinks) {
    TempDir folder;
    const fs::path state = folder.path() / "state";
    write_all(state, "a\t1\n");
    ASSERT_EQ(::chmod(state.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(state.c_str(), &before), 0);
    save_state(folder.str(), {{"a", "2"}, {"b", "3"}});
    struct stat after {};
    ASSERT_EQ(::stat(state.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(load_state(folder.str()), (RememberedValues{{"a", "2"}, {"b", "3"}}));

    // A state kept elsewhere through a symbolic link is written through the link.
    const fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::rename(state, elsewhere / "kept");
    fs::create_symlink(elsewhere / "kept", state);
    save_state(folder.str(), {{"c", "4"}});
    EXPECT_TRUE(fs::is_symlink(state));
    EXPECT_EQ(read_all(elsewhere / "kept"), "c\t4\n");
}

// The file size limit makes the write fail part-way, as a full disk would. What stays is a
// shortened file whose cut entry can never match, so that program is only downloaded again.
TEST(StateFile, InterruptedRewriteCostsOnlyADownload) {
    TempDir folder;
    write_all(folder.path() / "state", "a\t1\nb\t2\n");

    RememberedValues values{{"a", "1"}, {"b", "2"}};
    for (int i = 0; i < 40; ++i) {
        values["p" + std::to_string(i)] = std::string(100, 'x');
    }
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    save_state(folder.str(), values);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(fs::file_size(folder.path() / "state"), 1000u);
    const RememberedValues cut = load_state(folder.str());
    EXPECT_FALSE(cut.empty());
    std::size_t matching = 0;
    for (const auto& [name, value] : cut) {
        const auto entry = values.find(name);
        ASSERT_NE(entry, values.end()) << name;
        matching += entry->second == value ? 1u : 0u;
    }
    EXPECT_GE(matching + 1, cut.size()) << "at most the last line is cut";
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"state"});

    save_state(folder.str(), values);
    EXPECT_EQ(load_state(folder.str()), values);
}

// A writable state file in a folder that is not: written all the same. Root may write any
// folder, so as root the rewrite runs in a child that has become the user "nobody".
TEST(StateFile, AWritableFileInAReadOnlyFolderIsWritten) {
    TempDir scratch;
    const fs::path folder = scratch.path() / "Bastelbox";
    fs::create_directory(folder);
    write_all(folder / "state", "a\t1\n");
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod((folder / "state").c_str(), 0666);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(2);
        }
        // The folder must really be closed to this user, or the test shows nothing.
        const bool closed = ::access(folder.c_str(), W_OK) != 0;
        save_state(folder.string(), {{"a", "2"}});
        ::_exit(closed ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_all(folder / "state"), "a\t2\n");
}

// Runs `step` in a child process: its exit status, or none when it did not finish within five
// seconds (the child is killed then), so that a step that blocks fails instead of hanging.
std::optional<int> in_child(const std::function<int()>& step) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(step());
    }
    if (child < 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A FIFO at the path is no state file, with or without a peer, and also behind a link: loading
// gives nothing even when lines wait in it, and the rewrite neither waits for a reader at the
// open nor hands a reader anything.
TEST(StateFile, AFifoIsUnusableAndNeverWaitedFor) {
    TempDir folder;
    const fs::path state = folder.path() / "state";
    const fs::path elsewhere = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(state.c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0644), 0);
    const auto save = [&] {
        save_state(folder.str(), {{"a", "1"}});
        return 0;
    };
    const auto load_nothing = [&] { return load_state(folder.str()).empty() ? 0 : 1; };
    for (const fs::path& fifo : {state, elsewhere}) {
        if (fifo == elsewhere) {
            fs::remove(state);
            fs::create_symlink(elsewhere, state);
        }
        EXPECT_EQ(in_child(save), 0) << fifo << ": the rewrite waited for a reader";
        EXPECT_EQ(in_child(load_nothing), 0) << fifo;

        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(in_child(save), 0) << fifo;
        char byte = 0;
        EXPECT_LE(::read(reader, &byte, 1), 0) << fifo << ": the rewrite fed the reader";
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, "b\t2\n", 4), 4);
        ::close(writer);
        EXPECT_EQ(in_child(load_nothing), 0) << fifo << ": lines were taken from a FIFO";
        ::close(reader);
        EXPECT_TRUE(fs::is_fifo(fifo));
    }
}

TEST(StateFile, FailuresAreSilentAndLeaveNoTrace) {
    TempDir folder;
    fs::create_directory(folder.path() / "state");
    save_state(folder.str(), {{"a", "1"}});
    EXPECT_TRUE(fs::is_directory(folder.path() / "state"));
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"state"});

    save_state((folder.path() / "missing").string(), {{"a", "1"}});
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
}

}  // namespace
}  // namespace installer
