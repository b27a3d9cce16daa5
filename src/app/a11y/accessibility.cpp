/*
 * Connects the window thread to a detached bridge thread through a shared Channel. Frames and key
 * questions go out through publish and ask_about_key, which wake the bridge; clicks and key
 * verdicts come back when the window takes them. Both sides own the Channel, so the bridge can
 * outlive this object.
 */
#include "app/a11y/accessibility.hpp"

#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/a11y/bus.hpp"

namespace installer {

using a11y::environment;

Accessibility::Accessibility(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

std::unique_ptr<Accessibility> Accessibility::start(const std::string& name,
                                                    const Repaint& repaint) {
    if (environment("NO_AT_BRIDGE") == "1") {
        return nullptr;
    }
    struct stat info {};
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    // A cheap check that avoids starting a thread in vain: either address, or a "bus" entry in the
    // runtime directory, is enough.
    const bool may_have_bus = !environment("AT_SPI_BUS_ADDRESS").empty() ||
                              !environment("DBUS_SESSION_BUS_ADDRESS").empty() ||
                              (!runtime.empty() && ::stat((runtime + "/bus").c_str(), &info) == 0);
    if (!may_have_bus) {
        return nullptr;
    }
    auto channel = std::make_shared<Channel>();
    channel->name = name;
    channel->repaint = repaint;
    channel->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (channel->wake_fd < 0) {
        return nullptr;
    }
    try {
        std::thread([channel] { a11y::run_bridge(channel); }).detach();
    } catch (const std::system_error&) {
        return nullptr;  // the window works without
    }
    return std::unique_ptr<Accessibility>(new Accessibility(std::move(channel)));
}

Accessibility::~Accessibility() {
    // The flag is set before the wake, so the woken thread finds it.
    channel_->stop = true;
    channel_->wake();
}

bool Accessibility::live() const {
    return channel_->live;
}

RowCopy& Accessibility::rows() {
    return *channel_->rows;
}

std::vector<std::string> Accessibility::take_clicks() {
    std::lock_guard lock(channel_->mutex);
    return channel_->clicks.take();
}

void Accessibility::publish(FrameRecord frame, std::vector<std::string> waiting_clicks) {
    bool clicks_left = false;
    {
        std::lock_guard lock(channel_->mutex);
        auto& notices = channel_->notices;
        for (std::string& notice : frame.notices) {
            // The next frame replaces latest, so notices are moved to a list of their own and
            // survive frames the bridge never saw. When the list is full, the oldest goes.
            if (notices.size() == a11y::kNoticesKept) {
                notices.erase(notices.begin());
            }
            notices.push_back(std::move(notice));
        }
        frame.notices.clear();
        channel_->latest = std::move(frame);
        clicks_left = channel_->clicks.delivered(std::move(waiting_clicks));
    }
    // Only the call that turns the flag from false to true wakes the bridge, so several frames in
    // a row cost one wake.
    if (!channel_->signalled.exchange(true)) {
        channel_->wake();
    }
    if (clicks_left) {
        channel_->repaint.request();  // one click per frame: the next frame takes the next one
    }
}

bool Accessibility::wants_keys() const {
    return channel_->live && channel_->keys_wanted;
}

void Accessibility::ask_about_key(KeyQuestion question) {
    {
        std::lock_guard lock(channel_->mutex);
        channel_->key_questions.push_back(std::move(question));
    }
    channel_->wake();
}

std::vector<KeyVerdict> Accessibility::take_key_verdicts() {
    std::lock_guard lock(channel_->mutex);
    // Leaves an empty list behind, so a verdict is handed out once.
    return std::exchange(channel_->key_verdicts, {});
}

}  // namespace installer
