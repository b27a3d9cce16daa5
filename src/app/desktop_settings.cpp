#include "app/desktop_settings.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/font_name.hpp"

namespace installer {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
// The window does not wait this long (see wait_first): a portal that is started on demand may
// take a while, and its answer is then taken as a change.
constexpr std::uint64_t kReadTimeoutUsec = 5'000'000;
// Settings of one reply looked at; a portal has a few hundred.
constexpr int kMaxSettings = 4096;
// Variants in variants: the portal's old Read wrapped its value twice.
constexpr int kMaxVariantDepth = 2;
// Points to pixels, as the desktop counts them at a content scale of 1 (96 dpi).
constexpr double kPixelsPerPoint = 96.0 / 72.0;

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The next value of `message`, a variant, as a setting; a type this window never reads is
// skipped and gives monostate. Nothing else of the message is read.
SettingValue read_value(sd_bus_message* message, int depth = 0) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != 'v' ||
        contents == nullptr) {
        return {};
    }
    if (sd_bus_message_enter_container(message, 'v', contents) <= 0) {
        return {};
    }
    SettingValue value;
    const std::string_view inner(contents);
    if (inner == "b") {
        int on = 0;
        if (sd_bus_message_read_basic(message, 'b', &on) > 0) {
            value = on != 0;
        }
    } else if (inner == "u") {
        std::uint32_t number = 0;
        if (sd_bus_message_read_basic(message, 'u', &number) > 0) {
            value = number;
        }
    } else if (inner == "i") {
        std::int32_t number = 0;
        if (sd_bus_message_read_basic(message, 'i', &number) > 0) {
            value = number;
        }
    } else if (inner == "d") {
        double number = 0.0;
        if (sd_bus_message_read_basic(message, 'd', &number) > 0) {
            value = number;
        }
    } else if (inner == "s") {
        const char* text = nullptr;
        if (sd_bus_message_read_basic(message, 's', &text) > 0 && text != nullptr) {
            value = std::string(text);
        }
    } else if (inner == "v" && depth < kMaxVariantDepth) {
        value = read_value(message, depth + 1);
    } else {
        sd_bus_message_skip(message, contents);
    }
    sd_bus_message_exit_container(message);
    return value;
}

// ReadAll's answer, a{sa{sv}}: namespace, then key and value. Whatever does not have this shape
// ends the reading; what was read so far counts.
void read_all(sd_bus_message* reply, DesktopLook& look) {
    int settings = 0;
    if (sd_bus_message_enter_container(reply, 'a', "{sa{sv}}") <= 0) {
        return;
    }
    while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
        const char* group = nullptr;
        if (sd_bus_message_read_basic(reply, 's', &group) <= 0 ||
            sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) {
            return;
        }
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (++settings > kMaxSettings || sd_bus_message_read_basic(reply, 's', &key) <= 0) {
                return;
            }
            apply_setting(look, group, key, read_value(reply));
            if (sd_bus_message_exit_container(reply) < 0) {
                return;
            }
        }
        if (sd_bus_message_exit_container(reply) < 0 || sd_bus_message_exit_container(reply) < 0) {
            return;
        }
    }
}

std::uint64_t monotonic_usec() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

}  // namespace

struct DesktopSettings::Channel {
    Repaint repaint;
    int wake_fd = -1;  // eventfd: the window is gone, the thread should end
    std::atomic<bool> stop{false};

    // Guards the ones below; held only to move values.
    std::mutex mutex;
    std::condition_variable answered_signal;
    bool answered = false;  // the portal has answered the first question, or cannot
    bool changed = false;   // since the window last took it
    DesktopAppearance appearance;

    DesktopLook look;          // the thread's own copy, changed setting by setting
    std::string portal_owner;  // the portal's unique name on the bus, as last asked

    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }

    // Thread: hands the look to the window and asks it for a frame when it differs.
    void publish(bool first) {
        DesktopAppearance next = find_appearance(look);
        bool differs = false;
        {
            std::lock_guard lock(mutex);
            differs = !(next == appearance);
            if (differs) {
                appearance = std::move(next);
                changed = true;
            }
            answered = answered || first;
        }
        answered_signal.notify_all();
        if (differs) {
            repaint.request();
        }
    }
};

namespace {

// The unique name that owns the portal's name now; empty when none does.
std::string portal_owner(sd_bus* bus) {
    sd_bus_message* reply_raw = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string owner;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &error, &reply_raw, "s",
                           kPortal) >= 0) {
        std::unique_ptr<sd_bus_message, MessageUnref> reply(reply_raw);
        const char* name = nullptr;
        if (sd_bus_message_read(reply.get(), "s", &name) > 0 && name != nullptr) {
            owner = name;
        }
    }
    sd_bus_error_free(&error);
    return owner;
}

