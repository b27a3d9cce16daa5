/*
 * Turns row widgets into compact copies and back, and changes the list of copies that a second
 * thread reads. Each change to `rows_` happens under the lock and the counter rises after it, so a
 * reader that sees the new count also finds the new rows.
 */
#include "ui/row_copy.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "state/text.hpp"

namespace installer {

CopiedRow copy_row(const Widget& row) {
    CopiedRow copy;
    for (const Widget& element : row.children) {
        if (element.kind == Widget::Kind::Notice) {
            continue;  // heard once, not shown
        }
        // Checked after notices are skipped, so label, notice, label still fills both slots; a
        // third element that is no notice ends the copy.
        if (copy.size == copy.elements.size()) {
            break;
        }
        CopiedElement& into = copy.elements[copy.size++];
        into.text = lossy_utf8(element.text);
        into.fraction = element.fraction;
        into.kind = element.kind;
        into.coloured = element.coloured;
        into.colour = element.colour;
    }
    return copy;
}

Widget row_widget(const CopiedRow& row, const Bounds& place) {
    Widget widget;
    widget.kind = Widget::Kind::Row;
    widget.bounds = place;
    for (std::size_t i = 0; i < row.size; ++i) {
        const CopiedElement& element = row.elements[i];
        Widget& child = widget.children.emplace_back();
        child.kind = element.kind;
        child.text = element.text;
        child.fraction = element.fraction;
        child.coloured = element.coloured;
        child.colour = element.colour;
        // The copy keeps no places, so each element gets the whole row's bounds.
        child.bounds = place;
    }
    return widget;
}

void RowCopy::reset(std::size_t count) {
    std::vector<CopiedRow> rows;
    rows.reserve(count);  // appending never moves the rows a reader may be looking at
    {
        std::lock_guard lock(mutex_);
        rows_.swap(rows);
    }
    expected_ = count;
    // Both positions index the old list, so they restart at the top.
    frontier = 0;
    sweep = 0;
    ++unseen_changes_;
    // The old rows go outside the lock.
}

void RowCopy::append(std::vector<CopiedRow> rows) {
    if (rows.empty()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
                     std::make_move_iterator(rows.end()));
    }
    ++unseen_changes_;
}

bool RowCopy::set(std::size_t index, CopiedRow row, bool seen) {
    // A row not yet appended is refused, and an equal one costs neither lock nor count.
    if (index >= rows_.size() || rows_[index] == row) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        rows_[index] = std::move(row);
    }
    // A change in view is told only by the return value.
    if (!seen) {
        ++unseen_changes_;
    }
    return true;
}

}  // namespace installer
