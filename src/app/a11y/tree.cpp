#include "app/a11y/tree.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "app/a11y/text_units.hpp"
#include "worker/os_error.hpp"

namespace installer::a11y {

namespace {

constexpr std::string_view kEventObject = "org.a11y.atspi.Event.Object";
constexpr std::string_view kEventFocus = "org.a11y.atspi.Event.Focus";
constexpr std::string_view kEventWindow = "org.a11y.atspi.Event.Window";

constexpr States kShown = bit(State::Enabled) | bit(State::Sensitive) | bit(State::Visible);

bool overlaps(const Bounds& a, const Bounds& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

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
            return 'r';
        case Widget::Kind::Separator:
        case Widget::Kind::Spinner:
            break;
    }
    return 0;
}

class Builder {
public:
    Builder(Tree& tree, const Bounds& visible) : tree_(tree), visible_(visible) {}

    int add(Node node, int parent) {
        const int index = static_cast<int>(tree_.nodes.size());
        node.parent = parent;
        if (parent >= 0) {
            Node& up = tree_.nodes[static_cast<std::size_t>(parent)];
            node.index_in_parent = static_cast<int>(up.children.size());
            up.children.push_back(index);
        }
        tree_.by_path.emplace(node.path, index);
        tree_.nodes.push_back(std::move(node));
        return index;
    }

    // The widgets of one level below `parent`, whose paths start with `prefix`.
    void add_widgets(const std::vector<Widget>& widgets, int parent, const std::string& prefix) {
        std::map<char, int> ordinals;
        for (const Widget& widget : widgets) {
            const char kind = letter(widget.kind);
            if (kind == 0) {
                if (widget.kind == Widget::Kind::Spinner) {
                    tree_.nodes[1].states |= bit(State::Busy);
                }
                continue;
            }
            Node node;
            node.path = prefix + kind + std::to_string(ordinals[kind]++);
            node.name = lossy_utf8(widget.text);
            node.bounds = widget.bounds;
            node.states = kShown;
            if (overlaps(widget.bounds, visible_)) {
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
                case Widget::Kind::Row: {
                    node.role = Role::Panel;
                    for (const Widget& element : widget.children) {
                        if (!element.text.empty()) {
                            node.name += (node.name.empty() ? "" : " ") + lossy_utf8(element.text);
                        }
                    }
                    const std::string path = node.path;
                    const int row = add(std::move(node), parent);
                    add_widgets(widget.children, row, path + "_");
                    continue;
                }
                case Widget::Kind::Separator:
                case Widget::Kind::Spinner:
                    break;
            }
            add(std::move(node), parent);
        }
    }

private:
    Tree& tree_;
    Bounds visible_;
};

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
    e.data = Event::Data::Text;
    e.text = std::move(text);
    return e;
}

Event children_changed(const Node& parent, const char* what, const Node& child) {
    Event e = event(parent, kEventObject, "ChildrenChanged", what, child.index_in_parent);
    e.data = Event::Data::Object;
    e.text = child.path;
    return e;
}

void state_changes(const Node* before, const Node& after, std::vector<Event>& out) {
    const auto changed = [&](State state) {
        return (before != nullptr ? before->has(state) : false) != after.has(state);
    };
    if (changed(State::Busy)) {
        out.push_back(event(after, kEventObject, "StateChanged", "busy", after.has(State::Busy)));
    }
    if (changed(State::Active)) {
        const bool active = after.has(State::Active);
        out.push_back(event(after, kEventObject, "StateChanged", "active", active));
        out.push_back(
            with_text(event(after, kEventWindow, active ? "Activate" : "Deactivate"), after.name));
    }
    if (changed(State::Focused)) {
        const bool focused = after.has(State::Focused);
        out.push_back(event(after, kEventObject, "StateChanged", "focused", focused));
        if (focused) {
            out.push_back(event(after, kEventFocus, "Focus"));
        }
    }
}

}  // namespace

std::string_view role_name(Role role) {
    switch (role) {
        case Role::Frame:
            return "frame";
        case Role::Label:
            return "label";
        case Role::Panel:
            return "panel";
        case Role::ProgressBar:
            return "progress bar";
        case Role::PushButton:
            return "push button";
        case Role::Application:
            return "application";
        case Role::Heading:
            return "heading";
    }
    return "unknown";
}

int Tree::index_of(std::string_view path) const {
    const auto found = by_path.find(std::string(path));
    return found == by_path.end() ? -1 : found->second;
}

const Node* Tree::find(std::string_view path) const {
    const int index = index_of(path);
    return index < 0 ? nullptr : &nodes[static_cast<std::size_t>(index)];
}

Tree build_tree(std::string_view name, const FrameRecord& frame) {
    Tree tree;
    tree.window = frame.window;
    const Bounds visible{0.0F, 0.0F, frame.window.width, frame.window.height};
    Builder builder(tree, visible);

    Node application;
    application.path = kRootPath;
    application.role = Role::Application;
    application.name = lossy_utf8(name);
    builder.add(std::move(application), -1);

    Node window;
    window.path = std::string(kObjectPrefix) + "/frame";
    window.role = Role::Frame;
    window.name = lossy_utf8(name);
    window.bounds = visible;
    window.states = kShown | bit(State::Showing) | bit(State::Resizable);
    if (frame.window_active) {
        window.states |= bit(State::Active);
    }
    builder.add(std::move(window), 0);

    builder.add_widgets(frame.widgets, 1, std::string(kObjectPrefix) + "/");
    return tree;
}

std::vector<Event> changes(const Tree& before, const Tree& after) {
    std::vector<Event> out;
    // Children that went, from the last, so that each index names the child as it stood.
    for (const Node& parent : before.nodes) {
        if (after.find(parent.path) == nullptr) {
            continue;  // went as a whole: its own removal says it
        }
        for (auto child = parent.children.rbegin(); child != parent.children.rend(); ++child) {
            const Node& old = before.nodes[static_cast<std::size_t>(*child)];
            const Node* now = after.find(old.path);
            if (now == nullptr ||
                after.nodes[static_cast<std::size_t>(now->parent)].path != parent.path) {
                out.push_back(children_changed(parent, "remove", old));
            }
        }
    }
    for (const Node& node : after.nodes) {
        const Node* old = before.find(node.path);
        if (old != nullptr && old->role != node.role) {
            old = nullptr;  // paths carry the kind, so this does not happen; be safe anyway
        }
        if (old == nullptr) {
            // A child of a new parent comes with it.
            if (node.parent >= 0 &&
                before.find(after.nodes[static_cast<std::size_t>(node.parent)].path) != nullptr) {
                out.push_back(children_changed(after.nodes[static_cast<std::size_t>(node.parent)],
                                               "add", node));
            }
            state_changes(nullptr, node, out);
            continue;
        }
        if (old->name != node.name) {
            out.push_back(with_text(event(node, kEventObject, "PropertyChange", "accessible-name"),
                                    node.name));
            if (node.has_text) {
                out.push_back(with_text(event(node, kEventObject, "TextChanged", "delete", 0,
                                              character_count(old->name)),
                                        old->name));
                out.push_back(with_text(event(node, kEventObject, "TextChanged", "insert", 0,
                                              character_count(node.name)),
                                        node.name));
            }
        }
        if (node.has_value && old->value != node.value) {
            Event e = event(node, kEventObject, "PropertyChange", "accessible-value");
            e.data = Event::Data::Number;
            e.number = node.value;
            out.push_back(std::move(e));
        }
        state_changes(old, node, out);
    }
    return out;
}

}  // namespace installer::a11y
