#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/area.hpp"
#include "ui/frame_record.hpp"
#include "ui/row_copy.hpp"

// The accessibility tree as screen readers see it over AT-SPI 2, made from what one frame drew,
// and the events that lead a screen reader from one such tree to the next. Nothing here talks
// to a bus.
namespace installer::a11y {

// AT-SPI role numbers (AtspiRole).
enum class Role : std::uint32_t {
    Frame = 23,
    Label = 29,
    List = 31,
    ListItem = 32,
    Panel = 39,
    ScrollPane = 49,
    ProgressBar = 42,
    PushButton = 43,
    Application = 75,
    Heading = 83,
    Notification = 101,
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
    Selectable = 23,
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
    std::string path;    // object path; stays the same while the element keeps its place and kind
    std::string parent;  // the parent's path; empty for the application
    int index_in_parent = -1;
    Role role = Role::Label;
    std::string name;
    States states = 0;
    Bounds bounds;  // window coordinates
    // Texts: each character's left and right edge (window x) as drawn, when known.
    std::vector<std::pair<float, float>> characters;
    bool has_text = false;  // labels and the heading: the Text interface gives `name`
    std::optional<Colour> colour;
    bool has_value = false;  // progress bars, in percent
    double value = 0.0;
    bool has_action = false;  // buttons: one action, "click"
    int heading_level = 0;
    // Rows of the list: their place in it, counted from 1, and the number of rows.
    std::size_t position = 0;
    std::size_t set_size = 0;

    bool has(State state) const { return (states & bit(state)) != 0; }
    bool is_application() const { return parent.empty(); }
};

// The application "`name`" with one frame of the same name holding what `frame` drew.
// Separators are left out; a spinner marks the frame busy. The rows are the list items of one
// list, each named by its elements' texts in order ("hallo ✓ installiert") and holding those
// elements; the row with the keyboard focus is focused. They are made when asked for: those in
// view from the record, the others from `rows`.
class Tree {
public:
    // `notice`: the last thing screen readers were told as a notification, if any.
    Tree(std::string_view name, FrameRecord frame, std::shared_ptr<const RowCopy> rows,
         std::string notice = {});

    // The object at `path`, if there is one.
    std::optional<Node> find(std::string_view path) const;
    int child_count(const Node& node) const;
    std::optional<Node> child(const Node& node, int index) const;
    // The children of `node` that may hold the point at `y` (window coordinates): of a list,
    // only the row there.
    std::vector<Node> children_near(const Node& node, float y) const;
    // The object that holds the rows of the list, if there is a list.
    std::optional<Node> list() const;
    // The notification object, where screen readers read what they were last told.
    static std::string notice_path();
    // The frame on the screen.
    const Bounds& window() const { return frame_.window; }
    const FrameRecord& frame() const { return frame_; }

    // The objects that are not rows of the list, or in them: [0] the application, [1] its
    // frame, then the frame's other children and theirs, depth first.
    const std::vector<Node>& fixed() const { return fixed_; }
    // The rows in view, and what is in them.
    std::vector<Node> drawn_rows() const;

private:
    friend class TreeBuilder;
    std::optional<Node> row(std::size_t index) const;
    std::optional<Node> row_element(std::size_t index, std::string_view element) const;
    Node row_node(std::size_t index, const Widget& row) const;
    std::optional<Widget> row_widget_at(std::size_t index) const;
    // The rows of the list a screen reader can read: those copied so far.
    std::size_t list_count() const { return list_count_; }

    FrameRecord frame_;
    std::shared_ptr<const RowCopy> rows_;
    std::vector<Node> fixed_;
    std::vector<std::vector<int>> children_;  // of each fixed node, as indexes into `fixed_`
    std::unordered_map<std::string, int> by_path_;
    int list_ = -1;  // the list that holds the rows, in `fixed_`
    std::size_t list_count_ = 0;
    Bounds visible_;
};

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
// names, texts and values changed, focus and window activation, rows that scrolled into view or
// out of it. Rows are compared only where both frames showed them; the bridge tells of changes
// out of view as one change of the frame.
std::vector<Event> changes(const Tree& before, const Tree& after);

}  // namespace installer::a11y
