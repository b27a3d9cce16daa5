// Keys for the screen reader: the registry's device event controller hears of each key before
// the window acts on it, as GTK's bridge does, and may keep it (Orca's own commands). It is asked
// only while some client listens to keys, so a desktop without a screen reader pays nothing.
#include <map>
#include <set>
#include <string_view>

#include "app/a11y/bus.hpp"

namespace installer::a11y {

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kControllerPath = "/org/a11y/atspi/registry/deviceeventcontroller";
constexpr const char* kController = "org.a11y.atspi.DeviceEventController";
constexpr const char* kListenerSignals = "org.a11y.atspi.DeviceEventListener";
constexpr const char* kDbus = "org.freedesktop.DBus";

// Listeners beyond this many are not followed one by one: a client that registers without end
// cannot grow memory, and keys are asked about all the same.
constexpr std::size_t kMaxListeners = 1024;

constexpr std::uint64_t kVerdictTimeoutUsec =
    std::chrono::duration_cast<std::chrono::microseconds>(kScreenReaderTimeout).count();

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

bool sent_by(sd_bus_message* message, std::string_view name) {
    const char* sender = sd_bus_message_get_sender(message);
    return sender != nullptr && !name.empty() && name == sender;
}

}  // namespace

class KeyForwarder {
public:
    KeyForwarder(sd_bus* bus, std::shared_ptr<Accessibility::Channel> channel)
        : bus_(bus), channel_(std::move(channel)) {}
    KeyForwarder(const KeyForwarder&) = delete;
    KeyForwarder& operator=(const KeyForwarder&) = delete;
    ~KeyForwarder() { channel_->keys_wanted = false; }

    bool start() {
        sd_bus_slot* raw = nullptr;
        if (sd_bus_match_signal(bus_, &raw, nullptr, kControllerPath, kListenerSignals, nullptr,
                                on_listener_signal, this) < 0) {
            return false;
        }
        listener_match_.reset(raw);
        if (sd_bus_match_signal(bus_, &raw, kDbus, "/org/freedesktop/DBus", kDbus,
                                "NameOwnerChanged", on_name_owner, this) < 0) {
            return false;
        }
        owner_match_.reset(raw);
        // Only the registry's word counts on who listens: any client could send its signals.
        BusError error;
        sd_bus_message* reply_raw = nullptr;
        if (sd_bus_call_method(bus_, kDbus, "/org/freedesktop/DBus", kDbus, "GetNameOwner",
                               &error.error, &reply_raw, "s", kRegistry) < 0) {
            return false;
        }
        MessagePtr reply(reply_raw);
        const char* owner = nullptr;
        if (sd_bus_message_read(reply.get(), "s", &owner) < 0 || owner == nullptr) {
            return false;
        }
        registry_ = owner;
        query_listeners();
        return true;
    }

