/*
 * Builds a tree of accessible objects from one frame, and works out the events that lead from one
 * such tree to the next. The constructor stores the fixed nodes through TreeBuilder: the
 * application at index 0, the window at 1, then widgets, list and notice below the window. The
 * list's rows are not stored; row and row_element make them on request from the drawn widgets or
 * the row copy, and find and child lead to them by path or position. changes matches the nodes of
 * two trees by path, so a path must name the same object in both.
 */
#include "app/a11y/tree.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "app/a11y/text_units.hpp"
#include "state/text.hpp"

namespace installer::a11y {

namespace {

constexpr std::string_view kEventObject = "org.a11y.atspi.Event.Object";
constexpr std::string_view kEventFocus = "org.a11y.atspi.Event.Focus";
constexpr std::string_view kEventWindow = "org.a11y.atspi.Event.Window";

// Showing is not among these, as it depends on where the object lies; it is added where the bounds
// overlap the visible area.
constexpr States kShown = bit(State::Enabled) | bit(State::Sensitive) | bit(State::Visible);

// Edges that merely touch do not count: for a window from 0 to 800, a widget at x 800 fails 800 <
// 800 and is not showing.
bool overlaps(const Bounds& a, const Bounds& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// The letter of a kind in object paths. Rows of the list are "r<index>"; other rows are groups.
char letter(Widget::Kind kind) {
    switch (kind) {
        case Widget::Kind::Heading:
            return 'h';
        case Widget::Kind::Label:
            return 'l';
        case Widget::Kind::ProgressBar:
            return 'p';
        case Widget::Kind::Button:
            return 'b';
        case Widget::Kind::Row:
            return 'g';
        case Widget::Kind::Separator:
        case Widget::Kind::Spinner:
        case Widget::Kind::Notice:
            break;
    }
    // Zero marks a kind that gets no node. Callers skip it, and it uses up no number in the paths
    // of its siblings.
    return 0;
}

std::string list_row_path(std::size_t index) {
    return std::string(kObjectPrefix) + "/r" + std::to_string(index);
}

// "<prefix>/r12" gives "12".
std::string_view list_row_digits(std::string_view path) {
    // The 2 covers "/r". A path no longer than this gives an empty view, which parse_index
    // refuses; substr itself would throw on a shorter path.
    const std::size_t skip = kObjectPrefix.size() + 2;
    return path.size() > skip ? path.substr(skip) : std::string_view{};
}

// The node of one widget, but for its path, parent and index: what it is and where.
Node describe(const Widget& widget, const Bounds& visible) {
    Node node;
    node.name = lossy_utf8(widget.text);
    node.bounds = widget.bounds;
    node.characters = widget.characters;
    node.states = kShown;
    if (overlaps(widget.bounds, visible)) {
        node.states |= bit(State::Showing);
    }
    switch (widget.kind) {
        case Widget::Kind::Heading:
            node.role = Role::Heading;
            node.has_text = true;
            node.heading_level = 1;
            break;
        case Widget::Kind::Label:
            node.role = Role::Label;
            node.has_text = true;
            if (widget.coloured) {
                node.colour = widget.colour;
            }
            break;
        case Widget::Kind::ProgressBar:
            node.role = Role::ProgressBar;
            node.has_value = true;
            // A fraction of 0.25 is reported as the value 25.
            node.value = static_cast<double>(widget.fraction) * 100.0;
            node.states |= bit(State::Horizontal);
            break;
        case Widget::Kind::Button:
            node.role = Role::PushButton;
            node.has_action = true;
            node.states |= bit(State::Focusable);
            if (widget.focused) {
                node.states |= bit(State::Focused);
            }
            break;
        case Widget::Kind::Row:
            node.role = Role::ListItem;
            node.states |= bit(State::Focusable) | bit(State::Selectable);
            // A row is named after its elements, joined by spaces: the texts "Disk" and "20 GB"
            // make "Disk 20 GB". Empty texts add no space, and notices are left out. The elements
            // are read from the widget, so this works before they have nodes.
            node.name.clear();
            for (const Widget& element : widget.children) {
                if (!element.text.empty() && element.kind != Widget::Kind::Notice) {
                    node.name += (node.name.empty() ? "" : " ") + lossy_utf8(element.text);
                }
            }
            break;
        case Widget::Kind::Separator:
        case Widget::Kind::Spinner:
        case Widget::Kind::Notice:
            break;
    }
    return node;
}

// The element of `row` that `name` ("l1": the second label) names, and its index in the row.
std::optional<std::pair<std::size_t, const Widget*>> element_named(const Widget& row,
                                                                   std::string_view name) {
    // Counts as element_names does, one number series per letter; the two must stay in step, or a
    // path handed out by one would lead to another element here. For a label, a separator and a
    // label, "l1" finds the child at index 2.
    std::map<char, int> ordinals;
    for (std::size_t i = 0; i < row.children.size(); ++i) {
        const char kind = letter(row.children[i].kind);
        if (kind == 0) {
            continue;
        }
        const std::string own = kind + std::to_string(ordinals[kind]++);
        if (own == name) {
            return std::pair{i, &row.children[i]};
        }
    }
    return std::nullopt;
}

// The names of a row's elements, in order, for their paths.
std::vector<std::pair<std::string, const Widget*>> element_names(const Widget& row) {
    std::vector<std::pair<std::string, const Widget*>> names;
    std::map<char, int> ordinals;
    for (const Widget& element : row.children) {
        const char kind = letter(element.kind);
        if (kind != 0) {
            // The number goes up after use, so the first element of a kind gets 0. The pointers
            // lead into `row`, which has to outlive the result.
            names.emplace_back(kind + std::to_string(ordinals[kind]++), &element);
        }
    }
    return names;
}

// A row index as written in a path: digits only, no leading zero, below `count`.
std::optional<std::size_t> parse_index(std::string_view digits, std::size_t count) {
    // Refusing "07" leaves each row a single path, so that paths can be compared as strings.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    std::size_t index = 0;
    // from_chars stops at the first character that is not a digit, so `end` must be the end of the
    // text: "12x" is refused. A number too large for size_t comes back as an error.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (error != std::errc{} || end != digits.data() + digits.size() || index >= count) {
        return std::nullopt;
    }
    return index;
}

Event event(const Node& node, std::string_view interface, std::string_view member,
            std::string detail = {}, std::int32_t detail1 = 0, std::int32_t detail2 = 0) {
    Event e;
    e.path = node.path;
    e.interface = interface;
    e.member = member;
    e.detail = std::move(detail);
    e.detail1 = detail1;
    e.detail2 = detail2;
    return e;
}

Event with_text(Event e, std::string text) {
    // Sets the kind of data together with the text, since `data` says what the event carries.
    e.data = Event::Data::Text;
    e.text = std::move(text);
    return e;
}

Event children_changed(const Node& parent, const char* what, const Node& child) {
    // `detail1` is the child's index, and with Object data `text` holds the child's path and not
    // words to read out.
    Event e = event(parent, kEventObject, "ChildrenChanged", what, child.index_in_parent);
    e.data = Event::Data::Object;
    e.text = child.path;
    return e;
}

// Without a `before`, each state counts as having been off, so a new object reports just the
// states that are on. `with_focus` is false for drawn rows and their elements, as changes reports
// the focus of rows by itself and would otherwise do so twice.
void state_changes(const Node* before, const Node& after, std::vector<Event>& out,
                   bool with_focus = true) {
    const auto changed = [&](State state) {
        return (before != nullptr ? before->has(state) : false) != after.has(state);
    };
    if (changed(State::Busy)) {
        out.push_back(event(after, kEventObject, "StateChanged", "busy", after.has(State::Busy)));
    }
    if (changed(State::Active)) {
        const bool active = after.has(State::Active);
        out.push_back(event(after, kEventObject, "StateChanged", "active", active));
        // Becoming active or inactive is told twice, as a state of the object and as a window
        // event that carries the name.
        out.push_back(
            with_text(event(after, kEventWindow, active ? "Activate" : "Deactivate"), after.name));
    }
    if (with_focus && changed(State::Focused)) {
        const bool focused = after.has(State::Focused);
        out.push_back(event(after, kEventObject, "StateChanged", "focused", focused));
        if (focused) {
            out.push_back(event(after, kEventFocus, "Focus"));
        }
    }
}

}  // namespace

// Fills a Tree during its construction. A node's index in fixed_ is also the index of its list of
// children in children_ and the value stored in by_path_, so the three grow together and only
// through add.
class TreeBuilder {
public:
    explicit TreeBuilder(Tree& tree) : tree_(tree) {}

