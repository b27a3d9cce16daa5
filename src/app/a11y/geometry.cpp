/*
 * Turns object bounds, points and character ranges into the 32-bit boxes and offsets a client is
 * given, and back again. box_in picks the coordinate system and rounds; its box then serves as the
 * `whole` that character_box slices and offset_at_point searches. Both of those come in two forms,
 * one dividing the width evenly and one using measured edges. The functions share no state, so
 * they can be called in any order.
 */
#include "app/a11y/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace installer::a11y {

namespace {

constexpr std::int64_t kLeast = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();

std::int32_t clamped(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp(v, kLeast, kMost));
}

// To the nearest pixel; what no pixel can hold (NaN, beyond 32 bits) is pinned first.
std::int32_t pixel(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    return static_cast<std::int32_t>(
        std::lround(std::clamp(v, static_cast<double>(kLeast), static_cast<double>(kMost))));
}

}  // namespace

std::optional<Box> box_in(const Bounds& bounds, const Bounds& window,
                          const std::optional<Bounds>& parent, std::uint32_t coords) {
    auto x = static_cast<double>(bounds.x);
    auto y = static_cast<double>(bounds.y);
    switch (coords) {
        case kScreen:
            x += static_cast<double>(window.x);
            y += static_cast<double>(window.y);
            break;
        case kWindow:
            break;
        case kParent:
            // Without a parent the window coordinates stay as they are.
            if (parent) {
                x -= static_cast<double>(parent->x);
                y -= static_cast<double>(parent->y);
            }
            break;
        default:
            return std::nullopt;
    }
    // Rounding waits until the shift is done: 10.3 + 5.3 gives 16, while rounding each first would
    // give 15.
    return Box{pixel(x), pixel(y), pixel(static_cast<double>(bounds.width)),
               pixel(static_cast<double>(bounds.height))};
}

// The right and bottom edges are outside, so boxes that touch never share a point and an empty box
// holds none.
bool contains(const Box& box, Point point) {
    return point.x >= box.x && point.y >= box.y &&
           point.x < std::int64_t{box.x} + std::int64_t{box.width} &&
           point.y < std::int64_t{box.y} + std::int64_t{box.height};
}

// The object's two boxes differ by the parent's offset: with x 5 in the parent and 45 in the
// window, point 7 becomes 47.
Point parent_to_window(Point point, const Box& own_in_parent, const Box& own_in_window) {
    // Both boxes are 32-bit and a client's point is too: no sum here leaves 64 bits.
    return {point.x + (std::int64_t{own_in_window.x} - own_in_parent.x),
            point.y + (std::int64_t{own_in_window.y} - own_in_parent.y)};
}

Box character_box(const Box& whole, std::int32_t count, std::int32_t start, std::int32_t end) {
    if (count <= 0 || start < 0 || start > end || end > count) {
        return {};
    }
    // Left edge of character i, rounded toward zero. Width 10 with 3 characters gives 0, 3, 6 and
    // 10; widths taken as differences (3, 3, 4) leave no gap.
    const auto at = [&](std::int32_t i) {
        return std::int64_t{whole.x} + std::int64_t{whole.width} * i / count;
    };
    return {clamped(at(start)), whole.y, clamped(at(end) - at(start)), whole.height};
}

std::int32_t offset_at_point(const Box& whole, std::int32_t count, Point point) {
    if (count <= 0 || whole.width <= 0 || !contains(whole, point)) {
        return -1;
    }
    // The character whose box (see character_box) holds the point: the last one that starts at
    // or before it. 0 <= point.x - whole.x < whole.width, so the quotient is below `count`.
    const std::int64_t into = point.x - whole.x;
    // With width 10 and 3 characters, 2 pixels in gives 8 / 10 = 0 and 3 pixels in gives 11 / 10 =
    // 1, matching the edges above.
    return static_cast<std::int32_t>(((into + 1) * count - 1) / whole.width);
}

Box character_box(const Box& whole, const std::vector<std::pair<float, float>>& edges, float left,
                  std::int32_t start, std::int32_t end) {
    const auto count = static_cast<std::int64_t>(edges.size());
    // No box at all: coordinates that AT-SPI does not define.
    if (count == 0 || start < 0 || start > end || end > count || whole == Box{}) {
        return {};
    }
    // Where the label's x is in the coordinates asked for, from where it is in the window.
    const double shift = static_cast<double>(whole.x) - static_cast<double>(left);
    // An empty range is a caret without width; at the end of the text no character starts, so the
    // last one's right edge is used.
    if (start == end) {
        const double at =
            static_cast<double>(start < count ? edges[static_cast<std::size_t>(start)].first
                                              : edges[static_cast<std::size_t>(end - 1)].second);
        return {clamped(std::llround(at + shift)), whole.y, 0, whole.height};
    }
    double from = static_cast<double>(edges[static_cast<std::size_t>(start)].first);
    double to = static_cast<double>(edges[static_cast<std::size_t>(start)].second);
    // Text order need not be drawing order, so the outermost edges are sought: (20, 30) then (10,
    // 20) spans 10 to 30.
    for (auto i = static_cast<std::size_t>(start); i < static_cast<std::size_t>(end); ++i) {
        from = std::min(from, static_cast<double>(edges[i].first));
        to = std::max(to, static_cast<double>(edges[i].second));
    }
    // The width comes from the rounded edges: 10.4 to 15.6 gives x 10 and width 6, so a neighbour
    // starting at 15.6 begins at 16.
    const std::int64_t x = std::llround(from + shift);
    return {clamped(x), whole.y, clamped(std::llround(to + shift) - x), whole.height};
}

std::int32_t offset_at_point(const Box& whole, const std::vector<std::pair<float, float>>& edges,
                             float left, Point point) {
    if (edges.empty() || !contains(whole, point)) {
        return -1;
    }
    // Undoes the shift of character_box, since the edges are in window x.
    const double x =
        static_cast<double>(point.x) - (static_cast<double>(whole.x) - static_cast<double>(left));
    for (std::size_t i = 0; i < edges.size(); ++i) {
        // Flooring both edges gives neighbours with a common edge the same boundary, so no pixel
        // falls between them or belongs to both.
        if (x >= std::floor(static_cast<double>(edges[i].first)) &&
            x < std::floor(static_cast<double>(edges[i].second))) {
            return static_cast<std::int32_t>(i);
        }
    }
    // Inside the label, but on no character.
    return -1;
}

}  // namespace installer::a11y
