// The window's key queue, which holds each key until the screen reader has let it through, and
// the text that a key is reported to type. No display needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/a11y/keys.hpp"

namespace installer {
namespace {

using namespace std::chrono_literals;
using Clock = KeyQueue::Clock;

// One step of a script: push a key (asking the screen reader or not), answer the n-th question,
// let time pass, or hand to the window whatever may go.
struct Step {
    enum Kind { Press, Release, Repeat, Keep, Pass, Wait, Feed } kind;
    int value = 0;  // the key for a push (its scancode is key + 1000), the question, ms to wait
    bool ask = true;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::string fed;  // what the window got: "+K" press, "-K" release, "*K" repeat
};

Step press(int key, bool ask = true) {
    return {Step::Press, key, ask};
}
Step release(int key, bool ask = true) {
    return {Step::Release, key, ask};
}
Step keep(int question) {
    return {Step::Keep, question};
}
Step pass(int question) {
    return {Step::Pass, question};
}
Step wait(int ms) {
    return {Step::Wait, ms};
}
const Step feed{Step::Feed};

std::string run(const std::vector<Step>& steps) {
    KeyQueue queue;
    std::vector<std::uint64_t> questions;
    auto now = Clock::now();
    std::string fed;
    for (const Step& step : steps) {
        switch (step.kind) {
            case Step::Press:
            case Step::Release:
            case Step::Repeat: {
                const int action = step.kind == Step::Press     ? KeyEvent::kPress
                                   : step.kind == Step::Release ? KeyEvent::kRelease
                                                                : KeyEvent::kRepeat;
                const auto serial =
                    queue.push({step.value, step.value + 1000, action, 0}, step.ask, now);
                if (serial) {
                    questions.push_back(*serial);
                }
                break;
            }
            case Step::Keep:
            case Step::Pass:
                queue.decide(
                    {questions.at(static_cast<std::size_t>(step.value)), step.kind == Step::Keep});
                break;
            case Step::Wait:
                now += std::chrono::milliseconds(step.value);
                break;
            case Step::Feed:
                for (const KeyEvent* e = queue.front(now); e != nullptr; e = queue.front(now)) {
                    fed += e->action == KeyEvent::kPress     ? "+"
                           : e->action == KeyEvent::kRelease ? "-"
                                                             : "*";
                    fed += std::to_string(e->key) + " ";
                    queue.pop();
                }
                break;
        }
    }
    return fed;
}

class KeyQueueScript : public ::testing::TestWithParam<Script> {};

TEST_P(KeyQueueScript, FeedsTheWindow) {
    EXPECT_EQ(run(GetParam().steps), GetParam().fed);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyQueueScript,
    ::testing::Values(
        Script{"UnaskedKeysPassAtOnce", {press(1, false), release(1, false), feed}, "+1 -1 "},
        Script{"NothingPassesBeforeItsVerdict", {press(1), feed, pass(0), feed}, "+1 "},
        // An answer for a later key does not let it overtake an earlier one.
        Script{"OrderIsKept",
               {press(1), release(1), press(2), pass(2), pass(1), feed, pass(0), feed},
               "+1 -1 +2 "},
        Script{
            "KeptKeysNeverReachTheWindow",
            {press(1), release(1), press(2), release(2), keep(0), keep(1), pass(2), pass(3), feed},
            "+2 -2 "},
        // The window saw the key go down, so it must see it come up, whatever the reader says.
        Script{"AReleaseAfterAPassedPressIsKept",
               {press(1), pass(0), feed, release(1), keep(1), feed},
               "+1 -1 "},
        Script{"ARepeatOfAKeptPressIsDropped",
               {press(1), {Step::Repeat, 1}, release(1), keep(0), keep(1), keep(2), feed},
               ""},
        // A stalled registry delays a key by the timeout, no longer.
        Script{"AnOverdueKeyPasses",
               {press(1), wait(499), feed, wait(1), feed, press(2), feed, wait(500), feed},
               "+1 +2 "},
        Script{"ALateVerdictChangesNothing", {press(1), wait(500), feed, keep(0), feed}, "+1 "},
        Script{
            "AVerdictForAKeyNotWaitingChangesNothing", {press(1), pass(0), keep(0), feed}, "+1 "}),
    [](const ::testing::TestParamInfo<Script>& param) { return param.param.name; });

// A flood of presses stops at the bound; releases of keys already taken are still taken, so
// that no key stays down in the window; the release of a dropped press is dropped too.
TEST(KeyQueue, ABoundedQueueNeverLeavesAKeyDown) {
    KeyQueue queue;
    const auto now = Clock::now();
    for (int key = 0; key < static_cast<int>(KeyQueue::kLimit); ++key) {
        ASSERT_TRUE(queue.push({key, key, KeyEvent::kPress, 0}, true, now));
    }
    EXPECT_FALSE(queue.push({999, 999, KeyEvent::kPress, 0}, true, now)) << "dropped";
    EXPECT_FALSE(queue.push({0, 0, KeyEvent::kRepeat, 0}, true, now)) << "dropped";
    EXPECT_FALSE(queue.push({999, 999, KeyEvent::kRelease, 0}, true, now)) << "its press was";
    for (int key = 0; key < static_cast<int>(KeyQueue::kLimit); ++key) {
        ASSERT_TRUE(queue.push({key, key, KeyEvent::kRelease, 0}, true, now)) << key;
    }
    EXPECT_EQ(queue.size(), 2 * KeyQueue::kLimit);
    // Everything passes once the reader is overdue: each press then its release.
    std::vector<int> down(KeyQueue::kLimit, 0);
    for (const KeyEvent* e = queue.front(now + 1s); e != nullptr; e = queue.front(now + 1s)) {
        ASSERT_NE(e->key, 999);
        down.at(static_cast<std::size_t>(e->key)) += e->action == KeyEvent::kPress ? 1 : -1;
        queue.pop();
    }
    EXPECT_EQ(std::count(down.begin(), down.end(), 0), static_cast<long>(KeyQueue::kLimit));
    EXPECT_TRUE(queue.push({999, 999, KeyEvent::kPress, 0}, true, now)) << "room again";
}

struct TextCase {
    const char* name;
    std::uint32_t keysym;
    std::string looked_up;
    std::string text;
    bool printable;
};

class KeyText : public ::testing::TestWithParam<TextCase> {};

TEST_P(KeyText, IsWhatTheKeyTypes) {
    const TextCase& c = GetParam();
    const std::string text = key_text(c.keysym, c.looked_up);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(is_printable(text), c.printable);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyText,
    ::testing::Values(
        TextCase{"Space", 0x20, " ", " ", true}, TextCase{"Letter", 0x61, "a", "a", true},
        // Xlib gives Latin-1; screen readers are sent UTF-8.
        TextCase{"Umlaut", 0xE4, "\xE4", "ä", true}, TextCase{"Euro", 0x10020AC, "", "€", true},
        TextCase{"KeypadDigit", 0xFFB5, "5", "5", true},
        TextCase{"KeypadEnter", 0xFF8D, "\r", "\r", false},
        TextCase{"Escape", 0xFF1B, "\x1B", "\x1B", false},
        TextCase{"CtrlA", 0x61, "\x01", "\x01", false},
        // No NUL: a D-Bus string cannot hold one.
        TextCase{"CtrlSpace", 0x20, std::string(1, '\0'), " ", true},
        TextCase{"Shift", 0xFFE1, "", "", false}, TextCase{"Insert", 0xFF63, "", "", false},
        TextCase{"LegacyCyrillic", 0x6C1, "\xC1", "", false}),
    [](const ::testing::TestParamInfo<TextCase>& param) { return param.param.name; });

// What screen readers get as the event's string, as GTK sends it: Orca echoes "tab" and
// "space" by it.
TEST(KeyText, EventStringIsTheTypedCharacterOrTheKeysymName) {
    struct Case {
        std::string typed;
        const char* name;
        bool control;
        std::string string;
        bool is_text;
    };
    for (const Case& c :
         std::vector<Case>{{"a", "a", false, "a", true},
                           {"ä", "adiaeresis", false, "ä", true},
                           {"\t", "Tab", false, "Tab", true},
                           {" ", "space", false, "space", true},
                           {"\xC2\xA0", "nobreakspace", false, "nobreakspace", true},
                           {"\r", "KP_Enter", false, "KP_Enter", true},
                           {"\x01", "a", true, "\x01", false},
                           {"", "Insert", false, "Insert", true},
                           {"", "", false, "", false}}) {
        const std::string string = event_string(c.typed, c.name, c.control);
        EXPECT_EQ(string, c.string) << c.name;
        EXPECT_EQ(is_printable(string), c.is_text) << c.name;
    }
}

TEST(KeyText, StartsWithAWellFormedPrintableCharacter) {
    EXPECT_TRUE(is_printable("x"));
    EXPECT_TRUE(is_printable("\xC2\xA0"));  // no-break space
    EXPECT_FALSE(is_printable(""));
    EXPECT_FALSE(is_printable("\x7F"));
    EXPECT_FALSE(is_printable("\xC2\x85"));      // a C1 control
    EXPECT_FALSE(is_printable("\xC3"));          // cut short
    EXPECT_FALSE(is_printable("\xC0\xA0"));      // overlong
    EXPECT_FALSE(is_printable("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace installer