    int add(Node node, int parent) {
        // A negative parent makes a root. The order below matters: `siblings` refers into
        // children_, which may move when it grows at the end, and the path goes into by_path_
        // before the node is moved from.
        const int index = static_cast<int>(tree_.fixed_.size());
        if (parent >= 0) {
            auto& siblings = tree_.children_[static_cast<std::size_t>(parent)];
            node.parent = tree_.fixed_[static_cast<std::size_t>(parent)].path;
            node.index_in_parent = static_cast<int>(siblings.size());
            siblings.push_back(index);
        }
        tree_.by_path_.emplace(node.path, index);
        tree_.fixed_.push_back(std::move(node));
        tree_.children_.emplace_back();
        return index;
    }

    // The widgets of one level below `parent`, whose paths start with `prefix`. `list_at`: the
    // list stands before the widget of this index (top level only).
    void add_widgets(const std::vector<Widget>& widgets, int parent, const std::string& prefix,
                     std::optional<std::size_t> list_at = std::nullopt) {
        // Each level counts by letter on its own. A heading, two labels and a button at the top
        // become h0, l0, l1 and b0; the first label inside a group g0 becomes g0_l0.
        std::map<char, int> ordinals;
        for (std::size_t i = 0; i < widgets.size(); ++i) {
            // Tested before the widget's kind, so the list is added even when the widget it stands
            // before gets no node.
            if (list_at && *list_at == i) {
                add_list();
            }
            const Widget& widget = widgets[i];
            const char kind = letter(widget.kind);
            if (kind == 0) {
                if (widget.kind == Widget::Kind::Spinner) {
                    // A spinner gets no node of its own; it shows as the busy state of the window,
                    // which is at index 1.
                    tree_.fixed_[1].states |= bit(State::Busy);
                }
                continue;
            }
            Node node = describe(widget, tree_.visible_);
            node.path = prefix + kind + std::to_string(ordinals[kind]++);
            // Copied because the node is moved away before the path is needed for the children.
            const std::string path = node.path;
            const int added = add(std::move(node), parent);
            if (widget.kind == Widget::Kind::Row) {
                add_widgets(widget.children, added, path + "_");
            }
        }
        // A position at or past the last widget puts the list at the end.
        if (list_at && *list_at >= widgets.size()) {
            add_list();
        }
    }

