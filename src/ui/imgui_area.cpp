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
    characters_.clear();
    if (text_ == nullptr) {
        note_missing(value, heading);
        ImGui::TextUnformatted(value.data(), value.data() + value.size());
        return;
    }
    // As ImGui places a text: on the line's text baseline, a whole pixel wide.
    const ShapedText& line = shaped(value, heading);
    ImGuiWindow* const window = ImGui::GetCurrentWindow();
    const ImVec2 corner(window->DC.CursorPos.x,
                        window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
    const ImVec2 size(std::ceil(line.width), ImGui::GetFontSize());
    ImGui::ItemSize(size, 0.0F);
    if (!ImGui::ItemAdd(ImRect(corner, ImVec2(corner.x + size.x, corner.y + size.y)), 0)) {
        return;
    }
    paint(line, corner.x, corner.y);
    for (const auto& [left, right] : line.characters) {
        characters_.emplace_back(corner.x + left, corner.x + right);
    }
}

const ShapedText& ImGuiArea::shaped(std::string_view value, bool heading) {
    const ImFont* font = ImGui::GetFont();
    const ShapedText& line = text_->shape(value, ImGui::GetFontSize(), font->Ascent);
    auto& missing = heading ? missing_.heading : missing_.body;
    missing.insert(missing.end(), line.missing.begin(), line.missing.end());
    return line;
}

void ImGuiArea::paint(const ShapedText& line, float x, float y) {
    if (line.quads.empty()) {
        return;
    }
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImU32 tint = ImGui::GetColorU32(ImGuiCol_Text);
    // Colour glyphs keep their colours, and only the text's opacity.
    const ImU32 own = (tint & IM_COL32_A_MASK) | (IM_COL32_WHITE & ~IM_COL32_A_MASK);
    draw->PushTextureID(reinterpret_cast<ImTextureID>(text_->texture()));
    const int count = static_cast<int>(line.quads.size());
    draw->PrimReserve(count * 6, count * 4);
    for (const GlyphQuad& quad : line.quads) {
        draw->PrimRectUV(ImVec2(x + quad.x0, y + quad.y0), ImVec2(x + quad.x1, y + quad.y1),
                         ImVec2(quad.u0, quad.v0), ImVec2(quad.u1, quad.v1),
                         quad.colour ? own : tint);
    }
    draw->PopTextureID();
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
    names_ = name;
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
    characters_.clear();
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
    characters_.clear();
    if (text_ == nullptr) {
        note_missing(value);
        const std::string overlay(value);
        ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0F), overlay.c_str());
        return;
    }
    ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0F), "");
    if (!ImGui::IsItemVisible()) {
        return;
    }
    // Where ImGui puts its own overlay: after the filled part, inside the bar, centred
    // vertically.
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const ShapedText& line = shaped(value);
    const float width = std::ceil(line.width);
    const float filled = min.x + (max.x - min.x) * std::clamp(fraction, 0.0F, 1.0F);
    const float x = std::clamp(filled + style.ItemSpacing.x, min.x,
                               std::max(min.x, max.x - width - style.ItemInnerSpacing.x));
    const float y = std::round(min.y + (max.y - min.y - ImGui::GetFontSize()) * 0.5F);
    ImGui::PushClipRect(min, max, true);
    paint(line, std::round(x), y);
    ImGui::PopClipRect();
    for (const auto& [left, right] : line.characters) {
        characters_.emplace_back(std::round(x) + left, std::round(x) + right);
    }
}

