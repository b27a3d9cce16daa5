#pragma once

#include <string>
#include <vector>

namespace installer::a11y {

// Clicks that screen readers asked for, by button name, from the request until the bridge has
// taken the frame that delivered them, the first frame in which a screen reader can hear what the
// click did. A request for a button that already has a click pending adds nothing: a client that
// floods the bus with requests starts the button's action once per round of events at most, and
// only while it keeps asking, yet each request that a person makes still clicks once.
class ClickQueue {
public:
    // False when a click on `button` is pending already.
    bool request(const std::string& button);
    // The clicks for the next frame; they stay pending until `seen`.
    std::vector<std::string> take();
    // The frame is done; the clicks in `waiting` could not be delivered in it and stay queued.
    // Returns whether any click is left for a later frame.
    bool delivered(std::vector<std::string> waiting);
    // The bridge took the last frame published, with what the delivered clicks did.
    void seen();

private:
    std::vector<std::string> queued_;
    std::vector<std::string> in_frame_;
    std::vector<std::string> unseen_;  // delivered; their frame has not reached the bridge yet
};

}  // namespace installer::a11y
