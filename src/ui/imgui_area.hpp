#pragma once

#include <string_view>

#include "ui/area.hpp"

struct ImFont;

namespace installer {

// The drawing area as Dear ImGui draws it: into the current ImGui window, between Begin and End.
class ImGuiArea final : public Area {
public:
    // `heading_font` may be null; headings then use the current font.
    explicit ImGuiArea(ImFont* heading_font = nullptr) : heading_font_(heading_font) {}

    void heading(std::string_view text) override;
    void label(std::string_view text) override;
    void coloured_label(Colour colour, std::string_view text) override;
    void separator() override;
    void spinner() override;
    void progress_bar(float fraction, std::string_view text) override;
    bool button(std::string_view text) override;
    void horizontal(const std::function<void(Area&)>& contents) override;
    std::optional<Placement> last_placement() const override;

    // Whether something animated in this frame (a visible spinner) and wants the next one soon.
    bool wants_next_frame() const { return wants_next_frame_; }

private:
    void place();  // keeps elements of a row on one line

    ImFont* heading_font_;
    bool in_row_ = false;
    bool first_in_row_ = false;
    bool wants_next_frame_ = false;
};

}  // namespace installer
