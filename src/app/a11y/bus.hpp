#pragma once

// What the interface files of the bridge share: sd-bus's handles, the objects calls are addressed
// to, and the bridge they ask. Only the files of this folder include it.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/a11y/accessibility.hpp"
#include "app/a11y/click_queue.hpp"
#include "app/a11y/geometry.hpp"
#include "app/a11y/tree.hpp"
#include "ui/row_copy.hpp"

namespace installer {

struct Accessibility::Channel {
    std::string name;
    Repaint repaint;
    int wake_fd = -1;  // eventfd: a new frame was recorded, or the bridge should end
    std::atomic<bool> live{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> signalled{false};    // the bridge has been woken for the latest frame
    std::atomic<bool> keys_wanted{false};  // a screen reader listens to keys

    // Guards the ones below; held only to move values, never while talking to the bus.
    std::mutex mutex;
    std::optional<FrameRecord> latest;
    // What screen readers are to hear once, from all frames since the bridge last looked: the
    // last few (a run in which everything fails is heard of as its last failures).
    std::vector<std::string> notices;
    // Every row of the window's list; the window writes it, the bridge reads it.
    std::shared_ptr<RowCopy> rows = std::make_shared<RowCopy>();
    a11y::ClickQueue clicks;
    std::vector<KeyQuestion> key_questions;  // no more than the window's key queue holds
    std::vector<KeyVerdict> key_verdicts;

    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }
    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);  // a full counter wakes the bridge as well
    }
};

}  // namespace installer

namespace installer::a11y {

constexpr std::uint64_t kCallTimeoutUsec = 10'000'000;

constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kLocale = "de";
constexpr const char* kClick = "click";
// Notices kept for the bridge between two of its rounds.
constexpr std::size_t kNoticesKept = 3;

class Bridge;
class KeyForwarder;

// Screen readers' key listeners, followed on the bus, and the keys asked about (keys_bus.cpp).
std::shared_ptr<KeyForwarder> watch_keys(sd_bus* bus,
                                         std::shared_ptr<Accessibility::Channel> channel);
void forward_keys(KeyForwarder& keys);

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
};

// The value of an environment variable; empty when it is not set.
inline std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// sd-bus is C: nothing may unwind through it.
template <class F>
int guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return -ENOMEM;
    }
}

// What sd-bus hands to the handlers: the object a call is addressed to, as it stands now.
struct Target {
    Bridge* bridge = nullptr;
    Node node;
};

class Bridge {
public:
    explicit Bridge(std::shared_ptr<Accessibility::Channel> channel)
        : channel_(std::move(channel)), tree_(channel_->name, FrameRecord{}, channel_->rows) {}

    bool connect();
    bool embed();
    void serve();

    // For the handlers.
    const a11y::Tree& tree() const { return tree_; }
    const Node& node(const Target& target) const { return target.node; }
    const char* unique_name() const { return unique_name_.c_str(); }
    const std::string& desktop_name() const { return desktop_name_; }
    const std::string& desktop_path() const { return desktop_path_; }
    std::int32_t id = 0;  // given by the registry

    // A click request from a screen reader: the next frame reports it as a click, unless one
    // is on its way already.
    void click(const Node& button) {
        bool queued = false;
        {
            std::lock_guard lock(channel_->mutex);
            queued = channel_->clicks.request(button.name);
        }
        if (queued) {
            channel_->repaint.request();
        }
    }

    int find(const char* path, const char* interface, void** found);

private:
    void update();
    void send(const a11y::Event& event);
    bool announce();  // Embed: the registry lists us on the desktop
    static int registry_changed(sd_bus_message* signal, void* userdata, sd_bus_error*);
    std::string ask_session_bus_for_address();

    std::shared_ptr<Accessibility::Channel> channel_;
    BusPtr bus_;
    std::string unique_name_;
    std::string desktop_name_;
    std::string desktop_path_ = kNullPath;
    a11y::Tree tree_;
    std::uint64_t unseen_changes_ = 0;  // of the rows, as last told
    std::string notice_;                // what screen readers were told last
    // The objects of the calls being dispatched. sd-bus asks for the object of a call and runs
    // its handler right away, a few objects per call at most; a ring of them outlives that.
    std::array<Target, 16> targets_;
    std::size_t next_target_ = 0;
    bool registry_back_ = false;          // a registry took the name again: embed anew
    std::shared_ptr<KeyForwarder> keys_;  // after `bus_`: goes first, with its calls
};

const Target& target_of(void* userdata);
int append_reference(sd_bus_message* message, const Bridge& bridge, const Node* node);
int reply_reference(sd_bus_message* call, const Bridge& bridge, const Node* node);
// A reference to `node`, or to the null object.
inline int reply_reference(sd_bus_message* call, const Bridge& bridge,
                           const std::optional<Node>& node) {
    return reply_reference(call, bridge, node ? &*node : nullptr);
}
// The arguments (x, y, coordinate type) that name a point.
int read_point(sd_bus_message* call, Point& point, std::uint32_t& coords);
int append_dictionary(sd_bus_message* message,
                      const std::vector<std::pair<std::string, std::string>>& entries);

// Builds a method return with `fill`, then sends it.
template <class F>
int reply_with(sd_bus_message* call, F&& fill) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0) {
        return r;
    }
    MessagePtr reply(raw);
    r = fill(reply.get());
    if (r < 0) {
        return r;
    }
    return sd_bus_send(nullptr, reply.get(), nullptr);
}

// Text attributes of a label: its colour where the view set one.
std::vector<std::pair<std::string, std::string>> text_attributes(const Node& node);

#define INSTALLER_GETTER(name)                                                      \
    int name(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, \
             void* userdata, sd_bus_error*)

// Shared by several interfaces.
INSTALLER_GETTER(get_version);
INSTALLER_GETTER(get_name);
int method_refuse(sd_bus_message* call, void*, sd_bus_error*);

// The node's bounds in the coordinates a client asked for, rounded to pixels; a zero box for a
// coordinate type AT-SPI does not define.
Box box_of(const Bridge& bridge, const Node& node, std::uint32_t coords);

// One table per interface, in the file of that interface.
extern const sd_bus_vtable kAccessible[];
extern const sd_bus_vtable kApplication[];
extern const sd_bus_vtable kCache[];
extern const sd_bus_vtable kComponent[];
extern const sd_bus_vtable kText[];
extern const sd_bus_vtable kValue[];
extern const sd_bus_vtable kAction[];

int find_object(sd_bus*, const char* path, const char* interface, void* userdata, void** found,
                sd_bus_error*);
void run_bridge(const std::shared_ptr<Accessibility::Channel>& channel);

}  // namespace installer::a11y
