#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace installer {

// Lets any thread ask the window for a new frame as soon as possible.
//
// Copies share one channel. Requests are coalesced: between two frames only the first request
// wakes the window thread, so a download that reports every chunk cannot flood the event loop.
// Once the window has detached itself, requests are still counted but wake nothing, which keeps
// the handle safe for a worker that outlives the window.
class Repaint {
public:
    // A handle that is connected to no window (for the worker in tests, and before the window
    // attaches itself).
    Repaint();

    // Thread-safe; never blocks on the window thread for longer than one wake-up call.
    void request() const noexcept;

    // Window side: `wake` is called (from any thread) when a request arrives while none is
    // pending. It must be safe to call from any thread until `detach` returns.
    void attach(std::function<void()> wake) const;
    // After this returns, `wake` is never called again.
    void detach() const;
    // Clears the pending flag; the window calls it just before it draws a frame, so requests
    // that arrive during the frame wake it once more. Returns whether a request was pending.
    bool take_pending() const noexcept;

    // Every request ever made through this channel, woken or coalesced.
    std::uint64_t requests() const noexcept;

private:
    struct Channel {
        std::atomic<bool> pending{false};
        std::atomic<std::uint64_t> requests{0};
        std::mutex wake_mutex;  // held while waking, so detach waits for a wake in flight
        std::function<void()> wake;
    };
    std::shared_ptr<Channel> channel_;
};

}  // namespace installer
