#include "ui/frame_recorder.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

namespace installer {

FrameRecorder::FrameRecorder(Area& drawing, std::vector<std::string> clicks)
    : drawing_(&drawing), clicks_(std::move(clicks)) {}

Widget& FrameRecorder::add(Widget::Kind kind, std::string_view text) {
    std::vector<Widget>& into = into_ != nullptr ? *into_ : record_.widgets;
    Widget& widget = into.emplace_back();
    widget.kind = kind;
    widget.text = text;
    if (const auto placed = drawing_->last_placement()) {
        widget.bounds = placed->bounds;
        widget.focused = placed->focused;
    }
    return widget;
}

void FrameRecorder::heading(std::string_view text) {
    drawing_->heading(text);
    add(Widget::Kind::Heading, text);
}

void FrameRecorder::label(std::string_view text) {
    drawing_->label(text);
    add(Widget::Kind::Label, text);
}

void FrameRecorder::coloured_label(Colour colour, std::string_view text) {
    drawing_->coloured_label(colour, text);
    Widget& widget = add(Widget::Kind::Label, text);
    widget.coloured = true;
    widget.colour = colour;
}

void FrameRecorder::separator() {
    drawing_->separator();
    add(Widget::Kind::Separator, {});
}

void FrameRecorder::spinner() {
    drawing_->spinner();
    add(Widget::Kind::Spinner, {});
}

void FrameRecorder::progress_bar(float fraction, std::string_view text) {
    drawing_->progress_bar(fraction, text);
    add(Widget::Kind::ProgressBar, text).fraction = std::clamp(fraction, 0.0F, 1.0F);
}

bool FrameRecorder::button(std::string_view text) {
    bool clicked = drawing_->button(text);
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
    std::vector<Widget>* const outer = into_;
    // The drawing area places the row; its elements come back through this recorder.
    drawing_->horizontal([&](Area&) {
        into_ = &elements;
        contents(*this);
        into_ = outer;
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

namespace {

// Stands in for the drawing area while rows out of view are recorded: it draws nothing.
class Unseen final : public Area {
public:
    void heading(std::string_view) override {}
    void label(std::string_view) override {}
    void coloured_label(Colour, std::string_view) override {}
    void separator() override {}
    void spinner() override {}
    void progress_bar(float, std::string_view) override {}
    bool button(std::string_view) override { return false; }
    void horizontal(const std::function<void(Area&)>& contents) override { contents(*this); }
};

void place_at(Widget& widget, const Bounds& bounds) {
    widget.bounds = bounds;
    for (Widget& child : widget.children) {
        place_at(child, bounds);
    }
}

}  // namespace

// The drawing area draws the rows in view; screen readers get every row. Rows out of view are
// recorded without drawing, and placed where scrolling would bring them: the rows are equal in
// height, so the drawn ones give the pitch. Their elements get the place of the whole row.
void FrameRecorder::rows(std::size_t count, const std::function<void(Area&, std::size_t)>& row) {
    std::vector<Widget>* const outer = into_;
    std::map<std::size_t, std::vector<Widget>> drawn;
    drawing_->rows(count, [&](Area&, std::size_t index) {
        into_ = &drawn[index];
        row(*this, index);
    });
    into_ = outer;

    std::optional<std::pair<std::size_t, Bounds>> first;  // a drawn row and its place
    float pitch = 0.0F;
    for (const auto& [index, widgets] : drawn) {
        if (widgets.empty()) {
            continue;
        }
        if (!first) {
            first.emplace(index, widgets.front().bounds);
            pitch = first->second.height;
        } else {
            pitch = (widgets.front().bounds.y - first->second.y) /
                    static_cast<float>(index - first->first);
        }
    }

    std::vector<Widget>& target = outer != nullptr ? *outer : record_.widgets;
    Unseen unseen;
    Area* const drawing = drawing_;
    drawing_ = &unseen;
    for (std::size_t index = 0; index < count; ++index) {
        if (const auto it = drawn.find(index); it != drawn.end()) {
            std::move(it->second.begin(), it->second.end(), std::back_inserter(target));
            continue;
        }
        const std::size_t added = target.size();
        into_ = &target;
        row(*this, index);
        if (first) {
            Bounds place = first->second;
            place.y += (static_cast<float>(index) - static_cast<float>(first->first)) * pitch;
            for (std::size_t i = added; i < target.size(); ++i) {
                place_at(target[i], place);
            }
        }
    }
    drawing_ = drawing;
    into_ = outer;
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
    return drawing_->last_placement();
}

}  // namespace installer
