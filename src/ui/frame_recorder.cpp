#include "ui/frame_recorder.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

namespace installer {

namespace {

// Rows a frame looks at on its round through the list, for changes that the order in which rows
// settle does not explain: every row is looked at again within count / kSweepRows frames.
constexpr std::size_t kSweepRows = 64;
// Rows of a new list copied in one frame: about as much work as drawing a screenful.
constexpr std::size_t kCopyRows = 5'000;

}  // namespace

FrameRecorder::FrameRecorder(Area& drawing, std::vector<std::string> clicks, RowCopy& copy)
    : drawing_(&drawing), clicks_(std::move(clicks)), copy_(copy) {}

FrameRecord FrameRecorder::take_record() {
    if (!record_.list && copy_.expected() != 0) {
        copy_.reset(0);
    }
    return std::move(record_);
}

Widget& FrameRecorder::add(Widget::Kind kind, std::string_view text) {
    std::vector<Widget>& into = into_ != nullptr ? *into_ : record_.widgets;
    Widget& widget = into.emplace_back();
    widget.kind = kind;
    widget.text = text;
    if (const auto placed = drawing_->last_placement()) {
        widget.bounds = placed->bounds;
        widget.focused = placed->focused;
        widget.characters = placed->characters;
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

void FrameRecorder::announce(std::string_view text) {
    drawing_->announce(text);
    add(Widget::Kind::Notice, text);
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

}  // namespace

// One row out of view, recorded without drawing it.
Widget FrameRecorder::record_row(const std::function<void(Area&, std::size_t)>& row,
                                 std::size_t index) {
    std::vector<Widget> widgets;
    std::vector<Widget>* const outer = into_;
    Unseen unseen;
    Area* const drawing = drawing_;
    drawing_ = &unseen;
    into_ = &widgets;
    row(*this, index);
    drawing_ = drawing;
    into_ = outer;
    return widgets.empty() ? Widget{} : std::move(widgets.front());
}

// The drawing area draws the rows in view; they go into the record with their places. The copy
// of all rows is brought up to date with what can have changed since the last frame.
void FrameRecorder::rows(std::size_t count, const std::function<void(Area&, std::size_t)>& row,
                         const std::function<bool(std::size_t)>& settled) {
    if (record_.list) {  // one list a frame; a second one is drawn but not read out
        drawing_->rows(count, row, settled);
        return;
    }
    std::vector<Widget>* const outer = into_;
    std::map<std::size_t, std::vector<Widget>> drawn;
    drawing_->rows(
        count,
        [&](Area&, std::size_t index) {
            into_ = &drawn[index];
            row(*this, index);
        },
        settled);
    into_ = outer;

    ListRecord list;
    list.count = count;
    list.position = (outer != nullptr ? *outer : record_.widgets).size();
    // The rows in view, in one run. The drawing area also draws rows out of view: the one it
    // measures the rows by, and one the keyboard moves to. Where it says which rows are in
    // view, those are taken, and its distance between rows; otherwise the longest run.
    const auto placed = drawing_->last_rows();
    std::size_t run_start = 0;
    std::size_t run_length = 0;
    std::size_t best_start = 0;
    std::size_t best_length = 0;
    for (const auto& [index, widgets] : drawn) {
        if (widgets.empty() || (placed && (index < placed->first || index >= placed->end))) {
            continue;
        }
        if (run_length == 0 || index != run_start + run_length) {
            run_start = index;
            run_length = 0;
        }
        ++run_length;
        if (run_length > best_length) {
            best_start = run_start;
            best_length = run_length;
        }
    }
    list.first_drawn = best_start;
    for (std::size_t index = best_start; index < best_start + best_length; ++index) {
        list.drawn.push_back(std::move(drawn[index].front()));
    }
    if (placed) {
        list.focused = placed->focused;
    }
    if (placed && placed->pitch > 0.0F) {
        list.pitch = placed->pitch;
    } else if (list.drawn.size() >= 2) {
        list.pitch = (list.drawn.back().bounds.y - list.drawn.front().bounds.y) /
                     static_cast<float>(list.drawn.size() - 1);
    } else if (!list.drawn.empty()) {
        list.pitch = list.drawn.front().bounds.height;
    }

    const auto in_view = [&](std::size_t index) {
        return index >= list.first_drawn && index < list.first_drawn + list.drawn.size();
    };
    if (copy_.expected() != count) {
        copy_.reset(count);
    }
    // A row that changes to one with a notice (a program that failed) is heard of once.
    const auto update = [&](std::size_t index, const Widget& widget, bool seen) {
        if (!copy_.set(index, copy_row(widget), seen)) {
            return;
        }
        for (const Widget& element : widget.children) {
            if (element.kind == Widget::Kind::Notice) {
                record_.notices.push_back(element.text);
            }
        }
    };
    for (std::size_t i = 0; i < list.drawn.size() && list.first_drawn + i < copy_.size(); ++i) {
        update(list.first_drawn + i, list.drawn[i], true);
    }
    // A new list is copied a part each frame, so that no frame waits for a long one.
    const std::size_t fresh = copy_.size();
    if (fresh < count) {
        std::vector<CopiedRow> part;
        const std::size_t end = std::min(count, fresh + kCopyRows);
        part.reserve(end - fresh);
        for (std::size_t index = fresh; index < end; ++index) {
            part.push_back(in_view(index) ? copy_row(list.drawn[index - list.first_drawn])
                                          : copy_row(record_row(row, index)));
        }
        copy_.append(std::move(part));
    }
    // Rows settle in list order: those before the first unsettled one do not change again,
    // and those after it have not changed yet. Rows copied in this frame are current.
    std::size_t index = copy_.frontier;
    for (; index < copy_.size(); ++index) {
        if (index < fresh && !in_view(index)) {
            update(index, record_row(row, index), false);
        }
        if (!settled(index)) {
            break;
        }
    }
    copy_.frontier = index;
    const std::size_t copied = copy_.size();
    for (std::size_t n = 0; n < std::min(kSweepRows, copied); ++n) {
        const std::size_t at = copy_.sweep++ % copied;
        if (!in_view(at)) {
            update(at, record_row(row, at), false);
        }
    }
    if (copied != 0) {
        copy_.sweep %= copied;
    }
    record_.list = std::move(list);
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
