#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/area.hpp"

namespace installer {

// What one frame showed, element by element, as the accessibility tree presents it.
struct Widget {
    // A notice is not drawn: screen readers hear its text once, as a notification.
    enum class Kind { Heading, Label, Separator, Spinner, ProgressBar, Button, Row, Notice };

    Kind kind = Kind::Label;
    std::string text;       // the shown text: label, caption, or the bar's percent
    float fraction = 0.0F;  // progress bars: 0..1
    bool coloured = false;  // drawn in `colour` instead of the style's text colour
    Colour colour;
    bool focused = false;  // has the keyboard focus
    Bounds bounds;         // window coordinates; a row spans its elements
    // Texts: each character's left and right edge (window x) as drawn, in the text's order;
    // empty when the area does not know them.
    std::vector<std::pair<float, float>> characters;
    std::vector<Widget> children;  // rows: their elements, left to right

    bool operator==(const Widget&) const = default;
};

// The frame's list of rows (Area::rows). Only the rows in view are recorded here; the others are
// read from the list's RowCopy and placed where scrolling would bring them, as the rows are
// equal in height.
struct ListRecord {
    std::size_t count = 0;        // rows in all
    std::size_t position = 0;     // how many of the frame's widgets stand above the list
    std::size_t first_drawn = 0;  // the index of drawn.front()
    std::vector<Widget> drawn;    // the rows in view, as drawn (kind Row)
    float pitch = 0.0F;           // from one row to the next
    // The row with the keyboard focus, in view or not.
    std::optional<std::size_t> focused;

    // Where the row at `index` is, or would be once scrolled into view.
    Bounds place_of(std::size_t index) const;
    // The recorded row at `index`, if it was in view.
    const Widget* drawn_row(std::size_t index) const;
    bool operator==(const ListRecord&) const = default;
};

struct FrameRecord {
    std::vector<Widget> widgets;  // top to bottom, the list's rows apart
    std::optional<ListRecord> list;
    // Notices of rows that changed in this frame (a program failed): to be heard once.
    std::vector<std::string> notices;
    Bounds window;               // the window's content area, in screen coordinates
    bool window_active = false;  // the window has the desktop's input focus
    bool operator==(const FrameRecord&) const = default;
};

}  // namespace installer
