#include "ui/imgui_area.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <numbers>
#include <string>

namespace installer {

void ImGuiArea::text(std::string_view value, bool heading) {
    note_missing(value, heading);
    ImGui::TextUnformatted(value.data(), value.data() + value.size());
}

// The same walk over the text as ImGui's own: broken UTF-8 and characters beyond the 16-bit range
// of this ImGui build come out as U+FFFD, which the atlas always has.
void ImGuiArea::note_missing(std::string_view value, bool heading) {
    const ImFont* font = ImGui::GetFont();
    const char* at = value.data();
    const char* const end = value.data() + value.size();
    while (at < end) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte < 0x80) {
            ++at;  // ASCII: printable ones are in the atlas, and no font draws the others
            continue;
        }
        unsigned int c = 0;
        at += ImTextCharFromUtf8(&c, at, end);
        if (c >= 0xA0 && font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) {
            (heading ? missing_.heading : missing_.body).push_back(c);
        }
    }
}

void ImGuiArea::row_names(std::size_t count,
                          const std::function<std::string_view(std::size_t)>& name) {
    if (list_ == nullptr || count == 0) {
        return;
    }
    const char* first = name(0).data();
    if (count == list_->count && first == list_->first) {
        return;
    }
    list_->count = count;
    list_->first = first;
    // One pass over every name, under the shared lock: a bit per 16-bit character, so that
    // 100,000 names cost a few milliseconds once.
    const ImFont* font = ImGui::GetFont();
    std::vector<bool> seen(0x10000);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view value = name(i);
        const char* at = value.data();
        const char* const end = value.data() + value.size();
        while (at < end) {
            if (static_cast<unsigned char>(*at) < 0x80) {
                ++at;
                continue;
            }
            unsigned int c = 0;
            at += ImTextCharFromUtf8(&c, at, end);
            // U+FFFD stands for broken bytes, and the atlas always has it.
            if (c >= 0xA0 && c < 0x10000 && c != 0xFFFD && !seen[c]) {
                seen[c] = true;
                if (font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) {
                    list_->fresh.push_back(c);
                }
            }
        }
    }
}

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
    text(value, /*heading=*/true);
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
    note_missing(value);
    const std::string overlay(value);
    ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0F), overlay.c_str());
}

bool ImGuiArea::button(std::string_view value) {
    place();
    note_missing(value);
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
    focusable_.push_back(ImGui::GetItemID());
    return clicked;
}

void ImGuiArea::move_focus(bool forward) {
    if (focusable_.empty()) {
        return;
    }
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // ImGui gives the first widget a focus that it does not show; Tab starts from no focus then.
    const ImGuiID current = g.NavDisableHighlight ? 0 : g.NavId;
    const std::size_t count = focusable_.size();
    const auto found = std::find(focusable_.begin(), focusable_.end(), current);
    std::size_t next = forward ? 0 : count - 1;
    if (found != focusable_.end()) {
        const auto index = static_cast<std::size_t>(found - focusable_.begin());
        next = forward ? (index + 1) % count : (index + count - 1) % count;
    }
    ImGui::SetFocusID(focusable_[next], ImGui::GetCurrentWindow());
    // Shown as keyboard focus, as after an arrow key; the pointer's hover yields to it.
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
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

void ImGuiArea::rows(std::size_t count, const std::function<void(Area&, std::size_t)>& row,
                     const std::function<bool(std::size_t)>&) {
    // The clipper measures the first row and skips the room of the rows out of view; rows the
    // keyboard navigation moves to are added as well. ImGui counts items in int: a program list
    // within its size limit has far fewer names.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(std::min<std::size_t>(count, INT_MAX)));
    while (clipper.Step()) {
        for (int index = clipper.DisplayStart; index < clipper.DisplayEnd; ++index) {
            row(*this, static_cast<std::size_t>(index));
        }
    }
}

std::optional<Area::Placement> ImGuiArea::last_placement() const {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // Focus as the user sees it: ImGui's hidden initial focus on the first button does not count.
    const bool focused = ImGui::IsItemFocused() && !ImGui::GetCurrentContext()->NavDisableHighlight;
    return Placement{{min.x, min.y, max.x - min.x, max.y - min.y}, focused};
}

}  // namespace installer
