/*
 * Answers where a node is, how large it is and what lies under a point. `box_of` turns a node's
 * bounds into the coordinates that the client named, and the handlers for points, extents,
 * position and size build on it. Hit testing walks down the bridge's current tree from the node
 * that was called. Requests to move, resize, scroll or focus share one handler that replies false.
 */
#include <optional>
#include <vector>

#include "app/a11y/bus.hpp"

namespace installer::a11y {

// --- org.a11y.atspi.Component ---

Box box_of(const Bridge& bridge, const Node& node, std::uint32_t coords) {
    // Stays empty for the application and for a node directly below it, so an application never
    // serves as the origin for parent coordinates.
    std::optional<Bounds> parent;
    if (!node.is_application()) {
        if (const auto p = bridge.tree().find(node.parent); p && p->role != Role::Application) {
            parent = p->bounds;
        }
    }
    return box_in(node.bounds, bridge.tree().window(), parent, coords).value_or(Box{});
}

// Tests against the same box that `GetExtents` reports for these coordinates, so the two answers
// agree.
int method_contains(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    Point point;
    std::uint32_t coords = 0;
    if (const int r = read_point(call, point, coords); r < 0) {
        return r;
    }
    const bool inside = contains(box_of(*t.bridge, t.bridge->node(t), coords), point);
    return sd_bus_reply_method_return(call, "b", inside ? 1 : 0);
}

// Finds the node under a point in three steps: bring the point into coordinates that hold for the
// whole subtree, estimate its height in the window, then descend from this node.
int method_accessible_at_point(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    Point point;
    std::uint32_t coords = 0;
    if (const int r = read_point(call, point, coords); r < 0) {
        return r;
    }
    // In parent coordinates each level of the tree has its own origin, so one point could not be
    // compared with children and grandchildren alike. The object's own box in both systems gives
    // the shift, and from here on window coordinates are used.
    if (coords == kParent) {  // relative to this object's parent, like its own bounds
        const Node& own = t.bridge->node(t);
        point = parent_to_window(point, box_of(*t.bridge, own, kParent),
                                 box_of(*t.bridge, own, kWindow));
        coords = kWindow;
    }
    return guarded([&] {
        // The deepest child under the point. Of a long list, only the row there is looked at.
        const Tree& tree = t.bridge->tree();
        // `children_near` needs a height in the window. With the window's top at 200, a screen y
        // of 700 becomes 500. Subtracting as doubles keeps extreme client values from overflowing
        // an integer, and the clamp bounds the result before it is narrowed to float.
        const double window_y =
            coords == kScreen ? static_cast<double>(point.y) - static_cast<double>(tree.window().y)
                              : static_cast<double>(point.y);
        const auto near_y = static_cast<float>(std::clamp(window_y, -1e9, 1e9));
        const std::optional<Node> found = deepest_at<std::optional<Node>>(
            t.bridge->node(t), point,
            [&](const std::optional<Node>& at) {
                // The walk uses one type for a node and for "nothing found", so the children are
                // wrapped in optionals; moving them saves a copy of each node.
                std::vector<std::optional<Node>> children;
                for (Node& child : tree.children_near(*at, near_y)) {
                    children.emplace_back(std::move(child));
                }
                return children;
            },
            [&](const std::optional<Node>& at) { return box_of(*t.bridge, *at, coords); },
            std::nullopt);
        // An empty result is answered with the null object, not with an error.
        return reply_reference(call, *t.bridge, found);
    });
}

int method_extents(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(call, "u", &coords);
    if (r < 0) {
        return r;
    }
    // A coordinate type that AT-SPI does not define yields four zeros here, and the call still
    // succeeds.
    const Box b = box_of(*t.bridge, t.bridge->node(t), coords);
    return sd_bus_reply_method_return(call, "(iiii)", b.x, b.y, b.width, b.height);
}

int method_position(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(call, "u", &coords);
    if (r < 0) {
        return r;
    }
    const Box b = box_of(*t.bridge, t.bridge->node(t), coords);
    return sd_bus_reply_method_return(call, "ii", b.x, b.y);
}

int method_size(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    // This call names no coordinate type, so window coordinates are used; only the width and
    // height are sent.
    const Box b = box_of(*t.bridge, t.bridge->node(t), kWindow);
    return sd_bus_reply_method_return(call, "ii", b.width, b.height);
}

int method_layer(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    constexpr std::uint32_t kLayerWidget = 3;
    constexpr std::uint32_t kLayerWindow = 7;
    // Only the node with the frame role is reported in the window layer; every other role counts
    // as a widget.
    const bool frame = t.bridge->node(t).role == a11y::Role::Frame;
    return sd_bus_reply_method_return(call, "u", frame ? kLayerWindow : kLayerWidget);
}

int method_mdi_z_order(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "n", std::int16_t{0});
}

int method_alpha(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "d", 1.0);
}

// The window decides where things are and where focus goes; requests to change either fail.
int method_refuse(sd_bus_message* call, void*, sd_bus_error*) {
    // This is a normal reply of false, not a bus error. The arguments are left unread, so methods
    // with different signatures can share the handler.
    return sd_bus_reply_method_return(call, "b", 0);
}

// The input signatures must match what the handlers read: `read_point` takes x, y and the
// coordinate type, as in "iiu". The unprivileged flag lets ordinary bus clients call these
// methods.
const sd_bus_vtable kComponent[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Contains", "iiu", "b", method_contains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetAccessibleAtPoint", "iiu", "(so)", method_accessible_at_point,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetExtents", "u", "(iiii)", method_extents, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetPosition", "u", "ii", method_position, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSize", "", "ii", method_size, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetLayer", "", "u", method_layer, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetMDIZOrder", "", "n", method_mdi_z_order, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GrabFocus", "", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetAlpha", "", "d", method_alpha, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetExtents", "iiiiu", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetPosition", "iiu", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetSize", "ii", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ScrollTo", "u", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ScrollToPoint", "uii", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace installer::a11y
