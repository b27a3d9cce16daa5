#pragma once

#include <vector>

namespace installer {

// One size of the window's icon: straight RGBA, row by row from the top left.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

// The project's own icon at every size built into the program, smallest first: the window
// manager picks the one that fits its title bar, task switcher or dock. A size that cannot be
// decoded is left out, so the result may be empty; the window then keeps the desktop's icon.
std::vector<IconImage> window_icon_images();

}  // namespace installer
