#include "ui/frame_recorder.hpp"

#include <algorithm>
#include <utility>

namespace installer {

FrameRecorder::FrameRecorder(Area& drawing, std::vector<std::string> clicks)
    : drawing_(drawing), clicks_(std::move(clicks)) {}

Widget& FrameRecorder::add(Widget::Kind kind, std::string_view text) {
    std::vector<Widget>& into = row_ != nullptr ? *row_ : record_.widgets;
    Widget& widget = into.emplace_back();
    widget.kind = kind;
    widget.text = text;
    if (const auto placed = drawing_.last_placement()) {
        widget.bounds = placed->bounds;
        widget.focused = placed->focused;
    }
    return widget;
}

void FrameRecorder::heading(std::string_view text) {
    drawing_.heading(text);
    add(Widget::Kind::Heading, text);
}

void FrameRecorder::label(std::string_view text) {
    drawing_.label(text);
    add(Widget::Kind::Label, text);
}

void FrameRecorder::coloured_label(Colour colour, std::string_view text) {
    drawing_.coloured_label(colour, text);
    Widget& widget = add(Widget::Kind::Label, text);
    widget.coloured = true;
    widget.colour = colour;
}

void FrameRecorder::separator() {
    drawing_.separator();
    add(Widget::Kind::Separator, {});
}

void FrameRecorder::spinner() {
    drawing_.spinner();
    add(Widget::Kind::Spinner, {});
}

void FrameRecorder::progress_bar(float fraction, std::string_view text) {
    drawing_.progress_bar(fraction, text);
    add(Widget::Kind::ProgressBar, text).fraction = std::clamp(fraction, 0.0F, 1.0F);
}

bool FrameRecorder::button(std::string_view text) {
    bool clicked = drawing_.button(text);
    add(Widget::Kind::Button, text);
    drawn_buttons_.emplace_back(text);
    const auto request = std::find(clicks_.begin(), clicks_.end(), text);
    if (request != clicks_.end()) {
        clicks_.erase(request);
        if (clicked) {
            waiting_.emplace_back(text);  // the pointer's click takes this frame
        }
        clicked = true;
    }
    return clicked;
}

void FrameRecorder::horizontal(const std::function<void(Area&)>& contents) {
    std::vector<Widget> elements;
    std::vector<Widget>* const outer = row_;
    // The drawing area places the row; its elements come back through this recorder.
    drawing_.horizontal([&](Area&) {
        row_ = &elements;
        contents(*this);
        row_ = outer;
    });
    Widget& row = add(Widget::Kind::Row, {});
    row.focused = false;
    if (!elements.empty()) {
        float left = elements.front().bounds.x;
        float top = elements.front().bounds.y;
        float right = left;
        float bottom = top;
        for (const Widget& element : elements) {
            left = std::min(left, element.bounds.x);
            top = std::min(top, element.bounds.y);
            right = std::max(right, element.bounds.x + element.bounds.width);
            bottom = std::max(bottom, element.bounds.y + element.bounds.height);
        }
        row.bounds = {left, top, right - left, bottom - top};
    }
    row.children = std::move(elements);
}

std::vector<std::string> FrameRecorder::take_waiting_clicks() {
    // More requests for one button than this frame could deliver wait for the next frames.
    for (std::string& click : clicks_) {
        if (std::find(drawn_buttons_.begin(), drawn_buttons_.end(), click) !=
            drawn_buttons_.end()) {
            waiting_.push_back(std::move(click));
        }
    }
    clicks_.clear();
    return std::move(waiting_);
}

std::optional<Area::Placement> FrameRecorder::last_placement() const {
    return drawing_.last_placement();
}

}  // namespace installer
