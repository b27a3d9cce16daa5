#include <poll.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <algorithm>

#include "app/a11y/bus.hpp"
#include "state/text.hpp"

namespace installer::a11y {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Screen readers hear of changes at most this often; a worker's 20,000 updates a second turn
// into ten rounds of events.
constexpr auto kEventInterval = 100ms;

}  // namespace

int find_object(sd_bus*, const char* path, const char* interface, void* userdata, void** found,
                sd_bus_error*) {
    return static_cast<Bridge*>(userdata)->find(path, interface, found);
}

// --- The bridge ---

int Bridge::find(const char* path, const char* interface, void** found) {
    std::optional<Node> node = tree_.find(path);
    if (!node) {
        return 0;
    }
    const std::string_view name(interface);
    const bool has = name == "org.a11y.atspi.Accessible" ||
                     (name == "org.a11y.atspi.Application" && node->is_application()) ||
                     (name == "org.a11y.atspi.Component" && !node->is_application()) ||
                     (name == "org.a11y.atspi.Text" && node->has_text) ||
                     (name == "org.a11y.atspi.Value" && node->has_value) ||
                     (name == "org.a11y.atspi.Action" && node->has_action);
    if (!has) {
        return 0;
    }
    Target& target = targets_[next_target_++ % targets_.size()];
    target.bridge = this;
    target.node = std::move(*node);
    *found = &target;
    return 1;
}

std::string Bridge::ask_session_bus_for_address() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) {
        return {};
    }
    BusPtr session(raw);
    sd_bus_set_method_call_timeout(session.get(), kCallTimeoutUsec);
    BusError error;
    sd_bus_message* reply_raw = nullptr;
    if (sd_bus_call_method(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                           "GetAddress", &error.error, &reply_raw, "") < 0) {
        return {};
    }
    MessagePtr reply(reply_raw);
    const char* address = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &address) < 0 || address == nullptr) {
        return {};
    }
    return address;
}

bool Bridge::connect() {
    std::string address = environment("AT_SPI_BUS_ADDRESS");
    if (address.empty()) {
        address = ask_session_bus_for_address();
    }
    if (address.empty() || channel_->stop) {
        return false;
    }
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) {
        return false;
    }
    bus_.reset(raw);
    sd_bus_set_description(raw, "accessibility");
    sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0) {
        return false;
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(raw, &unique) < 0 || unique == nullptr) {
        return false;
    }
    unique_name_ = unique;
    return true;
}

bool Bridge::embed() {
    const std::string prefix(a11y::kObjectPrefix);
    for (const auto& [interface, vtable] :
         {std::pair{"org.a11y.atspi.Accessible", kAccessible},
          std::pair{"org.a11y.atspi.Application", kApplication},
          std::pair{"org.a11y.atspi.Component", kComponent},
          std::pair{"org.a11y.atspi.Text", kText}, std::pair{"org.a11y.atspi.Value", kValue},
          std::pair{"org.a11y.atspi.Action", kAction}}) {
        if (sd_bus_add_fallback_vtable(bus_.get(), nullptr, prefix.c_str(), interface, vtable,
                                       find_object, this) < 0) {
            return false;
        }
    }
    if (sd_bus_add_object_vtable(bus_.get(), nullptr, "/org/a11y/atspi/cache",
                                 "org.a11y.atspi.Cache", kCache, nullptr) < 0) {
        return false;
    }
    // A registry that restarts has forgotten us: each new owner of its name is told again.
    if (sd_bus_add_match(bus_.get(), nullptr,
                         "type='signal',sender='org.freedesktop.DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='org.a11y.atspi.Registry'",
                         registry_changed, this) < 0) {
        return false;
    }
    return announce();
}

int Bridge::registry_changed(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) >= 0 &&
        new_owner != nullptr && *new_owner != '\0') {
        static_cast<Bridge*>(userdata)->registry_back_ = true;  // not from inside a callback
    }
    return 0;
}

bool Bridge::announce() {
    // The registry lists us on the desktop and answers with the desktop's own reference.
    const std::string root(a11y::kRootPath);
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus_.get(), "org.a11y.atspi.Registry", root.c_str(),
                           "org.a11y.atspi.Socket", "Embed", &error.error, &raw, "(so)",
                           unique_name_.c_str(), root.c_str()) < 0) {
        return false;
    }
    MessagePtr reply(raw);
    const char* name = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "(so)", &name, &path) >= 0) {
        desktop_name_ = name;
        desktop_path_ = path;
    }
    keys_ = watch_keys(bus_.get(), channel_);  // null: keys go to the window unasked
    return true;
}

void Bridge::send(const a11y::Event& event) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus_.get(), &raw, event.path.c_str(), event.interface.c_str(),
                                  event.member.c_str()) < 0) {
        return;
    }
    MessagePtr signal(raw);
    int r = sd_bus_message_append(raw, "sii", event.detail.c_str(), event.detail1, event.detail2);
    if (r >= 0) {
        switch (event.data) {
            case a11y::Event::Data::Int:
                r = sd_bus_message_append(raw, "v", "i", 0);
                break;
            case a11y::Event::Data::Text:
                r = sd_bus_message_append(raw, "v", "s", event.text.c_str());
                break;
            case a11y::Event::Data::Number:
                r = sd_bus_message_append(raw, "v", "d", event.number);
                break;
            case a11y::Event::Data::Object:
                r = sd_bus_message_append(raw, "v", "(so)", unique_name_.c_str(),
                                          event.text.c_str());
                break;
        }
    }
    if (r >= 0) {
        r = sd_bus_message_append(raw, "a{sv}", 0);
    }
    if (r >= 0) {
        sd_bus_send(bus_.get(), raw, nullptr);  // queued; the loop writes it out
    }
}

