#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/area.hpp"
#include "ui/frame_record.hpp"
#include "ui/row_copy.hpp"

namespace installer {

// An area that passes everything on to the area that draws, and keeps a record of the frame for
// the accessibility tree. It also delivers clicks that came through the accessibility interface:
// a button named in `clicks` reports one click, as a pointer click would.
//
// The rows of a list go into `copy`, which lasts from frame to frame. A frame records the rows
// in view, the rows from the first one that could still change up to the first one that still
// can, and a few more on a slow round through the whole list; a new list is copied a part each
// frame, from the top.
// So a frame costs what is in view and what changed, however long the list.
class FrameRecorder final : public Area {
public:
    FrameRecorder(Area& drawing, std::vector<std::string> clicks, RowCopy& copy);

    void heading(std::string_view text) override;
    void label(std::string_view text) override;
    void coloured_label(Colour colour, std::string_view text) override;
    void separator() override;
    void spinner() override;
    void progress_bar(float fraction, std::string_view text) override;
    bool button(std::string_view text) override;
    void horizontal(const std::function<void(Area&)>& contents) override;
    void announce(std::string_view text) override;
    void rows(std::size_t count, const std::function<void(Area&, std::size_t)>& row,
              const std::function<bool(std::size_t)>& settled) override;
    void row_names(std::size_t count,
                   const std::function<std::string_view(std::size_t)>& name) override {
        drawing_->row_names(count, name);
    }
    std::optional<Placement> last_placement() const override;

    // Also empties the copy when this frame drew no list.
    FrameRecord take_record();
    // Whether the copy of a new list is still being made, a part each frame.
    bool wants_next_frame() const { return copy_.size() < copy_.expected(); }
    // Clicks that wait for a later frame: the button was clicked by the user in this very frame,
    // and a frame reports at most one click per button. Clicks on buttons that this frame did
    // not draw are dropped.
    std::vector<std::string> take_waiting_clicks();

private:
    Widget& add(Widget::Kind kind, std::string_view text);
    Widget record_row(const std::function<void(Area&, std::size_t)>& row, std::size_t index);

    Area* drawing_;  // stands aside while rows out of view are recorded
    std::vector<std::string> clicks_;
    std::vector<std::string> waiting_;
    std::vector<std::string> drawn_buttons_;
    RowCopy& copy_;
    FrameRecord record_;
    std::vector<Widget>* into_ = nullptr;  // the row being drawn, if any
};

}  // namespace installer
