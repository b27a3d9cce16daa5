#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/area.hpp"
#include "ui/text_engine.hpp"

struct ImFont;

namespace installer {

// Characters that a frame drew while the font in use had no glyph for them, so that U+FFFD stood
// in. Body text and headings apart, as each has a font of its own; repeats are kept.
struct MissingGlyphs {
    std::vector<char32_t> body;
    std::vector<char32_t> heading;

    bool empty() const { return body.empty() && heading.empty(); }
};

// The characters of the names of the window's list, for the glyph atlas: taken once, when the
// list comes, instead of a screenful at a time as rows come into view. It lasts from frame to
// frame.
struct ListCharacters {
    // The list last looked at: its length and where its first name is.
    std::size_t count = 0;
    const char* first = nullptr;
    // Characters of the list that the body font lacks, each once, in list order, taken in this
    // frame; the shell looks them up after the frame and empties this.
    std::vector<char32_t> fresh;
};

// Keys that move the focus inside the window's list.
enum class ListKey { Up, Down, PageUp, PageDown, Home, End };

// The keyboard's way into the list, from frame to frame: keys that the shell took out of
// ImGui's hands because the list had the focus, and what was typed to jump to a name.
struct ListKeys {
    bool list_focused = false;  // the list had the focus in the last frame
    std::vector<ListKey> pending;
    std::u32string typed;    // the start of a name, typed so far
    double typed_at = -1.0;  // ImGui's time of the last typed character
};

// The drawing area as Dear ImGui draws it: into the current ImGui window, between Begin and End.
class ImGuiArea final : public Area {
public:
    // `heading_font` may be null; headings then use the current font.
    // `list` may be null; the names of a list are then looked at only as rows come into view.
    // `keys` may be null; the list then takes the focus only from the pointer and Tab.
    // `text` may be null; ImGui then draws text itself, a glyph per character, left to right.
    explicit ImGuiArea(ImFont* heading_font = nullptr, ListCharacters* list = nullptr,
                       ListKeys* keys = nullptr, TextEngine* text = nullptr)
        : heading_font_(heading_font), list_(list), keys_(keys), text_(text) {}

    void heading(std::string_view text) override;
    void label(std::string_view text) override;
    void coloured_label(Colour colour, std::string_view text) override;
    void separator() override;
    void spinner() override;
    void progress_bar(float fraction, std::string_view text) override;
    bool button(std::string_view text) override;
    void horizontal(const std::function<void(Area&)>& contents) override;
    // Adds only the rows in view, and empty room for the others. The rows are one focusable
    // list: Up, Down, Page Up, Page Down, Home and End move the focus in it, typing the start
    // of a name jumps to the next row with that name, and the focused row is scrolled into
    // view. When nothing has the focus, the list takes it.
    void rows(std::size_t count, const std::function<void(Area&, std::size_t)>& row,
              const std::function<bool(std::size_t)>& settled) override;
    void row_names(std::size_t count,
                   const std::function<std::string_view(std::size_t)>& name) override;
    std::optional<Placement> last_placement() const override;
    std::optional<RowsPlacement> last_rows() const override { return rows_placement_; }

    // Whether something animated in this frame (a visible spinner) and wants the next one soon.
    bool wants_next_frame() const { return wants_next_frame_; }

    const MissingGlyphs& missing_glyphs() const { return missing_; }

    // What lays out the text, if not ImGui itself.
    TextEngine* text_engine() const { return text_; }

    // Tab and Shift+Tab: moves the keyboard focus to the next (or previous) focusable widget of
    // this frame, in the order they were drawn, wrapping around; from no visible focus to the
    // first (or last). The focus shows from the next frame on. Call after the frame's content,
    // before the ImGui window ends.
    void move_focus(bool forward);

private:
    void place();  // keeps elements of a row on one line
    void text(std::string_view value, bool heading = false);
    void note_missing(std::string_view value, bool heading = false);
    // Laid out by the text engine, in the current font's size; notes what it lacks.
    const ShapedText& shaped(std::string_view value, bool heading = false);
    // Draws `shaped` with its top left corner at `corner`, in the current text colour.
    void paint(const ShapedText& shaped, float x, float y);

    // The row that the keys and the typed characters of this frame lead to, if they move.
    std::optional<std::size_t> list_target(std::size_t count, std::size_t current, float page_rows);

    ImFont* heading_font_;
    ListCharacters* list_;
    ListKeys* keys_;
    TextEngine* text_;
    // The characters' edges of the text added last, in window coordinates, for screen readers.
    std::vector<std::pair<float, float>> characters_;
    std::function<std::string_view(std::size_t)> names_;  // of the list, for this frame
    std::optional<RowsPlacement> rows_placement_;
    unsigned list_row_ = 0;  // the ImGui id of the list's current row, for the Tab order
    bool in_row_ = false;
    bool first_in_row_ = false;
    bool wants_next_frame_ = false;
    MissingGlyphs missing_;
    std::vector<unsigned> focusable_;  // ImGui ids, in drawing order
};

}  // namespace installer
