#pragma once

// Key events on their way to the window: a screen reader hears of each one first and may keep it
// for itself. Nothing here knows X, GLFW or D-Bus.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace installer {

// One key event as the window got it. The values are GLFW's, which the shell passes through.
struct KeyEvent {
    static constexpr int kRelease = 0;
    static constexpr int kPress = 1;
    static constexpr int kRepeat = 2;

    int key = 0;
    int scancode = 0;
    int action = kPress;
    int mods = 0;
};

// A key event as AT-SPI tells screen readers of it: X's keysym, keycode and modifier mask.
struct KeyStroke {
    bool released = false;
    std::int32_t keysym = 0;
    std::int16_t hw_code = 0;
    std::int16_t modifiers = 0;
    std::int32_t timestamp = 0;  // milliseconds; screen readers compare two to find double presses
    std::string text;
    bool is_text = false;
};

// Window thread to bridge: ask about this stroke. Bridge to window: the answer.
struct KeyQuestion {
    std::uint64_t serial = 0;
    KeyStroke stroke;
};
struct KeyVerdict {
    std::uint64_t serial = 0;
    bool consumed = false;
};

// The text a key types, in UTF-8: the character of its keysym, or the control character that
// Xlib's lookup gave (Return's "\r", Ctrl+A's "\x01"); empty for keys that type nothing.
std::string key_text(std::uint32_t keysym, std::string_view looked_up);
// Whether `text` starts with a printable character (a space counts).
bool is_printable(std::string_view text);
// The string of a key event as GTK's bridge sends it, which screen readers go by (Orca echoes a
// key and sorts it by it): what the key types when that is a visible character or Control is
// held, else the keysym's name ("Tab", "space", "KP_Enter"). Its is-text flag is
// is_printable of it, as there.
std::string event_string(std::string_view typed, std::string_view keysym_name, bool control);

// How long a key waits for the screen reader's answer. A stalled registry must not freeze the
// keyboard; GTK's bridge gives up after the same half second.
constexpr std::chrono::milliseconds kScreenReaderTimeout{500};

// The window's key queue. Events leave it in the order they came, each once its verdict is known:
// passed on to the window, or kept by the screen reader.
class KeyQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Presses and repeats beyond this many waiting events are dropped: a flood of keys cannot grow
    // memory without limit. A release whose press was taken is always taken, so that no key is
    // left held down; there are at most as many of those as there are keys.
    static constexpr std::size_t kLimit = 256;

    // Takes an event. With `ask`, it waits for a verdict and the result is the serial to ask the
    // screen reader about; otherwise it passes at once. Nothing when the event was dropped.
    std::optional<std::uint64_t> push(const KeyEvent& event, bool ask, Clock::time_point now);
    // Records the screen reader's answer; an unknown or late serial changes nothing.
    void decide(const KeyVerdict& verdict);

    // The next event for the window, or null while the first one waits for its verdict. Drops the
    // kept events before it, except a release of a key that the window saw pressed. An event
    // whose answer is overdue passes.
    const KeyEvent* front(Clock::time_point now);
    // Removes the event that `front` gave.
    void pop();

    // When the first event stops waiting, if it waits.
    std::optional<Clock::time_point> deadline() const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    enum class Verdict { Waiting, Pass, Consumed };
    struct Entry {
        KeyEvent event;
        std::uint64_t serial = 0;
        Verdict verdict = Verdict::Pass;
        Clock::time_point deadline;
    };
    std::deque<Entry> entries_;
    std::set<int> held_;  // scancodes whose press was taken and whose release was not yet
    std::set<int> down_;  // keys that the window saw pressed and not yet released
    std::uint64_t next_serial_ = 1;
};

}  // namespace installer