    // Asks about the keys that the window queued, or answers at once while nobody listens.
    void forward() {
        std::vector<KeyQuestion> questions;
        {
            std::lock_guard lock(channel_->mutex);
            questions.swap(channel_->key_questions);
        }
        std::vector<KeyVerdict> verdicts;
        for (const KeyQuestion& question : questions) {
            if (!channel_->keys_wanted || !ask(question)) {
                verdicts.push_back({question.serial, false});
            }
        }
        answer(std::move(verdicts));
    }

private:
    bool ask(const KeyQuestion& question) {
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_call(bus_, &raw, kRegistry, kControllerPath, kController,
                                           "NotifyListenersSync") < 0) {
            return false;
        }
        MessagePtr call(raw);
        // The registry reads (uinnisb), whatever its interface description says.
        const KeyStroke& stroke = question.stroke;
        if (sd_bus_message_append(raw, "(uinnisb)", stroke.released ? 1U : 0U, stroke.keysym,
                                  stroke.hw_code, stroke.modifiers, stroke.timestamp,
                                  stroke.text.c_str(), stroke.is_text ? 1 : 0) < 0) {
            return false;
        }
        sd_bus_slot* slot = nullptr;
        if (sd_bus_call_async(bus_, &slot, raw, on_verdict, this, kVerdictTimeoutUsec) < 0) {
            return false;
        }
        std::uint64_t cookie = 0;
        sd_bus_message_get_cookie(raw, &cookie);
        calls_.emplace(cookie, std::pair{question.serial, SlotPtr(slot)});
        return true;
    }

    void answer(std::vector<KeyVerdict> verdicts) {
        if (verdicts.empty()) {
            return;
        }
        {
            std::lock_guard lock(channel_->mutex);
            auto& all = channel_->key_verdicts;
            all.insert(all.end(), verdicts.begin(), verdicts.end());
        }
        channel_->repaint.request();  // after unlocking: the window takes them in its next frame
    }

    void query_listeners() {
        sd_bus_slot* raw = nullptr;
        if (sd_bus_call_method_async(bus_, &raw, kRegistry, kControllerPath, kController,
                                     "GetKeystrokeListeners", on_listeners, this, "") >= 0) {
            query_.reset(raw);
        }
    }

    void listeners_changed() { channel_->keys_wanted = !listeners_.empty(); }

    // The registry's list: the reply holds every listener up to its sending, signals the later
    // changes.
    static int on_listeners(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<KeyForwarder*>(userdata);
        return guarded([&] {
            if (sd_bus_message_is_method_error(reply, nullptr)) {
                return 0;
            }
            std::set<std::pair<std::string, std::string>> listeners;
            int r = sd_bus_message_enter_container(reply, 'a', "(souua(iisi)u(bbb))");
            while (r > 0) {
                r = sd_bus_message_enter_container(reply, 'r', "souua(iisi)u(bbb)");
                if (r <= 0) {
                    break;
                }
                const char* name = nullptr;
                const char* path = nullptr;
                if (sd_bus_message_read(reply, "so", &name, &path) < 0 ||
                    sd_bus_message_skip(reply, "uua(iisi)u(bbb)") < 0 ||
                    sd_bus_message_exit_container(reply) < 0) {
                    return 0;
                }
                if (listeners.size() < kMaxListeners) {
                    listeners.emplace(name, path);
                }
            }
            self.listeners_ = std::move(listeners);
            self.listeners_changed();
            return 0;
        });
    }

    static int on_listener_signal(sd_bus_message* signal, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<KeyForwarder*>(userdata);
        return guarded([&] {
            if (!sent_by(signal, self.registry_)) {
                return 0;
            }
            const bool added =
                sd_bus_message_is_signal(signal, nullptr, "KeystrokeListenerRegistered") > 0;
            const bool removed =
                sd_bus_message_is_signal(signal, nullptr, "KeystrokeListenerDeregistered") > 0;
            const char* name = nullptr;
            const char* path = nullptr;
            if ((!added && !removed) ||
                sd_bus_message_enter_container(signal, 'r', "souua(iisi)u(bbb)") <= 0 ||
                sd_bus_message_read(signal, "so", &name, &path) < 0) {
                return 0;
            }
            if (removed) {
                self.listeners_.erase({name, path});
            } else if (self.listeners_.size() < kMaxListeners) {
                self.listeners_.emplace(name, path);
            }
            self.listeners_changed();
            return 0;
        });
    }

    // The registry forgets the listeners of a client that leaves only when that client was an
    // application on the desktop; a bare listener stays on its list. Forget it here too.
    static int on_name_owner(sd_bus_message* signal, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<KeyForwarder*>(userdata);
        return guarded([&] {
            const char* name = nullptr;
            const char* old_owner = nullptr;
            const char* new_owner = nullptr;
            if (!sent_by(signal, kDbus) ||
                sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) {
                return 0;
            }
            if (std::string_view(name) == kRegistry) {
                // A new registry knows none of the old one's listeners.
                self.registry_ = new_owner;
                self.listeners_.clear();
                if (!self.registry_.empty()) {
                    self.query_listeners();
                }
            } else if (*new_owner == '\0') {
                std::erase_if(self.listeners_,
                              [&](const auto& listener) { return listener.first == name; });
            }
            self.listeners_changed();
            return 0;
        });
    }

    // The reply, an error or the timeout: anything but "consumed" hands the key to the window.
    static int on_verdict(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<KeyForwarder*>(userdata);
        return guarded([&] {
            std::uint64_t cookie = 0;
            if (sd_bus_message_get_reply_cookie(reply, &cookie) < 0) {
                return 0;
            }
            const auto call = self.calls_.find(cookie);
            if (call == self.calls_.end()) {
                return 0;
            }
            int consumed = 0;
            if (!sd_bus_message_is_method_error(reply, nullptr) &&
                sd_bus_message_read(reply, "b", &consumed) < 0) {
                consumed = 0;
            }
            const std::uint64_t serial = call->second.first;
            // The slot goes after the callback: sd-bus holds its own reference meanwhile.
            self.calls_.erase(call);
            self.answer({{serial, consumed != 0}});
            return 0;
        });
    }

    sd_bus* bus_;
    std::shared_ptr<Accessibility::Channel> channel_;
    std::string registry_;                                     // the registry's unique name
    std::set<std::pair<std::string, std::string>> listeners_;  // bus name, object path
    SlotPtr listener_match_;
    SlotPtr owner_match_;
    SlotPtr query_;
    std::map<std::uint64_t, std::pair<std::uint64_t, SlotPtr>> calls_;  // by the call's cookie
};

std::shared_ptr<KeyForwarder> watch_keys(sd_bus* bus,
                                         std::shared_ptr<Accessibility::Channel> channel) {
    auto keys = std::make_shared<KeyForwarder>(bus, std::move(channel));
    if (!keys->start()) {
        return nullptr;
    }
    return keys;
}

void forward_keys(KeyForwarder& keys) {
    keys.forward();
}

}  // namespace installer::a11y
