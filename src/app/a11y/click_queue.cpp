/*
 * Carries each button name from `queued_` through `in_frame_` to `unseen_`, until `seen` drops it.
 * The class takes no lock itself; the bridge calls it with the channel's mutex held.
 */
#include "app/a11y/click_queue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace installer::a11y {

bool ClickQueue::request(const std::string& button) {
    const auto pending = [&](const std::vector<std::string>& clicks) {
        return std::find(clicks.begin(), clicks.end(), button) != clicks.end();
    };
    if (pending(queued_) || pending(in_frame_) || pending(unseen_)) {
        return false;
    }
    queued_.push_back(button);
    return true;
}

std::vector<std::string> ClickQueue::take() {
    // Copied, not moved, because the same names are returned below.
    in_frame_.insert(in_frame_.end(), queued_.begin(), queued_.end());
    return std::exchange(queued_, {});
}

bool ClickQueue::delivered(std::vector<std::string> waiting) {
    unseen_.insert(unseen_.end(), std::make_move_iterator(in_frame_.begin()),
                   std::make_move_iterator(in_frame_.end()));
    in_frame_.clear();
    // Clicks held back go in front, ahead of requests that came during the frame.
    queued_.insert(queued_.begin(), std::make_move_iterator(waiting.begin()),
                   std::make_move_iterator(waiting.end()));
    return !queued_.empty();
}

void ClickQueue::seen() {
    unseen_.clear();
}

}  // namespace installer::a11y
