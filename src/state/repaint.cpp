/*
 * Merges redraw requests from many threads into few wake-ups: the request that sets pending calls
 * wake, and take_pending re-arms it.
 */
#include "state/repaint.hpp"

#include <utility>

namespace installer {

Repaint::Repaint() : channel_(std::make_shared<Channel>()) {}

void Repaint::request() const noexcept {
    channel_->requests.fetch_add(1, std::memory_order_relaxed);
    if (channel_->pending.exchange(true, std::memory_order_acq_rel)) {
        return;  // the window has not drawn since the last wake-up; that frame will show this
    }
    // Held during the call, so wake must not call attach or detach, which lock this same
    // non-recursive mutex.
    std::lock_guard lock(channel_->wake_mutex);
    if (channel_->wake) {
        channel_->wake();
    }
}

// A request made before attaching leaves pending set, so later ones wake nothing until
// take_pending runs.
void Repaint::attach(std::function<void()> wake) const {
    std::lock_guard lock(channel_->wake_mutex);
    channel_->wake = std::move(wake);
}

void Repaint::detach() const {
    std::lock_guard lock(channel_->wake_mutex);
    channel_->wake = nullptr;
}

bool Repaint::take_pending() const noexcept {
    return channel_->pending.exchange(false, std::memory_order_acq_rel);
}

std::uint64_t Repaint::requests() const noexcept {
    return channel_->requests.load(std::memory_order_relaxed);
}

}  // namespace installer