bool ImGuiArea::button(std::string_view value) {
    place();
    characters_.clear();
    const std::string caption(value);
    // ImGui::Button answers only the primary pointer button, and Space (or Enter, see the shell)
    // on the focused button.
    bool clicked = false;
    if (text_ == nullptr) {
        note_missing(value);
        clicked = ImGui::Button(caption.c_str());
    } else {
        // ImGui::Button without its text: the same id, size, behaviour and frame, and the
        // caption laid out by the engine in the middle.
        const ImGuiStyle& style = ImGui::GetStyle();
        const ShapedText& line = shaped(value);
        const float width = std::ceil(line.width);
        ImGuiWindow* const window = ImGui::GetCurrentWindow();
        const ImGuiID id = window->GetID(caption.c_str());
        const ImVec2 size(width + style.FramePadding.x * 2.0F,
                          ImGui::GetFontSize() + style.FramePadding.y * 2.0F);
        const ImRect box(window->DC.CursorPos,
                         ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
        ImGui::ItemSize(size, style.FramePadding.y);
        if (ImGui::ItemAdd(box, id)) {
            bool hovered = false;
            bool held = false;
            clicked = ImGui::ButtonBehavior(box, id, &hovered, &held);
            const ImU32 fill = ImGui::GetColorU32(held && hovered ? ImGuiCol_ButtonActive
                                                  : hovered       ? ImGuiCol_ButtonHovered
                                                                  : ImGuiCol_Button);
            ImGui::RenderNavHighlight(box, id);
            ImGui::RenderFrame(box.Min, box.Max, fill, true, style.FrameRounding);
            const float x = std::round(box.Min.x + style.FramePadding.x);
            const float y = std::round(box.Min.y + style.FramePadding.y);
            paint(line, x, y);
            for (const auto& [left, right] : line.characters) {
                characters_.emplace_back(x + left, x + right);
            }
        }
    }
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
    // The list's unseen focus counts: a screen reader has heard of it.
    const ImGuiID current = g.NavDisableHighlight && g.NavId != list_row_ ? 0 : g.NavId;
    const std::size_t count = focusable_.size();
    const auto found = std::find(focusable_.begin(), focusable_.end(), current);
    std::size_t next = forward ? 0 : count - 1;
    if (found != focusable_.end()) {
        const auto index = static_cast<std::size_t>(found - focusable_.begin());
        next = forward ? (index + 1) % count : (index + count - 1) % count;
    }
    ImGui::SetFocusID(focusable_[next], ImGui::GetCurrentWindow());
    if (focusable_[next] == list_row_) {
        // The row may be out of view: the next frame draws it and scrolls to it.
        ImGui::PushID("##rows");
        ImGui::GetStateStorage()->SetBool(ImGui::GetID("reveal"), true);
        ImGui::PopID();
    }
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

namespace {

// A pause in typing after which the next character starts a new name.
constexpr double kTypingPause = 1.0;
// No name is longer than this to type: a held key repeats for as long as it is held.
constexpr std::size_t kMaxTyped = 256;

// Case folding for the jump by typing: ASCII and Latin-1 letters, which covers the names of a
// program list in German and most of Europe.
char32_t fold(char32_t c) {
    if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        return c + 0x20;
    }
    return c;
}

bool starts_with_folded(std::string_view name, const std::u32string& start) {
    const char* at = name.data();
    const char* const end = name.data() + name.size();
    for (const char32_t wanted : start) {
        if (at >= end) {
            return false;
        }
        unsigned int c = 0;
        at += ImTextCharFromUtf8(&c, at, end);
        if (fold(c) != fold(wanted)) {
            return false;
        }
    }
    return true;
}

ImGuiID row_id(int index) {
    ImGui::PushID(index);
    const ImGuiID id = ImGui::GetID("##row");
    ImGui::PopID();
    return id;
}

}  // namespace

std::optional<std::size_t> ImGuiArea::list_target(std::size_t count, std::size_t current,
                                                  float page_rows) {
    std::optional<std::size_t> target;
    const auto page = static_cast<std::size_t>(std::max(1.0F, page_rows));
    std::size_t at = current;
    for (const ListKey key : keys_->pending) {
        switch (key) {
            case ListKey::Up:
                at = at > 0 ? at - 1 : 0;
                break;
            case ListKey::Down:
                at = std::min(at + 1, count - 1);
                break;
            case ListKey::PageUp:
                at = at > page ? at - page : 0;
                break;
            case ListKey::PageDown:
                at = std::min(at + page, count - 1);
                break;
            case ListKey::Home:
                at = 0;
                break;
            case ListKey::End:
                at = count - 1;
                break;
        }
        target = at;
    }
    keys_->pending.clear();

    // Typed characters go to the list while it has the focus; nothing else in the window takes
    // text.
    ImGuiIO& io = ImGui::GetIO();
    if (io.InputQueueCharacters.empty() || !names_) {
        return target;
    }
    const double now = ImGui::GetTime();
    if (now - keys_->typed_at > kTypingPause) {
        keys_->typed.clear();
    }
    bool typed = false;
    for (const ImWchar c : io.InputQueueCharacters) {
        // Space presses the row while no name is being typed.
        if (c < 0x20 || c == 0x7F || (c == ' ' && keys_->typed.empty()) ||
            keys_->typed.size() >= kMaxTyped) {
            continue;
        }
        keys_->typed.push_back(c);
        typed = true;
    }
    io.InputQueueCharacters.resize(0);
    if (!typed) {
        return target;
    }
    keys_->typed_at = now;
    // A first character looks from the next row on, as it starts a new search; a longer start
    // may still fit the row that has the focus.
    const std::size_t from = keys_->typed.size() > 1 ? at : at + 1;
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t index = (from + n) % count;
        if (starts_with_folded(names_(index), keys_->typed)) {
            return index;
        }
    }
    return target;
}

