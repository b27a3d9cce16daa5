#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/area.hpp"
#include "ui/frame_record.hpp"

// The accessibility tree as screen readers see it over AT-SPI 2, made from what one frame drew,
// and the events that lead a screen reader from one such tree to the next. Nothing here talks
// to a bus.
namespace installer::a11y {

// AT-SPI role numbers (AtspiRole).
enum class Role : std::uint32_t {
    Frame = 23,
    Label = 29,
    Panel = 39,
    ProgressBar = 42,
    PushButton = 43,
    Application = 75,
    Heading = 83,
};
std::string_view role_name(Role role);

// AT-SPI state numbers (AtspiStateType); a node keeps them as bits.
enum class State : unsigned {
    Active = 1,
    Busy = 3,
    Enabled = 8,
    Focusable = 11,
    Focused = 12,
    Horizontal = 14,
    Resizable = 21,
    Sensitive = 24,
    Showing = 25,
    Visible = 30,
};
using States = std::uint64_t;
constexpr States bit(State state) {
    return States{1} << static_cast<unsigned>(state);
}

inline constexpr std::string_view kObjectPrefix = "/org/a11y/atspi/accessible";
inline constexpr std::string_view kRootPath = "/org/a11y/atspi/accessible/root";

struct Node {
    std::string path;  // object path; stays the same while the element keeps its place and kind
    Role role = Role::Label;
    std::string name;
    States states = 0;
    Bounds bounds;          // window coordinates
    bool has_text = false;  // labels and the heading: the Text interface gives `name`
    std::optional<Colour> colour;
    bool has_value = false;  // progress bars, in percent
    double value = 0.0;
    bool has_action = false;  // buttons: one action, "click"
    int heading_level = 0;
    int parent = -1;
    int index_in_parent = 0;
    std::vector<int> children;

    bool has(State state) const { return (states & bit(state)) != 0; }
};

struct Tree {
    std::vector<Node> nodes;  // [0] the application, [1] its frame, then the widgets
    Bounds window;            // the frame on the screen

    const Node* find(std::string_view path) const;
    int index_of(std::string_view path) const;  // -1 when there is none

    std::unordered_map<std::string, int> by_path;
};

// The application "`name`" with one frame of the same name holding what `frame` drew.
// Separators are left out; a spinner marks the frame busy. Each row becomes one panel named by
// its elements' texts in order ("hallo ✓ installiert"), holding those elements.
Tree build_tree(std::string_view name, const FrameRecord& frame);

// One AT-SPI event: a signal named `member` of `interface`, sent from the object at `path`,
// with the arguments (detail, detail1, detail2, variant data, {}) every AT-SPI event carries.
struct Event {
    std::string path;
    std::string interface;
    std::string member;
    std::string detail;
    std::int32_t detail1 = 0;
    std::int32_t detail2 = 0;
    enum class Data { Int, Text, Number, Object } data = Data::Int;
    std::string text;  // Text: the string; Object: the object's path
    double number = 0.0;
    bool operator==(const Event&) const = default;
};

// What a screen reader needs to hear to follow `before` to `after`: children removed and added,
// names, texts and values changed, focus and window activation.
std::vector<Event> changes(const Tree& before, const Tree& after);

}  // namespace installer::a11y