// SettingChanged (namespace, key, value) from the portal.
int on_setting_changed(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* channel = static_cast<DesktopSettings::Channel*>(userdata);
    // The bus routes the portal's broadcasts here by the match, but a signal sent to this
    // connection by name passes any match: only the portal's own count.
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr) {
        return 0;
    }
    if (channel->portal_owner != sender) {
        channel->portal_owner = portal_owner(sd_bus_message_get_bus(message));  // restarted?
        if (channel->portal_owner != sender) {
            return 0;
        }
    }
    const char* group = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(message, "ss", &group, &key) < 0 || group == nullptr ||
        key == nullptr) {
        return 0;
    }
    if (apply_setting(channel->look, group, key, read_value(message))) {
        channel->publish(false);
    }
    return 0;
}

void serve(const std::shared_ptr<DesktopSettings::Channel>& channel) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) {
        channel->publish(true);
        return;
    }
    std::unique_ptr<sd_bus, BusClose> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), kReadTimeoutUsec);
    // Only the portal's own signals: the bus checks the sender, whoever else sends one.
    sd_bus_slot* slot_raw = nullptr;
    sd_bus_match_signal(bus.get(), &slot_raw, kPortal, kPortalPath, kSettings, "SettingChanged",
                        on_setting_changed, channel.get());
    std::unique_ptr<sd_bus_slot, SlotUnref> slot(slot_raw);

    sd_bus_message* call_raw = nullptr;
    sd_bus_message* reply_raw = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_message_new_method_call(bus.get(), &call_raw, kPortal, kPortalPath, kSettings,
                                       "ReadAll") >= 0) {
        std::unique_ptr<sd_bus_message, MessageUnref> call(call_raw);
        const char* groups[] = {kAppearance, kInterface, kAccessibility, nullptr};
        if (sd_bus_message_append_strv(call.get(), const_cast<char**>(groups)) >= 0 &&
            sd_bus_call(bus.get(), call.get(), kReadTimeoutUsec, &error, &reply_raw) >= 0) {
            std::unique_ptr<sd_bus_message, MessageUnref> reply(reply_raw);
            read_all(reply.get(), channel->look);
            if (const char* sender = sd_bus_message_get_sender(reply.get())) {
                channel->portal_owner = sender;
            }
        }
    }
    sd_bus_error_free(&error);
    channel->publish(true);
    if (!slot) {
        return;
    }

    // Changes, until the window goes or the bus does.
    for (;;) {
        int r = 0;
        do {
            r = sd_bus_process(bus.get(), nullptr);
        } while (r > 0 && !channel->stop);
        if (r < 0 || channel->stop) {
            return;
        }
        int timeout_ms = -1;
        std::uint64_t deadline = 0;
        if (sd_bus_get_timeout(bus.get(), &deadline) >= 0 && deadline != UINT64_MAX) {
            const std::uint64_t now = monotonic_usec();
            timeout_ms = static_cast<int>(deadline > now ? (deadline - now + 999U) / 1000U : 0U);
        }
        const int events = sd_bus_get_events(bus.get());
        if (events < 0) {
            return;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(events), 0},
                         {channel->wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
            return;
        }
    }
}

}  // namespace

DesktopAppearance find_appearance(const DesktopLook& look) {
    DesktopAppearance appearance;
    appearance.look = look;
    if (const auto name = parse_font_name(look.font_name)) {
        appearance.font = SystemFonts::face_named(name->families);
        if (name->size > 0.0) {
            appearance.font_pixels =
                name->size_in_pixels ? name->size : name->size * kPixelsPerPoint;
        }
    }
    return appearance;
}

std::unique_ptr<DesktopSettings> DesktopSettings::start(const Repaint& repaint) {
    struct stat info {};
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    const bool may_have_bus = !environment("DBUS_SESSION_BUS_ADDRESS").empty() ||
                              (!runtime.empty() && ::stat((runtime + "/bus").c_str(), &info) == 0);
    if (!may_have_bus) {
        return nullptr;
    }
    auto channel = std::make_shared<Channel>();
    channel->repaint = repaint;
    channel->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (channel->wake_fd < 0) {
        return nullptr;
    }
    try {
        std::thread([channel] { serve(channel); }).detach();
    } catch (const std::system_error&) {
        return nullptr;  // the window keeps its own look
    }
    return std::unique_ptr<DesktopSettings>(new DesktopSettings(std::move(channel)));
}

DesktopSettings::DesktopSettings(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

DesktopSettings::~DesktopSettings() {
    channel_->stop = true;
    const std::uint64_t one = 1;
    (void)!::write(channel_->wake_fd, &one, sizeof one);
}

DesktopAppearance DesktopSettings::wait_first(Clock::time_point deadline) {
    std::unique_lock lock(channel_->mutex);
    channel_->answered_signal.wait_until(lock, deadline, [this] { return channel_->answered; });
    channel_->changed = false;
    return channel_->appearance;
}

std::optional<DesktopAppearance> DesktopSettings::take_change() {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->changed) {
        return std::nullopt;
    }
    channel_->changed = false;
    return channel_->appearance;
}

}  // namespace installer
