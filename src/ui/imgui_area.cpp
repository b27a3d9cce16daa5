#include "ui/imgui_area.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <string>

namespace installer {

namespace {

void text(std::string_view value) {
    ImGui::TextUnformatted(value.data(), value.data() + value.size());
}

}  // namespace

void ImGuiArea::place() {
    if (in_row_ && !first_in_row_) {
        ImGui::SameLine();
    }
    first_in_row_ = false;
}

void ImGuiArea::heading(std::string_view value) {
    place();
    if (heading_font_ != nullptr) {
        ImGui::PushFont(heading_font_);
    }
    text(value);
    if (heading_font_ != nullptr) {
        ImGui::PopFont();
    }
}

void ImGuiArea::label(std::string_view value) {
    place();
    text(value);
}

void ImGuiArea::coloured_label(Colour colour, std::string_view value) {
    place();
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(colour.r, colour.g, colour.b, colour.a));
    text(value);
    ImGui::PopStyleColor();
}

void ImGuiArea::separator() {
    place();
    ImGui::Separator();
}

// An arc turning once a second or so, one text line high.
void ImGuiArea::spinner() {
    place();
    const float size = ImGui::GetFrameHeight();
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    if (!ImGui::IsItemVisible()) {
        return;  // scrolled away: nothing to animate
    }
    wants_next_frame_ = true;

    constexpr float kTurn = 2.0F * std::numbers::pi_v<float>;
    const float radius = size * 0.5F - size * 0.1F;
    const ImVec2 centre(corner.x + size * 0.5F, corner.y + size * 0.5F);
    const auto start = static_cast<float>(std::fmod(ImGui::GetTime() * 1.2, 1.0)) * kTurn;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + kTurn * 0.7F, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, std::max(1.0F, size * 0.1F));
}

void ImGuiArea::progress_bar(float fraction, std::string_view value) {
    place();
    const std::string overlay(value);
    ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0F), overlay.c_str());
}

bool ImGuiArea::button(std::string_view value) {
    place();
    const std::string caption(value);
    // ImGui::Button answers only the primary pointer button, and Space (or Enter, see the shell)
    // on the focused button.
    const bool clicked = ImGui::Button(caption.c_str());
    // When keyboard focus arrives at a button below the edge of a long list, scroll it into
    // view; afterwards the user may scroll away again. ImGui also gives the first button a
    // hidden focus when the window appears; that one must not scroll.
    const bool focused = ImGui::IsItemFocused() && !ImGui::GetCurrentContext()->NavDisableHighlight;
    ImGuiStorage* seen = ImGui::GetStateStorage();
    const ImGuiID key = ImHashStr("focus seen", 0, ImGui::GetItemID());
    if (focused && !seen->GetBool(key)) {
        ImGui::ScrollToItem();
    }
    seen->SetBool(key, focused);
    return clicked;
}

void ImGuiArea::horizontal(const std::function<void(Area&)>& contents) {
    place();
    const bool outer_in_row = in_row_;
    in_row_ = true;
    first_in_row_ = true;
    // Labels and framed widgets (the progress bar) share one baseline, so rows keep their height
    // when a download starts.
    ImGui::AlignTextToFramePadding();
    contents(*this);
    in_row_ = outer_in_row;
    first_in_row_ = false;
}

std::optional<Area::Placement> ImGuiArea::last_placement() const {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // Focus as the user sees it: ImGui's hidden initial focus on the first button does not count.
    const bool focused = ImGui::IsItemFocused() && !ImGui::GetCurrentContext()->NavDisableHighlight;
    return Placement{{min.x, min.y, max.x - min.x, max.y - min.y}, focused};
}

}  // namespace installer
