#pragma once

#include <string>
#include <vector>

#include "ui/area.hpp"

namespace installer {

// What one frame showed, element by element, as the accessibility tree presents it.
struct Widget {
    enum class Kind { Heading, Label, Separator, Spinner, ProgressBar, Button, Row };

    Kind kind = Kind::Label;
    std::string text;       // the shown text: label, caption, or the bar's percent
    float fraction = 0.0F;  // progress bars: 0..1
    bool coloured = false;  // drawn in `colour` instead of the style's text colour
    Colour colour;
    bool focused = false;          // has the keyboard focus
    Bounds bounds;                 // window coordinates; a row spans its elements
    std::vector<Widget> children;  // rows: their elements, left to right

    bool operator==(const Widget&) const = default;
};

struct FrameRecord {
    std::vector<Widget> widgets;  // top to bottom
    Bounds window;                // the window's content area, in screen coordinates
    bool window_active = false;   // the window has the desktop's input focus
    bool operator==(const FrameRecord&) const = default;
};

}  // namespace installer
