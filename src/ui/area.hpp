#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace installer {

struct Colour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
    bool operator==(const Colour&) const = default;
};

// Where an element was placed, in window coordinates.
struct Bounds {
    float x = 0.0F;
    float y = 0.0F;
    float width = 0.0F;
    float height = 0.0F;
    bool operator==(const Bounds&) const = default;
};

// The one colour the view sets itself.
inline constexpr Colour kErrorRed{255, 0, 0, 255};

// The drawing area of one frame: it stacks what is added to it from top to bottom. The window
// draws through Dear ImGui; tests record the calls instead.
class Area {
public:
    virtual ~Area() = default;

    virtual void heading(std::string_view text) = 0;
    virtual void label(std::string_view text) = 0;
    virtual void coloured_label(Colour colour, std::string_view text) = 0;
    virtual void separator() = 0;
    // Keeps frames coming for as long as it is drawn.
    virtual void spinner() = 0;
    // `fraction` is clamped to 0..1; `text` is shown on the bar as it is.
    virtual void progress_bar(float fraction, std::string_view text) = 0;
    // True in the frame in which the button was clicked.
    virtual bool button(std::string_view text) = 0;
    // Places what `contents` adds left to right, without wrapping.
    virtual void horizontal(const std::function<void(Area&)>& contents) = 0;
    // `count` rows of equal height, one below the other; `row` adds the row at an index to the
    // area it is given. An area on a screen may add only the rows in view, but keeps the room of
    // all of them, so that scrolling reaches every one. Areas that place nothing add them all.
    // `settled` tells whether the row at an index can still change: rows settle in list order,
    // so an area that keeps rows from one frame to the next need only look at the rows from the
    // first unsettled one of the last frame up to the first unsettled one now.
    virtual void rows(std::size_t count, const std::function<void(Area&, std::size_t)>& row,
                      const std::function<bool(std::size_t)>& settled) {
        (void)settled;
        for (std::size_t index = 0; index < count; ++index) {
            row(*this, index);
        }
    }

    // The names of the `count` rows that `rows` will add, all of them, before any is added: an
    // area that must prepare for the characters of a list (a glyph atlas) can take them at once,
    // instead of a screenful at a time. `name` gives the name of the row at an index. A list does
    // not change once it has come, so an area looks at it only when it is new.
    virtual void row_names(std::size_t count,
                           const std::function<std::string_view(std::size_t)>& name) {
        (void)count;
        (void)name;
    }

    // Tells screen readers `text` as a notification, without drawing anything: the end of the
    // run, or a program that failed. Screen readers hear it once, when it first comes; an area
    // on a screen has nothing to do for it.
    virtual void announce(std::string_view text) { (void)text; }

    // Where the element added last went and whether it has keyboard focus, for the accessibility
    // tree. Areas that place nothing on a screen know neither.
    struct Placement {
        Bounds bounds;
        bool focused = false;
        // Each character's left and right edge (window x), in the text's own order, as drawn;
        // empty when the area does not know them.
        std::vector<std::pair<float, float>> characters;
    };
    virtual std::optional<Placement> last_placement() const { return std::nullopt; }

    // Where the rows of the last `rows` call are, as an area on a screen placed them: the rows
    // in view, the distance from one row to the next, and the row that has the keyboard focus
    // (also while it is scrolled away). Areas that place nothing know none of it.
    struct RowsPlacement {
        std::size_t first = 0;  // the first row in view
        std::size_t end = 0;    // one past the last row in view
        float pitch = 0.0F;
        std::optional<std::size_t> focused;
    };
    virtual std::optional<RowsPlacement> last_rows() const { return std::nullopt; }
};

}  // namespace installer
