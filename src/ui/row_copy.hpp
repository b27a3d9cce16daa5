#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ui/frame_record.hpp"

namespace installer {

// One element of a copied row, without a place: the place follows from the row's index.
struct CopiedElement {
    std::string text;  // valid UTF-8
    float fraction = 0.0F;
    Widget::Kind kind = Widget::Kind::Label;
    bool coloured = false;
    Colour colour;
    bool operator==(const CopiedElement&) const = default;
};

// A row of the list holds the name and what has become of the program: two elements.
struct CopiedRow {
    std::array<CopiedElement, 2> elements;
    std::uint8_t size = 0;
    bool operator==(const CopiedRow&) const = default;
};

// The row's first two elements; texts that are not UTF-8 read with U+FFFD.
CopiedRow copy_row(const Widget& row);
// The row as a widget of kind Row, it and its elements at `place`.
Widget row_widget(const CopiedRow& row, const Bounds& place);

// A compact copy of every row of the window's list, kept from frame to frame for screen readers:
// the window draws only the rows in view, and a screen reader reads the others from here.
//
// The window thread is its only writer and reads it without the lock; it takes the lock for
// each change. The accessibility bus thread reads it under the lock.
class RowCopy {
public:
    // --- Window thread ---
    // The rows copied so far: a new list is copied a part at a time, from the top.
    std::size_t size() const { return rows_.size(); }
    // The rows of the list, copied or not.
    std::size_t expected() const { return expected_; }
    const CopiedRow& at(std::size_t index) const { return rows_[index]; }
    // A new list of `count` rows, none copied yet.
    void reset(std::size_t count);
    // Copies the next rows of the list.
    void append(std::vector<CopiedRow> rows);
    // Whether the row changed; `seen` tells whether it is in view.
    bool set(std::size_t index, CopiedRow row, bool seen);

    // Where the recorder goes on next time: the first row that can still change, and the next
    // row of its slow round through the whole list.
    std::size_t frontier = 0;
    std::size_t sweep = 0;

    // --- Any thread ---
    // Counts new lists and changes of rows out of view, the ones a screen reader hears of as
    // one change of the whole list.
    std::uint64_t unseen_changes() const { return unseen_changes_.load(); }

    // --- Accessibility bus thread ---
    template <class F>
    decltype(auto) read(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(rows_);
    }

private:
    mutable std::mutex mutex_;
    std::vector<CopiedRow> rows_;
    std::size_t expected_ = 0;
    std::atomic<std::uint64_t> unseen_changes_{0};
};

}  // namespace installer
