#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/area.hpp"
#include "ui/frame_record.hpp"

namespace installer {

// An area that passes everything on to the area that draws, and keeps a record of the frame for
// the accessibility tree. It also delivers clicks that came through the accessibility interface:
// a button named in `clicks` reports one click, as a pointer click would.
class FrameRecorder final : public Area {
public:
    FrameRecorder(Area& drawing, std::vector<std::string> clicks);

    void heading(std::string_view text) override;
    void label(std::string_view text) override;
    void coloured_label(Colour colour, std::string_view text) override;
    void separator() override;
    void spinner() override;
    void progress_bar(float fraction, std::string_view text) override;
    bool button(std::string_view text) override;
    void horizontal(const std::function<void(Area&)>& contents) override;
    void rows(std::size_t count, const std::function<void(Area&, std::size_t)>& row) override;
    std::optional<Placement> last_placement() const override;

    FrameRecord take_record() { return std::move(record_); }
    // Clicks that wait for a later frame: the button was clicked by the user in this very frame,
    // and a frame reports at most one click per button. Clicks on buttons that this frame did
    // not draw are dropped.
    std::vector<std::string> take_waiting_clicks();

private:
    Widget& add(Widget::Kind kind, std::string_view text);

    Area* drawing_;  // stands aside while rows out of view are recorded
    std::vector<std::string> clicks_;
    std::vector<std::string> waiting_;
    std::vector<std::string> drawn_buttons_;
    FrameRecord record_;
    std::vector<Widget>* into_ = nullptr;  // the row being drawn, if any
};

}  // namespace installer
