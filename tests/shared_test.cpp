/*
 * Checks the install state shared between threads, the repaint signal and the lookup of the
 * programs folder. The state tests change a GuardedShared through publish, set_status, fail and
 * finish, then read it back under with_lock. Repaint keeps two separate facts, a running count of
 * requests and a pending flag that limits wakes, so tests compare both. Two tests use real threads
 * to check atomic publishing and detaching during requests; a table of HOME values covers the
 * folder path.
 */
#include "state/shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "state/programs_dir.hpp"
#include "support/env.hpp"

namespace installer {
namespace {

TEST(SetStatus, ReplacesOneItemAndRequestsOneRepaint) {
    GuardedShared shared;
    Repaint repaint;
    publish(shared, repaint, {"alpha", "beta"});
    // Taken after publish, which requests a repaint of its own, so the difference belongs to
    // set_status alone.
    const auto before = repaint.requests();

    set_status(shared, repaint, 1, status::Downloading{5, 10});

    EXPECT_EQ(repaint.requests(), before + 1);
    shared.with_lock([](const Shared& s) {
        ASSERT_EQ(s.items.size(), 2u);
        EXPECT_EQ(s.items[0], (Item{"alpha", status::Waiting{}}));
        EXPECT_EQ(s.items[1], (Item{"beta", status::Downloading{5, 10}}));
    });
}

TEST(SetStatus, IndexOutsideTheListChangesNothingButStillRequestsARepaint) {
    GuardedShared shared;
    Repaint repaint;
    publish(shared, repaint, {"alpha"});
    // With one item only index 0 is valid: 1 is just past the end, and SIZE_MAX would wrap to 0 in
    // a check that adds one.
    for (std::size_t index : {std::size_t{1}, std::size_t{2}, SIZE_MAX}) {
        const auto before = repaint.requests();
        set_status(shared, repaint, index, status::Installed{});
        EXPECT_EQ(repaint.requests(), before + 1) << index;
    }
    shared.with_lock([](const Shared& s) {
        EXPECT_EQ(s.items, (std::vector<Item>{{"alpha", status::Waiting{}}}));
    });
}

TEST(Phase, MovesThroughPublishFailAndFinish) {
    GuardedShared shared;
    Repaint repaint;
    shared.with_lock([](const Shared& s) {
        EXPECT_TRUE(std::holds_alternative<phase::Loading>(s.phase));
        EXPECT_TRUE(s.items.empty());
    });

    fail(shared, repaint, "Home-Verzeichnis nicht gefunden");
    shared.with_lock([](const Shared& s) {
        EXPECT_EQ(s.phase, Phase{phase::Failed{"Home-Verzeichnis nicht gefunden"}});
    });

    // A fresh state, since the first has already failed. Both share one Repaint, so the final
    // count of 3 is fail, publish and finish together.
    GuardedShared empty_run;
    publish(empty_run, repaint, {});
    empty_run.with_lock([](const Shared& s) {
        EXPECT_EQ(s.phase, Phase{phase::Installing{}});
        EXPECT_TRUE(s.items.empty());
    });
    finish(empty_run, repaint);
    empty_run.with_lock([](const Shared& s) { EXPECT_EQ(s.phase, Phase{phase::Done{}}); });
    EXPECT_EQ(repaint.requests(), 3u);
}

// A reader thread never sees the items without the Installing phase or the other way round.
TEST(Publish, IsAtomicForAReaderThread) {
    for (int round = 0; round < 200; ++round) {
        GuardedShared shared;
        Repaint repaint;
        std::atomic<bool> stop{false};
        std::atomic<int> torn{0};
        std::thread reader([&] {
            while (!stop.load()) {
                shared.with_lock([&](const Shared& s) {
                    const bool installing = std::holds_alternative<phase::Installing>(s.phase);
                    // Loading with 0 items and Installing with 3 both compare equal; a mismatch
                    // means the reader saw half a publish.
                    if (installing != (s.items.size() == 3)) {
                        ++torn;
                    }
                });
            }
        });
        publish(shared, repaint, {"a", "b", "c"});
        // Must precede join, or the reader would loop forever.
        stop = true;
        reader.join();
        ASSERT_EQ(torn.load(), 0);
    }
}

TEST(Repaint, CoalescesRequestsUntilTheWindowTakesThem) {
    Repaint repaint;
    std::atomic<int> wakes{0};
    repaint.attach([&] { ++wakes; });
    repaint.request();
    repaint.request();
    repaint.request();
    EXPECT_EQ(wakes.load(), 1);
    // Taking clears the flag, so the second take returns false and the next request wakes again.
    EXPECT_TRUE(repaint.take_pending());
    EXPECT_FALSE(repaint.take_pending());
    repaint.request();
    EXPECT_EQ(wakes.load(), 2);

    // Without this, the flag left by the fourth request would suppress the wake by itself and the
    // check after detach would prove nothing.
    repaint.take_pending();
    repaint.detach();
    repaint.request();  // after the window is gone: counted, wakes nothing
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_EQ(repaint.requests(), 5u);
}

TEST(Repaint, IsSafeFromManyThreadsWhileTheWindowDetaches) {
    Repaint repaint;
    std::atomic<int> wakes{0};
    repaint.attach([&] { ++wakes; });
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        // Copies share state with the original: their requests show up in its count.
        senders.emplace_back([copy = repaint] {
            for (int i = 0; i < 20000; ++i) {
                copy.request();
            }
        });
    }
    // Clearing the flag lets the senders trigger further wakes while detach approaches.
    for (int i = 0; i < 1000; ++i) {
        repaint.take_pending();
    }
    repaint.detach();
    // Stays equal only if detach leaves no callback running or still to come.
    const int after_detach = wakes.load();
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(wakes.load(), after_detach);
    // 4 threads times 20000 requests; detaching loses none.
    EXPECT_EQ(repaint.requests(), 80000u);
}

struct HomeCase {
    const char* label;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // none: the no-home failure
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HomeCase.
void PrintTo(const HomeCase& c, std::ostream* os) {
    *os << c.label;
}

class ProgramsDir : public ::testing::TestWithParam<HomeCase> {};

TEST_P(ProgramsDir, JoinsHomeWithTheFolderName) {
    const auto& c = GetParam();
    ScopedEnv home("HOME", c.home);
    const auto dir = programs_dir();
    if (c.expected) {
        ASSERT_TRUE(dir.ok());
        EXPECT_EQ(*dir, *c.expected);
    } else {
        ASSERT_FALSE(dir.ok());
        EXPECT_EQ(dir.error(), "Home-Verzeichnis nicht gefunden");
    }
}

// Labels become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgramsDir,
    ::testing::Values(HomeCase{"unset", std::nullopt, std::nullopt},
                      HomeCase{"plain", "/home/user", "/home/user/Bastelbox"},
                      HomeCase{"trailing_slash", "/home/user/", "/home/user/Bastelbox"},
                      HomeCase{"root", "/", "/Bastelbox"}, HomeCase{"empty", "", "Bastelbox"},
                      HomeCase{"not_utf8", "/home/\xff\xfe", "/home/\xff\xfe/Bastelbox"}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

}  // namespace
}  // namespace installer
