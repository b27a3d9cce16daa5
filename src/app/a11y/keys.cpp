#include "app/a11y/keys.hpp"

#include <algorithm>

namespace installer {

namespace {

// UTF-8 of one code point; nothing for surrogates and values beyond Unicode.
std::string utf8(std::uint32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c < 0xE000) {
            return {};
        }
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The first code point of UTF-8 text, if it is well formed.
std::optional<std::uint32_t> first_code_point(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    std::uint32_t c = 0;
    if (lead < 0x80) {
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1FU;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0FU;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07U;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (next & 0x3FU);
    }
    if (utf8(c).size() != length) {
        return std::nullopt;  // overlong, a surrogate, or beyond Unicode
    }
    return c;
}

}  // namespace

std::string key_text(std::uint32_t keysym, std::string_view looked_up) {
    // A control character from Xlib's lookup: Return's "\r", Ctrl+A's "\x01". Its other bytes
    // are Latin-1, not UTF-8, so the characters come from the keysym instead.
    const bool control = looked_up.size() == 1 &&
                         ((looked_up[0] > 0 && looked_up[0] < 0x20) || looked_up[0] == 0x7F);
    if (control) {
        return std::string(looked_up);
    }
    // Keysyms name Latin-1 characters by their code, and any other character as 0x01000000 + its
    // code point; the keypad has its own for digits and signs. The older keysyms of other
    // scripts type nothing here.
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
        return utf8(keysym);
    }
    if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) {
        return utf8(keysym - 0x01000000);
    }
    if (keysym == 0xFF80 || (keysym >= 0xFFAA && keysym <= 0xFFB9) || keysym == 0xFFBD) {
        return utf8(keysym - 0xFF80 + (keysym == 0xFF80 ? 0x20 : 0));
    }
    return {};
}

namespace {

// A printable character that is not a space.
bool is_graphic(std::string_view text) {
    const auto c = first_code_point(text);
    const bool space =
        c && (*c == 0x20 || *c == 0xA0 || *c == 0x1680 || (*c >= 0x2000 && *c <= 0x200A) ||
              *c == 0x202F || *c == 0x205F || *c == 0x3000);
    return is_printable(text) && !space;
}

}  // namespace

std::string event_string(std::string_view typed, std::string_view keysym_name, bool control) {
    if (!typed.empty() && (control || is_graphic(typed))) {
        return std::string(typed);
    }
    return std::string(keysym_name);
}

bool is_printable(std::string_view text) {
    const auto c = first_code_point(text);
    return c && *c >= 0x20 && *c != 0x7F && !(*c >= 0x80 && *c < 0xA0);
}

std::optional<std::uint64_t> KeyQueue::push(const KeyEvent& event, bool ask,
                                            Clock::time_point now) {
    const bool release = event.action == KeyEvent::kRelease;
    const bool held = held_.contains(event.scancode);
    if (entries_.size() >= kLimit && !(release && held)) {
        return std::nullopt;  // the window cannot keep up; no key is left down by this
    }
    if (release) {
        held_.erase(event.scancode);
    } else if (event.action == KeyEvent::kPress) {
        held_.insert(event.scancode);
    }
    const std::uint64_t serial = next_serial_++;
    entries_.push_back(
        Entry{event, serial, ask ? Verdict::Waiting : Verdict::Pass, now + kScreenReaderTimeout});
    if (!ask) {
        return std::nullopt;
    }
    return serial;
}

void KeyQueue::decide(const KeyVerdict& verdict) {
    const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.serial == verdict.serial; });
    if (entry != entries_.end() && entry->verdict == Verdict::Waiting) {
        entry->verdict = verdict.consumed ? Verdict::Consumed : Verdict::Pass;
    }
}

const KeyEvent* KeyQueue::front(Clock::time_point now) {
    while (!entries_.empty()) {
        Entry& entry = entries_.front();
        if (entry.verdict == Verdict::Waiting) {
            if (now < entry.deadline) {
                return nullptr;
            }
            entry.verdict = Verdict::Pass;  // the screen reader is too slow: act as without one
        }
        if (entry.verdict == Verdict::Consumed) {
            const bool release_of_down_key =
                entry.event.action == KeyEvent::kRelease && down_.contains(entry.event.key);
            if (!release_of_down_key) {
                entries_.pop_front();
                continue;
            }
        }
        return &entry.event;
    }
    return nullptr;
}

void KeyQueue::pop() {
    if (entries_.empty()) {
        return;
    }
    const KeyEvent& event = entries_.front().event;
    if (event.action == KeyEvent::kRelease) {
        down_.erase(event.key);
    } else {
        down_.insert(event.key);
    }
    entries_.pop_front();
}

std::optional<KeyQueue::Clock::time_point> KeyQueue::deadline() const {
    if (entries_.empty() || entries_.front().verdict != Verdict::Waiting) {
        return std::nullopt;
    }
    return entries_.front().deadline;
}

}  // namespace installer