// Takes the last recorded frame, if a new one came, and tells listeners what changed.
// Takes the last recorded frame, if a new one came, and tells listeners what changed. Rows out
// of view are told of as one change of the frame, however many changed: a list of 100,000 rows
// that appears is one event, not 100,000.
void Bridge::update() {
    channel_->signalled = false;  // a frame published from now on wakes us again
    std::optional<FrameRecord> frame;
    std::vector<std::string> heard;
    {
        std::lock_guard lock(channel_->mutex);
        frame.swap(channel_->latest);
        heard.swap(channel_->notices);
        if (frame) {
            channel_->clicks.seen();
        }
    }
    const std::uint64_t unseen = channel_->rows->unseen_changes();
    const bool rows_changed = unseen != unseen_changes_;
    unseen_changes_ = unseen;
    const bool frame_changed = frame && *frame != tree_.frame();
    if (frame_changed) {
        // Notices of the frame itself (the end of the run) are heard when they first come.
        const auto& before = tree_.frame().widgets;
        for (const Widget& widget : frame->widgets) {
            const auto same = [&](const Widget& old) {
                return old.kind == widget.kind && old.text == widget.text;
            };
            if (widget.kind == Widget::Kind::Notice &&
                std::find_if(before.begin(), before.end(), same) == before.end()) {
                heard.push_back(widget.text);
            }
        }
    }
    std::vector<a11y::Event> events;
    if (frame_changed || !heard.empty()) {
        if (!heard.empty()) {
            notice_.clear();
            for (const std::string& text : heard) {
                notice_ += (notice_.empty() ? "" : ". ") + lossy_utf8(text);
            }
        }
        a11y::Tree next(channel_->name, frame_changed ? std::move(*frame) : tree_.frame(),
                        channel_->rows, notice_);
        events = a11y::changes(tree_, next);
        tree_ = std::move(next);
    }
    if (!heard.empty()) {
        // Screen readers speak a notification when it shows.
        a11y::Event event;
        event.path = a11y::Tree::notice_path();
        event.interface = "org.a11y.atspi.Event.Object";
        event.member = "StateChanged";
        event.detail = "showing";
        event.detail1 = 1;
        events.push_back(std::move(event));
    }
    if (rows_changed) {
        a11y::Event event;
        const auto list = tree_.list();
        event.path = list ? list->path : tree_.fixed()[1].path;
        event.interface = "org.a11y.atspi.Event.Object";
        event.member = "VisibleDataChanged";
        events.push_back(std::move(event));
    }
    for (const a11y::Event& event : events) {
        send(event);
    }
}

std::uint64_t monotonic_usec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

// Answers calls and sends events until the bus goes away or the window ends. Sleeps in poll
// while nothing happens, so an idle window stays idle.
void Bridge::serve() {
    bool update_wanted = true;
    Clock::time_point next_update = Clock::now();
    for (;;) {
        int r = 0;
        do {
            r = sd_bus_process(bus_.get(), nullptr);
        } while (r > 0);
        if (r < 0 || channel_->stop) {
            return;
        }
        if (registry_back_) {
            registry_back_ = false;
            announce();  // a registry that fails here is gone again; its successor asks anew
            continue;
        }
        const auto now = Clock::now();
        if (update_wanted && now >= next_update) {
            update();
            update_wanted = false;
            next_update = now + kEventInterval;
            continue;  // the events are queued; let sd-bus write them
        }

        int timeout_ms = -1;
        if (update_wanted) {
            timeout_ms = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(next_update - now).count());
        }
        std::uint64_t bus_deadline = 0;
        if (sd_bus_get_timeout(bus_.get(), &bus_deadline) >= 0 && bus_deadline != UINT64_MAX) {
            const std::uint64_t current = monotonic_usec();
            const auto wait = static_cast<int>(
                bus_deadline > current ? (bus_deadline - current + 999U) / 1000U : 0U);
            timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
        }
        const int events = sd_bus_get_events(bus_.get());
        if (events < 0) {
            return;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(events), 0},
                         {channel_->wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!::read(channel_->wake_fd, &count, sizeof count);
            update_wanted = true;
            if (keys_) {
                forward_keys(*keys_);  // at once: the window holds these keys until answered
            }
        }
    }
}

void run_bridge(const std::shared_ptr<Accessibility::Channel>& channel) {
    try {
        Bridge bridge(channel);
        if (!bridge.connect() || !bridge.embed()) {
            return;  // no accessibility bus after all: the window goes on without
        }
        channel->live = true;
        channel->repaint.request();  // a frame to record
        bridge.serve();
    } catch (...) {
        // Out of memory: the window goes on without a screen reader.
    }
    channel->live = false;
}

}  // namespace installer::a11y
