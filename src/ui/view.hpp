#pragma once

#include <string>

#include "state/shared.hpp"
#include "ui/area.hpp"

namespace installer {

// Draws the whole window content afresh from `shared`, holding its lock for the whole frame.
// In phase Done a click on "Ordner öffnen" starts the opener with the programs folder.
void draw_frame(GuardedShared& shared, Area& area);

// One program: its name, and beside it what has become of it.
void draw_row(Area& area, const Item& item);

// What the progress bar of a download shows.
struct Progress {
    float fraction = 0.0F;  // clamped to 0..1
    std::string text;       // whole percent, truncated: 999 of 1000 bytes is "99%"
};
Progress progress_of(const status::Downloading& download);

}  // namespace installer
