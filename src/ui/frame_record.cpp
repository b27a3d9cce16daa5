/*
 * Looks up a list row among those drawn, or works out its place from the first drawn row and the
 * pitch.
 */
#include "ui/frame_record.hpp"

namespace installer {

Bounds ListRecord::place_of(std::size_t index) const {
    if (const Widget* row = drawn_row(index)) {
        return row->bounds;
    }
    if (drawn.empty()) {
        return {};  // nothing in view to measure the rows by
    }
    Bounds place = drawn.front().bounds;
    // Converting before subtracting lets rows above the view get a negative offset: with
    // first_drawn 10 and pitch 20, row 7 lies 60 higher.
    place.y += (static_cast<float>(index) - static_cast<float>(first_drawn)) * pitch;
    return place;
}

const Widget* ListRecord::drawn_row(std::size_t index) const {
    if (index < first_drawn || index - first_drawn >= drawn.size()) {
        return nullptr;
    }
    return &drawn[index - first_drawn];
}

}  // namespace installer
