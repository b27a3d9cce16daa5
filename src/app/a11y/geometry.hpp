#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ui/area.hpp"

// Where things are for AT-SPI's Component and Text interfaces: boxes in the coordinates a client
// asks for, points in them, characters in a label. Nothing here talks to a bus. Every number may
// come from any client, so none is trusted to keep a sum or a product in range: the arithmetic
// runs in 64 bits, and what goes back out is clamped to 32.
namespace installer::a11y {

// AtspiCoordType.
enum CoordType : std::uint32_t { kScreen = 0, kWindow = 1, kParent = 2 };

// A box in whole pixels, as the bus carries it.
struct Box {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Box&) const = default;
};

// A point a client asked about, in whichever coordinates it named.
struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// `bounds` (window coordinates) in `coords`: moved by the window's place on the screen, or
// made relative to `parent`'s bounds (none: the parent is the application, which has no
// place). Nothing for a coordinate type AT-SPI does not define.
std::optional<Box> box_in(const Bounds& bounds, const Bounds& window,
                          const std::optional<Bounds>& parent, std::uint32_t coords);

bool contains(const Box& box, Point point);

// A point given relative to an object's parent, as the same point relative to the window:
// `own_in_parent` and `own_in_window` are that object's box in both.
Point parent_to_window(Point point, const Box& own_in_parent, const Box& own_in_window);

// Characters share a label's width evenly: the bridge does not know the font's advances.
// The box of characters [start, end) of `count` in a label's box `whole`; a zero box unless
// 0 <= start <= end <= count.
Box character_box(const Box& whole, std::int32_t count, std::int32_t start, std::int32_t end);

// The character of `count` under `point` in a label's box `whole`; -1 when there is none.
std::int32_t offset_at_point(const Box& whole, std::int32_t count, Point point);

// The same where the view told each character's left and right edge as drawn (`edges`, window x,
// in the text's order; `left` is the label's left edge in window x, where `whole` starts). In a
// right-to-left text the first character is at the right.
Box character_box(const Box& whole, const std::vector<std::pair<float, float>>& edges, float left,
                  std::int32_t start, std::int32_t end);
std::int32_t offset_at_point(const Box& whole, const std::vector<std::pair<float, float>>& edges,
                             float left, Point point);

// The deepest object under `point`, going down from `root` into the first child whose box holds
// it; `none` when no child of `root` does. `children(handle)` gives a range of handles,
// `box_of(handle)` a Box.
template <class Handle, class Children, class BoxOf>
Handle deepest_at(Handle root, Point point, Children&& children, BoxOf&& box_of, Handle none) {
    Handle found = none;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const auto& child : children(root)) {
            if (contains(box_of(child), point)) {
                found = root = child;
                deeper = true;
                break;
            }
        }
    }
    return found;
}

}  // namespace installer::a11y