void ImGuiArea::rows(std::size_t count, const std::function<void(Area&, std::size_t)>& row,
                     const std::function<bool(std::size_t)>&) {
    rows_placement_.reset();
    // ImGui counts items in int: a program list within its size limit has far fewer names.
    const int total = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* const window = ImGui::GetCurrentWindow();
    ImGui::PushID("##rows");
    // The list's own state is ImGui's: the row that has (or last had) the focus, and whether
    // Tab brought the focus here and the row must come into view.
    ImGuiStorage* const storage = ImGui::GetStateStorage();
    const ImGuiID current_key = ImGui::GetID("current");
    const ImGuiID reveal_key = ImGui::GetID("reveal");
    int current = total > 0 ? std::clamp(storage->GetInt(current_key, 0), 0, total - 1) : 0;
    std::optional<int> target;
    bool by_keyboard = false;  // shown with the focus highlight and scrolled into view
    if (total > 0) {
        const bool focused = g.NavId != 0 && g.NavId == row_id(current);
        if (g.NavId == 0) {
            // Nothing has the focus: the list takes it, unseen until a key is used, as a
            // toolkit's window gives its first widget the focus.
            target = current;
        } else if (focused && keys_ != nullptr) {
            const float pitch = ImGui::GetFrameHeightWithSpacing();
            const float page = std::floor(window->InnerRect.GetHeight() / pitch) - 1.0F;
            if (const auto moved = list_target(static_cast<std::size_t>(total),
                                               static_cast<std::size_t>(current), page)) {
                target = static_cast<int>(*moved);
                by_keyboard = true;
            }
        }
        if (storage->GetBool(reveal_key)) {
            storage->SetBool(reveal_key, false);
            target = target.value_or(current);
            by_keyboard = true;
        }
    }

    // The clipper measures the first row and skips the room of the rows out of view; rows the
    // keyboard moves to are added as well. Each row lies on a selectable of its height, which
    // takes the focus and draws the focus highlight; the row's elements are drawn over it.
    ImGuiListClipper clipper;
    clipper.Begin(total);
    if (target) {
        clipper.ForceDisplayRangeByIndices(*target, *target + 1);
    }
    std::optional<std::pair<int, float>> first_top;  // a drawn row and where it starts
    std::optional<std::pair<int, float>> second_top;
    while (clipper.Step()) {
        for (int index = clipper.DisplayStart; index < clipper.DisplayEnd; ++index) {
            ImGui::PushID(index);
            const ImVec2 start = ImGui::GetCursorScreenPos();
            ImGui::Selectable("##row", false, ImGuiSelectableFlags_AllowItemOverlap,
                              ImVec2(0.0F, ImGui::GetFrameHeight()));
            if (target && index == *target) {
                ImGui::SetFocusID(ImGui::GetItemID(), window);
                if (by_keyboard) {
                    g.NavDisableHighlight = false;
                    g.NavDisableMouseHover = true;
                    ImGui::ScrollToItem();
                }
            }
            if (ImGui::IsItemFocused()) {
                current = index;  // also when the pointer or ImGui's own navigation put it here
            }
            if (!first_top) {
                first_top = {index, start.y};
            } else if (!second_top && index == first_top->first + 1) {
                second_top = {index, start.y};
            } else if (!second_top) {
                first_top = {index, start.y};
            }
            ImGui::SetCursorScreenPos(start);
            row(*this, static_cast<std::size_t>(index));
            ImGui::PopID();
        }
    }
    storage->SetInt(current_key, current);
    const bool list_focused = total > 0 && g.NavId != 0 && g.NavId == row_id(current);
    if (keys_ != nullptr) {
        keys_->list_focused = list_focused;
        if (!list_focused) {
            keys_->pending.clear();
        }
    }
    if (total > 0) {
        list_row_ = row_id(current);
        focusable_.push_back(list_row_);
    }
    ImGui::PopID();

    if (!first_top) {
        return;
    }
    RowsPlacement placed;
    placed.pitch = second_top ? second_top->second - first_top->second : clipper.ItemsHeight;
    if (placed.pitch <= 0.0F) {
        placed.pitch = ImGui::GetFrameHeightWithSpacing();
    }
    const float top = first_top->second - static_cast<float>(first_top->first) * placed.pitch;
    const auto row_at = [&](float y) {
        return std::clamp(static_cast<double>((y - top) / placed.pitch), 0.0,
                          static_cast<double>(total));
    };
    placed.first = static_cast<std::size_t>(std::floor(row_at(window->ClipRect.Min.y)));
    placed.end = static_cast<std::size_t>(std::ceil(row_at(window->ClipRect.Max.y)));
    if (list_focused) {
        placed.focused = static_cast<std::size_t>(current);
    }
    rows_placement_ = placed;
}

std::optional<Area::Placement> ImGuiArea::last_placement() const {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // Focus as the user sees it: ImGui's hidden initial focus on the first button does not count.
    const bool focused = ImGui::IsItemFocused() && !ImGui::GetCurrentContext()->NavDisableHighlight;
    return Placement{{min.x, min.y, max.x - min.x, max.y - min.y}, focused, characters_};
}

}  // namespace installer
