#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/a11y/keys.hpp"
#include "state/repaint.hpp"
#include "ui/frame_record.hpp"
#include "ui/row_copy.hpp"

namespace installer {

// The window on the desktop's accessibility bus (AT-SPI 2), so that screen readers can read it
// and press its button. The bus is served by a thread of its own, which only ever sees the last
// recorded frame: a frame never waits for the bus.
class Accessibility {
public:
    // Starts the bridge when the desktop can have an accessibility bus: AT_SPI_BUS_ADDRESS names
    // one, or there is a session bus to ask for it. Otherwise, or with NO_AT_BRIDGE=1, nothing
    // is started and the result is null. `repaint` asks the window for a frame.
    static std::unique_ptr<Accessibility> start(const std::string& name, const Repaint& repaint);

    // Asks the thread to end and leaves without waiting: a call on the bus may take a moment.
    ~Accessibility();
    Accessibility(const Accessibility&) = delete;
    Accessibility& operator=(const Accessibility&) = delete;

    // Window thread. Whether a screen reader can see the window, so frames are worth recording.
    bool live() const;
    // Window thread: the copy of the list's rows that frames keep up to date.
    RowCopy& rows();
    // Window thread, before a frame: the buttons to click in it, by caption.
    std::vector<std::string> take_clicks();
    // Window thread, after a frame: what it drew, and the clicks it could not deliver yet.
    void publish(FrameRecord frame, std::vector<std::string> waiting_clicks);

    // Window thread. Whether a screen reader listens to keys, so each key is asked about first.
    bool wants_keys() const;
    // Window thread: asks whether the screen reader keeps this key. The answer comes later,
    // through `take_key_verdicts`, and a repaint request announces it.
    void ask_about_key(KeyQuestion question);
    std::vector<KeyVerdict> take_key_verdicts();

    struct Channel;

private:
    explicit Accessibility(std::shared_ptr<Channel> channel);
    std::shared_ptr<Channel> channel_;
};

}  // namespace installer
