#include "worker/state_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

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
    ::testing::Values(
        ReadCase{"LineFeeds", "a\t1\nb\t2\n", {{"a", "1"}, {"b", "2"}}},
        ReadCase{"CarriageReturnLineFeeds", "a\t1\r\nb\t2\r\n", {{"a", "1"}, {"b", "2"}}},
        ReadCase{"LastLineWithoutLineFeed", "a\t1\nb\t2", {{"a", "1"}, {"b", "2"}}},
        ReadCase{"SecondTabBelongsToTheValue", "a\tx\ty\n", {{"a", "x\ty"}}},
        ReadCase{"LineWithoutTabIgnored", "lonely\na\t1\n", {{"a", "1"}}},
        ReadCase{"TabAloneIsEmptyNameAndValue", "\t\n", {{"", ""}}},
        ReadCase{"EmptyValue", "a\t\n", {{"a", ""}}},
        ReadCase{"NothingTrimmed", " a \t 1 \n", {{" a ", " 1 "}}},
        ReadCase{"LaterLineWins", "a\t1\nb\t2\na\t3\n", {{"a", "3"}, {"b", "2"}}},
        ReadCase{"LoneCarriageReturnStays", "a\t1\r\r\n", {{"a", "1\r"}}},
        ReadCase{"Empty", "", {}},
        // A damaged line costs only its own entry.
        ReadCase{"InvalidUtf8LineIgnoredAlone", "a\t1\nb\t\xFF\nc\t3\n", {{"a", "1"}, {"c", "3"}}},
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

TEST(StateFile, RewriteKeepsOneLinePerNameAndHonoursTheUmask) {
    TempDir folder;
    write_all(folder.path() / "state", "gone\told\na\t1\na\t2\n");
    RememberedValues values = load_state(folder.str());
    values["new"] = "3";
    const mode_t old_mask = ::umask(027);
    save_state(folder.str(), values);
    ::umask(old_mask);

    EXPECT_EQ(load_state(folder.str()),
              (RememberedValues{{"gone", "old"}, {"a", "2"}, {"new", "3"}}));
    EXPECT_EQ(read_all(folder.path() / "state").size(),
              std::string("gone\told\na\t2\nnew\t3\n").size());
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "state").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// The file size limit makes the write fail part-way, as a full disk would.
TEST(StateFile, InterruptedRewriteLeavesTheOldFileWhole) {
    TempDir folder;
    const std::string old = "a\t1\nb\t2\n";
    write_all(folder.path() / "state", old);

    RememberedValues values{{"a", "1"}, {"b", "2"}, {"c", std::string(4096, 'x')}};
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    save_state(folder.str(), values);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(read_all(folder.path() / "state"), old);
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"state"});

    save_state(folder.str(), values);
    EXPECT_EQ(load_state(folder.str()), values);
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