    // The rows sit in a list of their own, as a toolkit's long list does; screen readers ask for
    // its rows one by one, so a list of any length costs them nothing until they read it.
    void add_list() {
        // Called only with a list in the frame, as only then is there a position for it. An empty
        // list adds no node, list_ stays negative, and the lookups below take that to mean there
        // is no list.
        const ListRecord& list = *tree_.frame_.list;
        if (list.count == 0) {
            return;
        }
        Node pane;
        pane.path = std::string(kObjectPrefix) + "/list";
        pane.role = Role::List;
        pane.states = kShown;
        if (!list.drawn.empty()) {
            const Bounds first = list.place_of(0);
            // The bounds span all rows and not just the drawn ones: 100 rows with a pitch of 40
            // make a height of 4000. The product is worked out in double and capped before it is
            // narrowed to float.
            const double height =
                static_cast<double>(list.pitch) * static_cast<double>(tree_.list_count_);
            pane.bounds = {first.x, first.y, first.width,
                           static_cast<float>(std::min(height, 1e9))};
        }
        if (overlaps(pane.bounds, tree_.visible_)) {
            pane.states |= bit(State::Showing);
        }
        tree_.list_ = add(std::move(pane), 1);
    }

private:
    Tree& tree_;
};

std::string_view role_name(Role role) {
    switch (role) {
        case Role::Frame:
            return "frame";
        case Role::Label:
            return "label";
        case Role::List:
            return "list";
        case Role::ListItem:
            return "list item";
        case Role::Panel:
            return "panel";
        case Role::ScrollPane:
            return "scroll pane";
        case Role::ProgressBar:
            return "progress bar";
        case Role::PushButton:
            return "push button";
        case Role::Application:
            return "application";
        case Role::Heading:
            return "heading";
        case Role::Notification:
            return "notification";
    }
    return "unknown";
}

std::string Tree::notice_path() {
    return std::string(kObjectPrefix) + "/notice";
}

Tree::Tree(std::string_view name, FrameRecord frame, std::shared_ptr<const RowCopy> rows,
           std::string notice)
    : frame_(std::move(frame)), rows_(std::move(rows)) {
    // Has to be set before any widget is added, since describe and add_list test against it to
    // decide what is showing.
    visible_ = {0.0F, 0.0F, frame_.window.width, frame_.window.height};
    if (frame_.list && rows_) {
        const std::size_t copied =
            rows_->read([](const std::vector<CopiedRow>& copy) { return copy.size(); });
        // Rows are offered only as far as both the frame and the copy go: 500 in the frame with
        // 480 copied gives 480. Without a copy there is nothing to count.
        list_count_ = std::min(frame_.list->count, copied);
    }
    TreeBuilder builder(*this);

    // The application must be added first and the window second: later code relies on their
    // indices 0 and 1, as the parents given to add and as the target of a spinner's busy state.
    Node application;
    application.path = kRootPath;
    application.role = Role::Application;
    application.name = lossy_utf8(name);
    builder.add(std::move(application), -1);

    Node window;
    window.path = std::string(kObjectPrefix) + "/frame";
    window.role = Role::Frame;
    window.name = lossy_utf8(name);
    window.bounds = visible_;
    window.states = kShown | bit(State::Showing) | bit(State::Resizable);
    if (frame_.window_active) {
        window.states |= bit(State::Active);
    }
    builder.add(std::move(window), 0);

    std::optional<std::size_t> list_at;
    if (frame_.list) {
        list_at = frame_.list->position;
    }
    builder.add_widgets(frame_.widgets, 1, std::string(kObjectPrefix) + "/", list_at);
    if (!notice.empty()) {
        // Not shown: it is heard, not seen, so flat review and hit-testing pass it by.
        Node heard;
        heard.path = notice_path();
        heard.role = Role::Notification;
        heard.name = std::move(notice);
        heard.states = bit(State::Enabled) | bit(State::Sensitive);
        heard.bounds = visible_;
        builder.add(std::move(heard), 1);
    }
}

std::optional<Node> Tree::list() const {
    if (list_ < 0) {
        return std::nullopt;
    }
    return fixed_[static_cast<std::size_t>(list_)];
}

std::optional<Widget> Tree::row_widget_at(std::size_t index) const {
    if (!frame_.list || index >= list_count_) {
        return std::nullopt;
    }
    // A drawn row is taken from the frame as it was shown; one out of view is rebuilt from the
    // copied data, at the place it would have. Both come back as a Widget of their own, so callers
    // need not tell them apart.
    if (const Widget* drawn = frame_.list->drawn_row(index)) {
        return *drawn;
    }
    if (!rows_) {
        return std::nullopt;
    }
    const Bounds place = frame_.list->place_of(index);
    return rows_->read([&](const std::vector<CopiedRow>& rows) -> std::optional<Widget> {
        // Checked again inside read, against the very vector that is indexed.
        if (index >= rows.size()) {
            return std::nullopt;
        }
        return row_widget(rows[index], place);
    });
}

Node Tree::row_node(std::size_t index, const Widget& row) const {
    Node node = describe(row, visible_);
    node.path = list_row_path(index);
    // Needs a list node, as list_ is used as an index without a test.
    node.parent = fixed_[static_cast<std::size_t>(list_)].path;
    // The index is capped to fit an int, while `position` keeps the full number and counts from 1:
    // row 0 is item 1 of `set_size`.
    node.index_in_parent = static_cast<int>(std::min<std::size_t>(index, INT32_MAX));
    node.position = index + 1;
    node.set_size = list_count_;
    // The list, not the widget, knows which row has the focus, so this also holds for a focused
    // row out of view.
    if (frame_.list->focused == index) {
        node.states |= bit(State::Focused);
    }
    return node;
}

std::optional<Node> Tree::row(std::size_t index) const {
    const auto widget = row_widget_at(index);
    if (!widget) {
        return std::nullopt;
    }
    return row_node(index, *widget);
}

std::optional<Node> Tree::row_element(std::size_t index, std::string_view element) const {
    const auto widget = row_widget_at(index);
    if (!widget) {
        return std::nullopt;
    }
    // `found` points into the local `widget`, which therefore has to live until the node is
    // described.
    const auto found = element_named(*widget, element);
    if (!found) {
        return std::nullopt;
    }
    const Node row = row_node(index, *widget);
    Node node = describe(*found->second, visible_);
    node.path = row.path + "_" + std::string(element);
    node.parent = row.path;
    node.index_in_parent = static_cast<int>(found->first);
    // Out of view, an element is where its row is, and shows when the row does.
    if (frame_.list->drawn_row(index) == nullptr) {
        node.states = (node.states & ~bit(State::Showing)) | (row.states & bit(State::Showing));
    }
    return node;
}

std::optional<Node> Tree::find(std::string_view path) const {
    // Fixed nodes come first. Their letters never include "r", so a path with "/r" after the
    // prefix can only be a list row or one of its elements.
    if (const auto fixed = by_path_.find(std::string(path)); fixed != by_path_.end()) {
        return fixed_[static_cast<std::size_t>(fixed->second)];
    }
    const std::string prefix = std::string(kObjectPrefix) + "/r";
    if (!path.starts_with(prefix)) {
        return std::nullopt;
    }
    path.remove_prefix(prefix.size());
    const std::size_t underscore = path.find('_');
    // "r12_l1" splits at the first underscore into row 12 and element "l1". Without an underscore,
    // substr takes the whole rest as the number.
    const auto index = parse_index(path.substr(0, underscore), list_count());
    if (!index) {
        return std::nullopt;
    }
    if (underscore == std::string_view::npos) {
        return row(*index);
    }
    return row_element(*index, path.substr(underscore + 1));
}

int Tree::child_count(const Node& node) const {
    if (const auto fixed = by_path_.find(node.path); fixed != by_path_.end()) {
        // The list has no stored children, so its number of rows is added separately; for other
        // fixed nodes that part is 0. The sum is capped to fit an int.
        const std::size_t own = children_[static_cast<std::size_t>(fixed->second)].size();
        const std::size_t rows = fixed->second == list_ ? list_count() : 0;
        return static_cast<int>(std::min<std::size_t>(own + rows, INT32_MAX));
    }
    if (list_ >= 0 && node.parent == fixed_[static_cast<std::size_t>(list_)].path) {  // a row
        const auto index = parse_index(list_row_digits(node.path), list_count());
        const auto widget = index ? row_widget_at(*index) : std::nullopt;
        // Counts only elements that get a node, the same ones child hands out. A row that can no
        // longer be read has no children, and neither has an element of a row.
        return widget ? static_cast<int>(element_names(*widget).size()) : 0;
    }
    return 0;
}

std::optional<Node> Tree::child(const Node& node, int index) const {
    if (index < 0) {
        return std::nullopt;
    }
    const auto at = static_cast<std::size_t>(index);
    // Follows the same three cases as child_count, so that the indices below its result are the
    // ones answered here: the list makes a row, another fixed node looks up its stored child, and
    // a row picks an element by name.
    if (const auto fixed = by_path_.find(node.path); fixed != by_path_.end()) {
        if (fixed->second == list_) {
            return at < list_count() ? row(at) : std::nullopt;
        }
        const auto& own = children_[static_cast<std::size_t>(fixed->second)];
        if (at >= own.size()) {
            return std::nullopt;
        }
        return fixed_[static_cast<std::size_t>(own[at])];
    }
    if (list_ >= 0 && node.parent == fixed_[static_cast<std::size_t>(list_)].path) {
        const auto row_index = parse_index(list_row_digits(node.path), list_count());
        const auto widget = row_index ? row_widget_at(*row_index) : std::nullopt;
        if (!widget) {
            return std::nullopt;
        }
        // The position counts elements with a node only, so it is turned into a name first and
        // row_element finds the element from that.
        const auto names = element_names(*widget);
        if (at >= names.size()) {
            return std::nullopt;
        }
        return row_element(*row_index, names[at].first);
    }
    return std::nullopt;
}

// The children worth testing for a hit at height y. The list answers with at most one row,
// whatever its length; other nodes give all their children but the notice, whose bounds cover the
// whole window and would match anywhere.
std::vector<Node> Tree::children_near(const Node& node, float y) const {
    std::vector<Node> near;
    const bool list = list_ >= 0 && node.path == fixed_[static_cast<std::size_t>(list_)].path;
    const int count = list ? 0 : child_count(node);
    for (int i = 0; i < count; ++i) {
        if (auto child_node = child(node, i);
            child_node && child_node->role != Role::Notification) {
            near.push_back(std::move(*child_node));
        }
    }
    if (list && !frame_.list->drawn.empty() && frame_.list->pitch > 0.0F) {
        // With the first row at 100 and a pitch of 40, a y of 190 gives 2.25 and so row 2. floor
        // matters above the list: at 90, -0.25 becomes -1 and is refused, while a plain cast would
        // give row 0. The range is checked in double, before the cast.
        const double offset =
            std::floor((static_cast<double>(y) - static_cast<double>(frame_.list->place_of(0).y)) /
                       static_cast<double>(frame_.list->pitch));
        if (offset >= 0.0 && offset < static_cast<double>(frame_.list->count)) {
            if (auto found = row(static_cast<std::size_t>(offset))) {
                near.push_back(std::move(*found));
            }
        }
    }
    return near;
}

// Each drawn row is followed by its elements, so that changes can compare both by path. The
// position in `drawn` plus first_drawn gives the row's index in the whole list.
std::vector<Node> Tree::drawn_rows() const {
    std::vector<Node> nodes;
    if (!frame_.list) {
        return nodes;
    }
    for (std::size_t i = 0; i < frame_.list->drawn.size(); ++i) {
        const std::size_t index = frame_.list->first_drawn + i;
        const Widget& widget = frame_.list->drawn[i];
        nodes.push_back(row_node(index, widget));
        for (const auto& [name, element] : element_names(widget)) {
            if (auto node = row_element(index, name)) {
                nodes.push_back(std::move(*node));
            }
        }
    }
    return nodes;
}

namespace {

// Names, texts, values and states of one object that is in both trees.
void compare(const Node& old, const Node& node, std::vector<Event>& out, bool with_focus = true) {
    if (old.name != node.name) {
        out.push_back(
            with_text(event(node, kEventObject, "PropertyChange", "accessible-name"), node.name));
        // A changed text is told as a full replacement: from "Disk" to "Disks" deletes 0 to 4 with
        // the old text, then inserts 0 to 5 with the new one. Lengths are in characters.
        if (node.has_text) {
            out.push_back(with_text(
                event(node, kEventObject, "TextChanged", "delete", 0, character_count(old.name)),
                old.name));
            out.push_back(with_text(
                event(node, kEventObject, "TextChanged", "insert", 0, character_count(node.name)),
                node.name));
        }
    }
    if (node.has_value && old.value != node.value) {
        Event e = event(node, kEventObject, "PropertyChange", "accessible-value");
        e.data = Event::Data::Number;
        e.number = node.value;
        out.push_back(std::move(e));
    }
    state_changes(&old, node, out, with_focus);
}

std::optional<std::size_t> focused_row(const Tree& tree) {
    return tree.frame().list ? tree.frame().list->focused : std::nullopt;
}

// The map borrows the nodes, so the vector must stay alive and unchanged while it is used. This is
// why changes keeps the drawn rows in variables of their own.
std::map<std::string, const Node*> by_path(const std::vector<Node>& nodes) {
    std::map<std::string, const Node*> map;
    for (const Node& node : nodes) {
        map.emplace(node.path, &node);
    }
    return map;
}

}  // namespace

// Events come in this order: the row that loses the focus, removed children, added and changed
// fixed nodes, drawn rows and their elements, scrolling, and last the row that gains the focus.
// Events name nodes of the new tree, except that a removed child is described by its old path and
// index.
std::vector<Event> changes(const Tree& before, const Tree& after) {
    std::vector<Event> out;
    // The focus within the list is told apart from the rows' other changes, as the focused row
    // need not be in view: first the row that loses it, at the end the row that gains it.
    const auto old_focus = focused_row(before);
    const auto new_focus = focused_row(after);
    if (old_focus != new_focus && old_focus) {
        // A row that is gone from the new tree gets no event, as there is no object left to send
        // it for.
        if (const auto row = after.find(list_row_path(*old_focus))) {
            out.push_back(event(*row, kEventObject, "StateChanged", "focused", 0));
        }
    }
    const auto old_fixed = by_path(before.fixed());
    const auto new_fixed = by_path(after.fixed());
    // Children that went, from the last, so that each index names the child as it stood.
    for (auto it = before.fixed().rbegin(); it != before.fixed().rend(); ++it) {
        const Node& old = *it;
        if (old.is_application()) {
            continue;
        }
        const auto now = new_fixed.find(old.path);
        const auto parent = new_fixed.find(old.parent);
        // A child counts as removed if its path is gone or now has another parent or role. If its
        // parent is gone too, nothing is sent for the child itself.
        if (parent != new_fixed.end() &&
            (now == new_fixed.end() || now->second->parent != old.parent ||
             now->second->role != old.role)) {
            out.push_back(children_changed(*parent->second, "remove", old));
        }
    }
    for (const Node& node : after.fixed()) {
        const auto old = old_fixed.find(node.path);
        // The same test as for removal, so an object whose role changed under the same path is
        // removed above and added again here.
        if (old == old_fixed.end() || old->second->role != node.role ||
            old->second->parent != node.parent) {
            // A child of a new parent comes with it.
            const auto parent = new_fixed.find(node.parent);
            if (!node.is_application() && parent != new_fixed.end() &&
                old_fixed.contains(node.parent)) {
                out.push_back(children_changed(*parent->second, "add", node));
            }
            // A new object has nothing to compare with, but states such as focused still have to
            // be told.
            state_changes(nullptr, node, out);
            continue;
        }
        compare(*old->second, node, out);
    }
    // Rows that both frames showed; rows that come into view or leave it are neither added nor
    // removed: they were in the list all along, and only their showing state changes.
    const std::vector<Node> old_rows = before.drawn_rows();
    const std::vector<Node> new_rows = after.drawn_rows();
    const auto old_row = by_path(old_rows);
    const auto new_row = by_path(new_rows);
    const auto list = after.list();
    for (const Node& node : new_rows) {
        if (const auto old = old_row.find(node.path); old != old_row.end()) {
            if (old->second->role == node.role) {
                compare(*old->second, node, out, /*with_focus=*/false);
            }
        } else if (list && node.parent == list->path) {
            out.push_back(event(node, kEventObject, "StateChanged", "showing", 1));
        }
    }
    bool scrolled = false;
    for (const Node& old : old_rows) {
        if (!list || old.parent != list->path || new_row.contains(old.path)) {
            continue;
        }
        scrolled = true;
        // Looked up in the whole new tree and not among the drawn rows: a row scrolled away is
        // still in the list and can be found, while one that no longer exists is passed over.
        if (const auto now = after.find(old.path)) {
            out.push_back(event(*now, kEventObject, "StateChanged", "showing", 0));
        }
    }
    // Sent once, however many rows left the view. `scrolled` can be true only if there is a list,
    // so `list` may be dereferenced.
    if (scrolled) {
        out.push_back(event(*list, kEventObject, "VisibleDataChanged"));
    }
    if (old_focus != new_focus && new_focus) {
        // The row may be out of view, so it is found by path and not among new_rows.
        if (const auto row = after.find(list_row_path(*new_focus))) {
            out.push_back(event(*row, kEventObject, "StateChanged", "focused", 1));
            out.push_back(event(*row, kEventFocus, "Focus"));
        }
    }
    return out;
}

}  // namespace installer::a11y
