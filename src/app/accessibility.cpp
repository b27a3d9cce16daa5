/*
 * Puts the drawn window on the accessibility bus so that screen readers can read it and press its
 * buttons. Two threads share one Channel: the window side publishes frames and collects clicks,
 * while a detached thread runs a Bridge that connects, registers with the AT-SPI registry and then
 * serves. In that loop sd-bus resolves each call's path to a Target, and a handler answers from
 * the current tree. New frames are turned into a tree, compared with the previous one and sent as
 * signals. The tree belongs to the bridge thread alone, so the lock covers just the latest frame
 * and the clicks.
 */
#include "app/accessibility.hpp"

// The one place that talks D-Bus.
#include <imgui.h>  // IMGUI_VERSION: the toolkit a screen reader is told about
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/accessible_tree.hpp"

namespace installer {

// What the window side and the bridge thread share, held by both through a shared_ptr, so
// whichever ends last frees it. The name, the repaint handle and the descriptor are set before the
// thread starts and only read afterwards, which is why they need no lock.
struct Accessibility::Channel {
    std::string name;
    Repaint repaint;
    int wake_fd = -1;  // eventfd: a new frame was recorded, or the bridge should end
    // True from the moment the registry has accepted us until the bridge ends; until then nothing
    // would read a recorded frame.
    std::atomic<bool> live{false};
    // Set once, by the destructor of Accessibility. The bridge looks at it while connecting and on
    // each round of its loop, so a wake has to follow for a sleeping loop to notice.
    std::atomic<bool> stop{false};
    std::atomic<bool> signalled{false};  // the bridge has been woken for the latest frame

    // Guards the two below; held only to move values, never while talking to the bus.
    std::mutex mutex;
    // Just the newest frame: publishing again before the bridge has looked overwrites it, so
    // frames in between are dropped and not queued.
    std::optional<FrameRecord> latest;
    // Names of the buttons pressed over the bus, oldest first. A click is known by its name alone,
    // so two buttons with the same name cannot be told apart here.
    std::vector<std::string> clicks;

    // The channel owns the descriptor and closes it at the end; copying is forbidden because a
    // second owner would close it twice.
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }
    // Adds one to the eventfd counter, which makes the descriptor readable and ends the poll in
    // Bridge::serve. Wakes that come before the bridge reads add up into a single one.
    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);  // a full counter wakes the bridge as well
    }
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using a11y::Node;

// Screen readers hear of changes at most this often; a worker's 20,000 updates a second turn
// into ten rounds of events.
constexpr auto kEventInterval = 100ms;
// Ten seconds in microseconds, the unit sd-bus takes. It bounds the blocking calls made while
// connecting and embedding, during which the bridge thread cannot look at the stop flag.
constexpr std::uint64_t kCallTimeoutUsec = 10'000'000;

// AT-SPI's way to say "no object": a reference needs a valid object path, so neither an empty
// string nor a missing value would do.
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kLocale = "de";
constexpr const char* kClick = "click";

// Closes the connection as well as dropping the reference. Messages still queued are not flushed,
// so signals not yet written when the bridge ends are lost.
struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
// Owns whatever sd-bus puts into the error on a failed call. It is not copyable, since two copies
// would free the same strings.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
};

// An unset variable and one set to nothing both come back as an empty string, so callers have a
// single case to test.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// sd-bus is C: nothing may unwind through it.
template <class F>
int guarded(F&& f) noexcept {
    // Handlers that build strings or vectors run inside this. An exception becomes a negative
    // errno, which sd-bus answers to the caller as an error, and the bridge carries on with the
    // next call.
    try {
        return f();
    } catch (...) {
        return -ENOMEM;
    }
}

class Bridge;

// What sd-bus hands to the handlers: the object a call is addressed to.
struct Target {
    // A back pointer, because sd-bus passes a handler one userdata pointer and the handler needs
    // both the bridge and the node.
    Bridge* bridge = nullptr;
    int node = 0;
};

// The bridge thread's side: it owns the connection, the current tree and the Targets handed to
// sd-bus. It is used in the order connect, embed, serve. Both the registered vtables and the
// Targets hold its address, so it must stay where it was built while the bus is open.
class Bridge {
public:
    explicit Bridge(std::shared_ptr<Accessibility::Channel> channel)
        : channel_(std::move(channel)) {
        // Starts with the tree of an empty frame, so that calls arriving before the first real
        // frame find a tree. It matches the empty `shown_`, and so the first frame is compared
        // with a blank window.
        set_tree(a11y::build_tree(channel_->name, FrameRecord{}));
    }

    bool connect();
    bool embed();
    void serve();

    // For the handlers.
    const a11y::Tree& tree() const { return tree_; }
    // No range check: a Target's index is made together with the tree it points into, and both are
    // replaced together in set_tree.
    const Node& node(const Target& target) const {
        return tree_.nodes[static_cast<std::size_t>(target.node)];
    }
    // For indexes that may mean "none", such as the parent of the application, which is negative.
    // These give null, which the reference helpers turn into the null path.
    const Node* node_at(int index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= tree_.nodes.size()) {
            return nullptr;
        }
        return &tree_.nodes[static_cast<std::size_t>(index)];
    }
    const char* unique_name() const { return unique_name_.c_str(); }
    const std::string& desktop_name() const { return desktop_name_; }
    const std::string& desktop_path() const { return desktop_path_; }
    std::int32_t id = 0;  // given by the registry

    // A click request from a screen reader: the next frame reports it as a click.
    void click(const Node& button) {
        {
            // The lock covers the push alone and is released before the repaint request, so the
            // window side is never held up by that request.
            std::lock_guard lock(channel_->mutex);
            channel_->clicks.push_back(button.name);
        }
        channel_->repaint.request();
    }

    int find(const char* path, const char* interface, void** found);

private:
    // The one way to replace the tree. It rebuilds the Targets to match, one per node, which
    // invalidates every Target pointer given out before. That is sound because sd-bus looks up the
    // object anew for each call, and serve replaces the tree only between rounds of processing,
    // never inside a handler.
    void set_tree(a11y::Tree tree) {
        tree_ = std::move(tree);
        targets_.assign(tree_.nodes.size(), Target{this, 0});
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            targets_[i].node = static_cast<int>(i);
        }
    }
    void update();
    void send(const a11y::Event& event);
    std::string ask_session_bus_for_address();

    std::shared_ptr<Accessibility::Channel> channel_;
    BusPtr bus_;
    std::string unique_name_;
    // The desktop's bus name and path, as the registry gave them when embedding. They are the
    // parent of our application object; until then the path is the null path.
    std::string desktop_name_;
    std::string desktop_path_ = kNullPath;
    a11y::Tree tree_;
    std::vector<Target> targets_;
    FrameRecord shown_;  // the frame that `tree_` was made from
};

// --- Replies ---

const Target& target_of(void* userdata) {
    // Holds for handlers registered through find_object, whose userdata is the Target that
    // Bridge::find chose. Handlers of the cache object get null instead and must not call this.
    return *static_cast<const Target*>(userdata);
}

// Writes an AT-SPI object reference: the bus name of the owner and the object's path. Our objects
// all live on this connection, so the name is our own unique name, even beside the null path.
int append_reference(sd_bus_message* message, const Bridge& bridge, const Node* node) {
    return sd_bus_message_append(message, "(so)", bridge.unique_name(),
                                 node != nullptr ? node->path.c_str() : kNullPath);
}

// The same pair as append_reference, but as the whole reply to a call.
int reply_reference(sd_bus_message* call, const Bridge& bridge, const Node* node) {
    return sd_bus_reply_method_return(call, "(so)", bridge.unique_name(),
                                      node != nullptr ? node->path.c_str() : kNullPath);
}

// Builds a method return with `fill`, then sends it.
template <class F>
int reply_with(sd_bus_message* call, F&& fill) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0) {
        return r;
    }
    // Ownership is taken only once creation has succeeded. From here a reply that `fill` left half
    // written is freed on return, and the negative result makes sd-bus send an error in its place.
    MessagePtr reply(raw);
    r = fill(reply.get());
    if (r < 0) {
        return r;
    }
    // With no bus given, sd-bus sends the message on the connection it was created for, that of
    // the call.
    return sd_bus_send(nullptr, reply.get(), nullptr);
}

// Appends an a{ss}. The first failure sticks in `r` and turns the remaining rounds into no-ops, so
// the container is closed only if every entry went in. An empty list still gives a valid empty
// dictionary.
int append_dictionary(sd_bus_message* message,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
    int r = sd_bus_message_open_container(message, 'a', "{ss}");
    for (const auto& [key, value] : entries) {
        if (r >= 0) {
            r = sd_bus_message_append(message, "{ss}", key.c_str(), value.c_str());
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

// Text attributes of a label: its colour where the view set one.
std::vector<std::pair<std::string, std::string>> text_attributes(const Node& node) {
    // No colour means no attributes at all, so a client sees an empty dictionary and falls back on
    // its own defaults.
    if (!node.colour) {
        return {};
    }
    const Colour c = *node.colour;
    return {
        {"fg-color", std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b)}};
}

// --- org.a11y.atspi.Accessible ---

#define INSTALLER_GETTER(name)                                                      \
    int name(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, \
             void* userdata, sd_bus_error*)

INSTALLER_GETTER(get_version) {
    (void)userdata;
    return sd_bus_message_append(reply, "u", 1U);
}
INSTALLER_GETTER(get_name) {
    const Target& t = target_of(userdata);
    return sd_bus_message_append(reply, "s", t.bridge->node(t).name.c_str());
}
INSTALLER_GETTER(get_empty_text) {
    (void)userdata;
    return sd_bus_message_append(reply, "s", "");
}
INSTALLER_GETTER(get_parent) {
    const Target& t = target_of(userdata);
    const Node& node = t.bridge->node(t);
    // Only the application has a negative parent. Its parent lives in another process, so the
    // reference carries the desktop's bus name and not ours.
    if (node.parent < 0) {  // the application: the desktop it is embedded in
        return sd_bus_message_append(reply, "(so)", t.bridge->desktop_name().c_str(),
                                     t.bridge->desktop_path().c_str());
    }
    return append_reference(reply, *t.bridge, t.bridge->node_at(node.parent));
}
INSTALLER_GETTER(get_child_count) {
    const Target& t = target_of(userdata);
    return sd_bus_message_append(reply, "i",
                                 static_cast<std::int32_t>(t.bridge->node(t).children.size()));
}
INSTALLER_GETTER(get_locale) {
    (void)userdata;
    return sd_bus_message_append(reply, "s", kLocale);
}
INSTALLER_GETTER(get_accessible_id) {
    const Target& t = target_of(userdata);
    const std::string& path = t.bridge->node(t).path;
    // The last part of the object path: "/org/a11y/atspi/accessible/root" gives "root". It stays
    // as stable between frames as the path does.
    return sd_bus_message_append(reply, "s", path.substr(path.rfind('/') + 1).c_str());
}

int method_child_at_index(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t index = 0;
    const int r = sd_bus_message_read(call, "i", &index);
    if (r < 0) {
        return r;
    }
    const auto& children = t.bridge->node(t).children;
    const Node* child = nullptr;
    // The sign is tested before the cast, since -1 as an unsigned number would be huge. An index
    // out of range is answered with the null reference and not with an error.
    if (index >= 0 && static_cast<std::size_t>(index) < children.size()) {
        child = t.bridge->node_at(children[static_cast<std::size_t>(index)]);
    }
    return reply_reference(call, *t.bridge, child);
}

// Gives the children in tree order, the same order that GetChildAtIndex counts in.
int method_children(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    return reply_with(call, [&](sd_bus_message* reply) {
        int r = sd_bus_message_open_container(reply, 'a', "(so)");
        for (const int child : t.bridge->node(t).children) {
            if (r >= 0) {
                r = append_reference(reply, *t.bridge, t.bridge->node_at(child));
            }
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    });
}

int method_index_in_parent(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    const Node& node = t.bridge->node(t);
    // The application answers -1: its place among the desktop's children is known to the registry,
    // not here.
    return sd_bus_reply_method_return(call, "i", node.parent < 0 ? -1 : node.index_in_parent);
}

int method_relation_set(sd_bus_message* call, void*, sd_bus_error*) {
    // The 0 is the element count sd-bus expects for an array, so this is an empty list: no object
    // has relations.
    return sd_bus_reply_method_return(call, "a(ua(so))", 0);
}

int method_role(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    return sd_bus_reply_method_return(call, "u",
                                      static_cast<std::uint32_t>(t.bridge->node(t).role));
}

int method_role_name(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    return guarded([&] {
        // role_name gives a string view, which need not end in a zero byte; the copy supplies the
        // one that sd-bus needs.
        const std::string name(a11y::role_name(t.bridge->node(t).role));
        return sd_bus_reply_method_return(call, "s", name.c_str());
    });
}

int method_state(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    const a11y::States states = t.bridge->node(t).states;
    // AT-SPI sends the state set as two 32-bit words, the low one first. Bit 30 of the states
    // therefore travels as bit 30 of the first word, and a bit 35 would be bit 3 of the second.
    // The 2 is the array's length.
    return sd_bus_reply_method_return(call, "au", 2, static_cast<std::uint32_t>(states),
                                      static_cast<std::uint32_t>(states >> 32U));
}

int method_attributes(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    return guarded([&] {
        std::vector<std::pair<std::string, std::string>> attributes;
        const Node& node = t.bridge->node(t);
        // The level is the one attribute given, and just for headings; any other object answers
        // with an empty dictionary.
        if (node.heading_level > 0) {
            attributes.emplace_back("level", std::to_string(node.heading_level));
        }
        return reply_with(
            call, [&](sd_bus_message* reply) { return append_dictionary(reply, attributes); });
    });
}

int method_application(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    return reply_reference(call, *t.bridge, t.bridge->node_at(0));
}

// Lists the interfaces an object offers. The conditions have to agree with those in Bridge::find:
// an interface named here but refused there would make a client's next call fail, and one missing
// here would not be tried.
int method_interfaces(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    const Node& node = t.bridge->node(t);
    return reply_with(call, [&](sd_bus_message* reply) {
        int r = sd_bus_message_open_container(reply, 'a', "s");
        // Remembers the first failure in `r` and then skips the rest, so the checks below need no
        // error handling of their own.
        const auto add = [&](const char* name) {
            if (r >= 0) {
                r = sd_bus_message_append(reply, "s", name);
            }
        };
        add("org.a11y.atspi.Accessible");
        if (node.parent < 0) {
            add("org.a11y.atspi.Application");
        } else {
            add("org.a11y.atspi.Component");
        }
        if (node.has_text) {
            add("org.a11y.atspi.Text");
        }
        if (node.has_value) {
            add("org.a11y.atspi.Value");
        }
        if (node.has_action) {
            add("org.a11y.atspi.Action");
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    });
}

// Each signature must match what its handler reads and appends, because sd-bus checks messages at
// run time and the compiler cannot. The properties carry no flags, since their values change with
// the tree and listeners learn of it through AT-SPI events.
const sd_bus_vtable kAccessible[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("version", "u", get_version, 0, 0),
    SD_BUS_PROPERTY("Name", "s", get_name, 0, 0),
    SD_BUS_PROPERTY("Description", "s", get_empty_text, 0, 0),
    SD_BUS_PROPERTY("Parent", "(so)", get_parent, 0, 0),
    SD_BUS_PROPERTY("ChildCount", "i", get_child_count, 0, 0),
    SD_BUS_PROPERTY("Locale", "s", get_locale, 0, 0),
    SD_BUS_PROPERTY("AccessibleId", "s", get_accessible_id, 0, 0),
    SD_BUS_PROPERTY("HelpText", "s", get_empty_text, 0, 0),
    SD_BUS_METHOD("GetChildAtIndex", "i", "(so)", method_child_at_index,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetChildren", "", "a(so)", method_children, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetIndexInParent", "", "i", method_index_in_parent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRelationSet", "", "a(ua(so))", method_relation_set,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRole", "", "u", method_role, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRoleName", "", "s", method_role_name, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetLocalizedRoleName", "", "s", method_role_name, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetState", "", "au", method_state, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetAttributes", "", "a{ss}", method_attributes, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetApplication", "", "(so)", method_application, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetInterfaces", "", "as", method_interfaces, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// --- org.a11y.atspi.Application (the root only) ---

INSTALLER_GETTER(get_toolkit_name) {
    (void)userdata;
    return sd_bus_message_append(reply, "s", "Dear ImGui");
}
INSTALLER_GETTER(get_toolkit_version) {
    (void)userdata;
    return sd_bus_message_append(reply, "s", IMGUI_VERSION);
}
INSTALLER_GETTER(get_atspi_version) {
    (void)userdata;
    return sd_bus_message_append(reply, "s", "2.1");
}
INSTALLER_GETTER(get_id) {
    const Target& t = target_of(userdata);
    return sd_bus_message_append(reply, "i", t.bridge->id);
}
// The registry writes this property to number the application. The value is kept on the bridge and
// not on a node, so it survives every change of tree.
int set_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
           sd_bus_error*) {
    const Target& t = target_of(userdata);
    return sd_bus_message_read(value, "i", &t.bridge->id);
}

int method_locale(sd_bus_message* call, void*, sd_bus_error*) {
    std::uint32_t category = 0;
    // The category is read to reject a malformed call; the answer is the same for each one.
    const int r = sd_bus_message_read(call, "u", &category);
    return r < 0 ? r : sd_bus_reply_method_return(call, "s", kLocale);
}

// An empty address: screen readers talk to us over the accessibility bus itself.
int method_bus_address(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "s", "");
}

const sd_bus_vtable kApplication[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ToolkitName", "s", get_toolkit_name, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Version", "s", get_toolkit_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolkitVersion", "s", get_toolkit_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AtspiVersion", "s", get_atspi_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("InterfaceVersion", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_WRITABLE_PROPERTY("Id", "i", get_id, set_id, 0, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetLocale", "u", "s", method_locale, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetApplicationBusAddress", "", "s", method_bus_address,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// --- org.a11y.atspi.Component ---

enum CoordType : std::uint32_t { kScreen = 0, kWindow = 1, kParent = 2 };

// The node's bounds in the coordinates a client asked for, rounded to pixels.
struct Box {
    // Whole numbers, because the Component and Text interfaces carry coordinates as 32-bit
    // integers.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Nodes keep window coordinates, so kWindow needs no change, nor does a coordinate type not known
// here. kScreen adds the window's origin and kParent takes away the parent's. The sums are done in
// floating point and rounded once at the end: x 30.4 in a window at 200 gives 230.4 and so 230.
Box box_of(const Bridge& bridge, const Node& node, std::uint32_t coords) {
    Bounds b = node.bounds;
    if (coords == kScreen) {
        b.x += bridge.tree().window.x;
        b.y += bridge.tree().window.y;
    } else if (coords == kParent && node.parent >= 0) {
        const Node* parent = bridge.node_at(node.parent);
        // The application has no place on the screen, so the frame, its child, keeps its window
        // coordinates here.
        if (parent != nullptr && parent->role != a11y::Role::Application) {
            b.x -= parent->bounds.x;
            b.y -= parent->bounds.y;
        }
    }
    const auto whole = [](float v) { return static_cast<std::int32_t>(std::lround(v)); };
    return {whole(b.x), whole(b.y), whole(b.width), whole(b.height)};
}

bool contains(const Box& box, std::int32_t x, std::int32_t y) {
    // The right and bottom edges are outside: a box at x 10 with width 5 holds 10 to 14.
    // Neighbours that touch thus never both claim a pixel, and a box without width or height
    // contains nothing.
    return x >= box.x && y >= box.y && x < box.x + box.width && y < box.y + box.height;
}

int method_contains(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(call, "iiu", &x, &y, &coords);
    if (r < 0) {
        return r;
    }
    const bool inside = contains(box_of(*t.bridge, t.bridge->node(t), coords), x, y);
    return sd_bus_reply_method_return(call, "b", inside ? 1 : 0);
}

int method_accessible_at_point(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(call, "iiu", &x, &y, &coords);
    if (r < 0) {
        return r;
    }
    // Parent coordinates would mean something else on each level of the search below, as every
    // child is measured from its own parent. So the point is first moved into window coordinates,
    // by the distance between this object's two boxes, which is the parent's origin. An object at
    // window x 50 in a parent at 30 has x 20 of its own; a point at 25 becomes 55.
    if (coords == kParent) {  // relative to this object's parent, like its own bounds
        const Box own = box_of(*t.bridge, t.bridge->node(t), kParent);
        const Box window = box_of(*t.bridge, t.bridge->node(t), kWindow);
        x += window.x - own.x;
        y += window.y - own.y;
        coords = kWindow;
    }
    // The deepest child under the point.
    const Node* found = nullptr;
    // Walks down one level at a time, taking the first child in tree order that holds the point.
    // It does not go back to try siblings, so a child drawn outside its parent's box is not found
    // there. If no child of the starting object matches, `found` stays null and the null reference
    // is returned; the object itself is not reported.
    const Node* at = &t.bridge->node(t);
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const int index : at->children) {
            const Node* child = t.bridge->node_at(index);
            if (child != nullptr && contains(box_of(*t.bridge, *child, coords), x, y)) {
                found = at = child;
                deeper = true;
                // Must follow at once: `at` now points to the child, while the loop is still
                // running over the children of the node before.
                break;
            }
        }
    }
    return reply_reference(call, *t.bridge, found);
}

int method_extents(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(call, "u", &coords);
    if (r < 0) {
        return r;
    }
    const Box b = box_of(*t.bridge, t.bridge->node(t), coords);
    return sd_bus_reply_method_return(call, "(iiii)", b.x, b.y, b.width, b.height);
}

int method_position(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(call, "u", &coords);
    if (r < 0) {
        return r;
    }
    const Box b = box_of(*t.bridge, t.bridge->node(t), coords);
    return sd_bus_reply_method_return(call, "ii", b.x, b.y);
}

int method_size(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    // A size is the same in every coordinate system, so the client is not asked for one; window
    // coordinates need no shifting.
    const Box b = box_of(*t.bridge, t.bridge->node(t), kWindow);
    return sd_bus_reply_method_return(call, "ii", b.width, b.height);
}

int method_layer(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    constexpr std::uint32_t kLayerWidget = 3;
    constexpr std::uint32_t kLayerWindow = 7;
    const bool frame = t.bridge->node(t).role == a11y::Role::Frame;
    return sd_bus_reply_method_return(call, "u", frame ? kLayerWindow : kLayerWidget);
}

int method_mdi_z_order(sd_bus_message* call, void*, sd_bus_error*) {
    // GetMDIZOrder has a 16-bit result ("n"); there are no stacked windows inside ours, so it is 0
    // for each object.
    return sd_bus_reply_method_return(call, "n", std::int16_t{0});
}

int method_alpha(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "d", 1.0);
}

// The window decides where things are and where focus goes; requests to change either fail.
int method_refuse(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "b", 0);
}

const sd_bus_vtable kComponent[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Contains", "iiu", "b", method_contains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetAccessibleAtPoint", "iiu", "(so)", method_accessible_at_point,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetExtents", "u", "(iiii)", method_extents, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetPosition", "u", "ii", method_position, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSize", "", "ii", method_size, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetLayer", "", "u", method_layer, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetMDIZOrder", "", "n", method_mdi_z_order, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GrabFocus", "", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetAlpha", "", "d", method_alpha, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetExtents", "iiiiu", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetPosition", "iiu", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetSize", "ii", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ScrollTo", "u", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ScrollToPoint", "uii", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// --- org.a11y.atspi.Text (labels and the heading; read only, one line) ---

INSTALLER_GETTER(get_character_count) {
    const Target& t = target_of(userdata);
    return sd_bus_message_append(reply, "i", a11y::character_count(t.bridge->node(t).name));
}
INSTALLER_GETTER(get_caret_offset) {
    (void)userdata;
    // The texts are read only and have no caret, so the offset stays at the start. SetCaretOffset
    // is refused to match.
    return sd_bus_message_append(reply, "i", 0);
}

int method_text(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t start = 0;
    std::int32_t end = 0;
    const int r = sd_bus_message_read(call, "ii", &start, &end);
    if (r < 0) {
        return r;
    }
    return guarded([&] {
        // The offsets go to substring as the client sent them, so how a negative or too large
        // offset is treated is decided there and not here.
        const std::string part = a11y::substring(t.bridge->node(t).name, start, end);
        return sd_bus_reply_method_return(call, "s", part.c_str());
    });
}

// AtspiTextBoundaryType (0 char, 1-2 word, 3-6 sentence and line) and AtspiTextGranularity
// (0 char, 1 word, 2 and above sentence, line, paragraph).
a11y::TextUnit unit_of_boundary(std::uint32_t boundary) {
    // The two numberings disagree from 2 upwards: as a boundary 2 is still a word, as a
    // granularity it is already a line. The two functions must therefore not be swapped. Each text
    // is one line, so sentence, line and paragraph all come down to Line.
    return boundary == 0   ? a11y::TextUnit::Character
           : boundary <= 2 ? a11y::TextUnit::Word
                           : a11y::TextUnit::Line;
}
a11y::TextUnit unit_of_granularity(std::uint32_t granularity) {
    return granularity == 0   ? a11y::TextUnit::Character
           : granularity == 1 ? a11y::TextUnit::Word
                              : a11y::TextUnit::Line;
}

// The segment at, before or after `offset`: "sii", text and its bounds.
int reply_segment(sd_bus_message* call, const std::string& text, std::int32_t offset,
                  a11y::TextUnit unit, int direction) {
    return guarded([&] {
        // First finds the segment at the offset, then steps from its edges. If it spans 6 to 10,
        // the one before is the segment that holds 5, and the one after is the segment found at
        // 10.
        auto [start, end] = a11y::text_segment(text, offset, unit);
        if (direction < 0) {
            // A segment starting at 0 has nothing before it, so the answer is the empty range 0 to
            // 0 and no lookup at -1 is made.
            std::tie(start, end) = start > 0 ? a11y::text_segment(text, start - 1, unit)
                                             : std::pair<std::int32_t, std::int32_t>{0, 0};
        } else if (direction > 0) {
            std::tie(start, end) = a11y::text_segment(text, end, unit);
        }
        const std::string part = a11y::substring(text, start, end);
        return sd_bus_reply_method_return(call, "sii", part.c_str(), start, end);
    });
}

// One handler for four D-Bus methods. Direction is -1 for before, 0 for at and 1 for after the
// offset; Granularity tells which numbering `kind` uses. Both are fixed at compile time because a
// vtable entry holds a plain function pointer with no room for parameters.
template <int Direction, bool Granularity>
int method_segment(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    std::uint32_t kind = 0;
    const int r = sd_bus_message_read(call, "iu", &offset, &kind);
    if (r < 0) {
        return r;
    }
    const a11y::TextUnit unit = Granularity ? unit_of_granularity(kind) : unit_of_boundary(kind);
    return reply_segment(call, t.bridge->node(t).name, offset, unit, Direction);
}

int method_character_at(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    const int r = sd_bus_message_read(call, "i", &offset);
    if (r < 0) {
        return r;
    }
    return sd_bus_reply_method_return(call, "i",
                                      a11y::character_at(t.bridge->node(t).name, offset));
}

int method_attribute_value(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    // Points into the call message, which sd-bus keeps until the handler has returned, so it is
    // neither copied nor freed.
    const char* name = nullptr;
    const int r = sd_bus_message_read(call, "is", &offset, &name);
    if (r < 0) {
        return r;
    }
    return guarded([&] {
        // Stays empty if the label has no attribute of that name, and that is what the client gets
        // instead of an error.
        std::string value;
        for (const auto& [key, v] : text_attributes(t.bridge->node(t))) {
            if (key == name) {
                value = v;
            }
        }
        return sd_bus_reply_method_return(call, "s", value.c_str());
    });
}

// One run of attributes covers the whole label.
int reply_attribute_run(sd_bus_message* call, const Node& node) {
    return guarded([&] {
        return reply_with(call, [&](sd_bus_message* reply) {
            const int r = append_dictionary(reply, text_attributes(node));
            // The run goes from 0 to the number of characters. It counts characters as the other
            // offsets of this interface do, not the bytes of the UTF-8 string.
            return r < 0 ? r
                         : sd_bus_message_append(reply, "ii", 0, a11y::character_count(node.name));
        });
    });
}

int method_text_attributes(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    const int r = sd_bus_message_read(call, "i", &offset);
    // The offset has to be read for the call to be valid but does not change the answer, as there
    // is just the one run.
    return r < 0 ? r : reply_attribute_run(call, t.bridge->node(t));
}

int method_attribute_run(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    // sd-bus stores a D-Bus boolean in an int; a bool here would be overwritten past its end.
    int defaults = 0;
    const int r = sd_bus_message_read(call, "ib", &offset, &defaults);
    return r < 0 ? r : reply_attribute_run(call, t.bridge->node(t));
}

int method_default_attributes(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    return guarded([&] {
        return reply_with(call, [&](sd_bus_message* reply) {
            return append_dictionary(reply, text_attributes(t.bridge->node(t)));
        });
    });
}

// Characters share the label's width evenly: the bridge does not know the font's advances.
Box character_box(const Bridge& bridge, const Node& node, std::int32_t start, std::int32_t end,
                  std::uint32_t coords) {
    const Box whole = box_of(bridge, node, coords);
    // At least 1, so that an empty label does not divide by zero; its single slot then covers the
    // whole width.
    const std::int32_t count = std::max(a11y::character_count(node.name), 1);
    // Start goes first, because end is then clamped to begin no earlier than start. A range past
    // the text collapses to width 0 at the right edge, and a reversed one to width 0 at its start.
    start = std::clamp(start, 0, count);
    end = std::clamp(end, start, count);
    // Gives the left edge of character i. It multiplies before dividing, in 64 bits, so nothing
    // overflows and the rounding errors do not add up: three characters in 100 pixels have edges
    // 0, 33, 66 and 100. Widths are taken as differences of edges (33, 33, 34), so neighbouring
    // boxes meet without gaps.
    const auto at = [&](std::int32_t i) {
        return whole.x +
               static_cast<std::int32_t>(static_cast<std::int64_t>(whole.width) * i / count);
    };
    return {at(start), whole.y, at(end) - at(start), whole.height};
}

int method_character_extents(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(call, "iu", &offset, &coords);
    if (r < 0) {
        return r;
    }
    const Box b = character_box(*t.bridge, t.bridge->node(t), offset, offset + 1, coords);
    return sd_bus_reply_method_return(call, "iiii", b.x, b.y, b.width, b.height);
}

int method_range_extents(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(call, "iiu", &start, &end, &coords);
    if (r < 0) {
        return r;
    }
    const Box b = character_box(*t.bridge, t.bridge->node(t), start, end, coords);
    return sd_bus_reply_method_return(call, "iiii", b.x, b.y, b.width, b.height);
}

int method_offset_at_point(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(call, "iiu", &x, &y, &coords);
    if (r < 0) {
        return r;
    }
    const Node& node = t.bridge->node(t);
    const Box whole = box_of(*t.bridge, node, coords);
    // The answer for a point outside the label; 0 would mean the first character.
    std::int32_t offset = -1;
    if (contains(whole, x, y) && whole.width > 0) {
        // The reverse of character_box, with the same even widths: 50 pixels into a label of 100
        // with three characters gives 150 / 100, so offset 1. The distance is less than the width,
        // so the result stays below the character count, or is 0 for an empty label.
        offset = static_cast<std::int32_t>(static_cast<std::int64_t>(x - whole.x) *
                                           a11y::character_count(node.name) / whole.width);
    }
    return sd_bus_reply_method_return(call, "i", offset);
}

int method_no_selections(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "i", 0);
}

int method_selection(sd_bus_message* call, void*, sd_bus_error*) {
    std::int32_t index = 0;
    const int r = sd_bus_message_read(call, "i", &index);
    // There are no selections, so whichever index is asked for gets the empty range 0 to 0.
    return r < 0 ? r : sd_bus_reply_method_return(call, "ii", 0, 0);
}

int method_bounded_ranges(sd_bus_message* call, void*, sd_bus_error*) {
    // The arguments are not read: the list is empty for any box.
    return sd_bus_reply_method_return(call, "a(iisv)", 0);
}

const sd_bus_vtable kText[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CharacterCount", "i", get_character_count, 0, 0),
    SD_BUS_PROPERTY("CaretOffset", "i", get_caret_offset, 0, 0),
    SD_BUS_METHOD("GetStringAtOffset", "iu", "sii", (method_segment<0, true>),
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetText", "ii", "s", method_text, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetCaretOffset", "i", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetTextBeforeOffset", "iu", "sii", (method_segment<-1, false>),
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetTextAtOffset", "iu", "sii", (method_segment<0, false>),
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetTextAfterOffset", "iu", "sii", (method_segment<1, false>),
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCharacterAtOffset", "i", "i", method_character_at,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetAttributeValue", "is", "s", method_attribute_value,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetAttributes", "i", "a{ss}ii", method_text_attributes,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDefaultAttributes", "", "a{ss}", method_default_attributes,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCharacterExtents", "iu", "iiii", method_character_extents,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetOffsetAtPoint", "iiu", "i", method_offset_at_point,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetNSelections", "", "i", method_no_selections, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSelection", "i", "ii", method_selection, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AddSelection", "ii", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RemoveSelection", "i", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetSelection", "iii", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRangeExtents", "iiu", "iiii", method_range_extents,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetBoundedRanges", "iiiiuuu", "a(iisv)", method_bounded_ranges,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetAttributeRun", "ib", "a{ss}ii", method_attribute_run,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDefaultAttributeSet", "", "a{ss}", method_default_attributes,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ScrollSubstringTo", "iiu", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ScrollSubstringToPoint", "iiuii", "b", method_refuse,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// --- org.a11y.atspi.Value (progress bars, in percent) ---

INSTALLER_GETTER(get_zero) {
    (void)userdata;
    return sd_bus_message_append(reply, "d", 0.0);
}
INSTALLER_GETTER(get_hundred) {
    (void)userdata;
    return sd_bus_message_append(reply, "d", 100.0);
}
INSTALLER_GETTER(get_current_value) {
    const Target& t = target_of(userdata);
    // The percentage as of the tree's frame, between the fixed limits 0 and 100 that get_zero and
    // get_hundred report. The minimum increment is 0 too, as the value cannot be set.
    return sd_bus_message_append(reply, "d", t.bridge->node(t).value);
}

// The bar cannot be set: its value follows the download.
const sd_bus_vtable kValue[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MinimumValue", "d", get_zero, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MaximumValue", "d", get_hundred, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MinimumIncrement", "d", get_zero, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CurrentValue", "d", get_current_value, 0, 0),
    SD_BUS_PROPERTY("Text", "s", get_name, 0, 0),
    SD_BUS_VTABLE_END,
};

// --- org.a11y.atspi.Action (the button: one action, "click") ---

INSTALLER_GETTER(get_one) {
    (void)userdata;
    return sd_bus_message_append(reply, "i", 1);
}

int read_action_index(sd_bus_message* call, std::int32_t& index) {
    return sd_bus_message_read(call, "i", &index);
}

int method_action_name(sd_bus_message* call, void*, sd_bus_error*) {
    std::int32_t index = 0;
    const int r = read_action_index(call, index);
    // An index other than 0 names no action and gets an empty string, not an error.
    return r < 0 ? r : sd_bus_reply_method_return(call, "s", index == 0 ? kClick : "");
}

// Serves both the description and the key binding, as the action has neither.
int method_action_empty(sd_bus_message* call, void*, sd_bus_error*) {
    std::int32_t index = 0;
    const int r = read_action_index(call, index);
    return r < 0 ? r : sd_bus_reply_method_return(call, "s", "");
}

int method_actions(sd_bus_message* call, void*, sd_bus_error*) {
    // The 1 is the array's length, followed by one name, description and key binding, in step with
    // what the single getters say.
    return sd_bus_reply_method_return(call, "a(sss)", 1, kClick, "", "");
}

int method_do_action(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t index = 0;
    const int r = read_action_index(call, index);
    if (r < 0) {
        return r;
    }
    if (index != 0) {
        return sd_bus_reply_method_return(call, "b", 0);
    }
    return guarded([&] {
        // Only queues the click. The true that follows means it was accepted; the press itself
        // takes effect when the window draws its next frame.
        t.bridge->click(t.bridge->node(t));
        return sd_bus_reply_method_return(call, "b", 1);
    });
}

const sd_bus_vtable kAction[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("NActions", "i", get_one, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetDescription", "i", "s", method_action_empty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetName", "i", "s", method_action_name, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetLocalizedName", "i", "s", method_action_name, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetKeyBinding", "i", "s", method_action_empty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetActions", "", "a(sss)", method_actions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DoAction", "i", "b", method_do_action, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// --- org.a11y.atspi.Cache: screen readers ask for every object at once; they get none and ask
// object by object, which keeps them current with a tree that changes every frame ---

int method_cache_items(sd_bus_message* call, void*, sd_bus_error*) {
    // The signature has to be complete even for an empty array, since clients check the type of
    // the reply before they look at its length.
    return sd_bus_reply_method_return(call, "a((so)(so)(so)iiassusau)", 0);
}

const sd_bus_vtable kCache[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetItems", "", "a((so)(so)(so)iiassusau)", method_cache_items,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

#undef INSTALLER_GETTER

// sd-bus calls this for each message under our prefix, before choosing a handler. `userdata` is
// the Bridge given when registering; the Target that comes back in `found` becomes the userdata of
// the handler.
int find_object(sd_bus*, const char* path, const char* interface, void* userdata, void** found,
                sd_bus_error*) {
    return static_cast<Bridge*>(userdata)->find(path, interface, found);
}

// --- The bridge ---

int Bridge::find(const char* path, const char* interface, void** found) {
    // The path is looked up in the current tree, so an object that has left the screen is unknown
    // from that moment and its callers get an error from sd-bus.
    const int index = tree_.index_of(path);
    if (index < 0) {
        return 0;
    }
    const Node& node = tree_.nodes[static_cast<std::size_t>(index)];
    const std::string_view name(interface);
    // Keep in step with method_interfaces. Application and Component exclude each other: the root
    // has no bounds, and everything else is not an application.
    const bool has = name == "org.a11y.atspi.Accessible" ||
                     (name == "org.a11y.atspi.Application" && node.parent < 0) ||
                     (name == "org.a11y.atspi.Component" && node.parent >= 0) ||
                     (name == "org.a11y.atspi.Text" && node.has_text) ||
                     (name == "org.a11y.atspi.Value" && node.has_value) ||
                     (name == "org.a11y.atspi.Action" && node.has_action);
    if (!has) {
        return 0;
    }
    *found = &targets_[static_cast<std::size_t>(index)];
    // By sd-bus convention 1 means found and 0 means no such object here; a negative value would
    // be an error.
    return 1;
}

// AT-SPI runs on a bus of its own, and org.a11y.Bus on the session bus tells its address. The
// session connection is needed just for this question and closes on return. Every failure gives an
// empty string.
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
    // The text belongs to the reply, so it is copied into the returned string before the reply is
    // freed.
    return address;
}

bool Bridge::connect() {
    // An address in the environment wins and saves the detour over the session bus.
    std::string address = environment("AT_SPI_BUS_ADDRESS");
    if (address.empty()) {
        address = ask_session_bus_for_address();
    }
    // The question above may have blocked for seconds. If the window was closed meanwhile, this is
    // the place to give up before opening another connection.
    if (address.empty() || channel_->stop) {
        return false;
    }
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) {
        return false;
    }
    // Taken over before anything is configured, so that each early return below leaves the closing
    // to `bus_`.
    bus_.reset(raw);
    sd_bus_set_description(raw, "accessibility");
    sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
    // Being a bus client makes sd-bus say hello to the bus daemon on start. Without that there
    // would be no unique name, and other clients could not address us.
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0) {
        return false;
    }
    const char* unique = nullptr;
    // Waits for the daemon's answer to the hello, so success also shows that the connection works.
    // The name is copied because it is part of every reference we send.
    if (sd_bus_get_unique_name(raw, &unique) < 0 || unique == nullptr) {
        return false;
    }
    unique_name_ = unique;
    return true;
}

// Registers the objects first and asks the registry to list us last, so that whoever hears of the
// application finds its objects in place. Calls that arrive during the embedding wait in the queue
// until serve processes them.
bool Bridge::embed() {
    const std::string prefix(a11y::kObjectPrefix);
    for (const auto& [interface, vtable] :
         {std::pair{"org.a11y.atspi.Accessible", kAccessible},
          std::pair{"org.a11y.atspi.Application", kApplication},
          std::pair{"org.a11y.atspi.Component", kComponent},
          std::pair{"org.a11y.atspi.Text", kText}, std::pair{"org.a11y.atspi.Value", kValue},
          std::pair{"org.a11y.atspi.Action", kAction}}) {
        // A fallback covers every path below the prefix, with find_object deciding which exist. So
        // a new tree needs no registering or removing of objects. Without a slot the registration
        // lasts as long as the bus, and sd-bus keeps pointers to the vtable and to `this`.
        if (sd_bus_add_fallback_vtable(bus_.get(), nullptr, prefix.c_str(), interface, vtable,
                                       find_object, this) < 0) {
            return false;
        }
    }
    // The cache lies outside the accessible prefix and so needs a registration of its own. Its one
    // method uses no userdata, hence the null.
    if (sd_bus_add_object_vtable(bus_.get(), nullptr, "/org/a11y/atspi/cache",
                                 "org.a11y.atspi.Cache", kCache, nullptr) < 0) {
        return false;
    }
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
    // An answer that cannot be read is tolerated: we are listed all the same, and only the parent
    // of the application stays the null path.
    if (sd_bus_message_read(reply.get(), "(so)", &name, &path) >= 0) {
        desktop_name_ = name;
        desktop_path_ = path;
    }
    return true;
}

// Builds the body every AT-SPI event has: detail text, two numbers, a variant and a dictionary,
// here empty. An event that cannot be built is dropped without ending the bridge.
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
                // Events of this kind carry their meaning in the detail fields; the variant is a
                // mere filler, as the signature does not let it be left out.
                r = sd_bus_message_append(raw, "v", "i", 0);
                break;
            case a11y::Event::Data::Text:
                r = sd_bus_message_append(raw, "v", "s", event.text.c_str());
                break;
            case a11y::Event::Data::Number:
                r = sd_bus_message_append(raw, "v", "d", event.number);
                break;
            case a11y::Event::Data::Object:
                // The object is sent as a reference, so our unique name is put in front of the
                // path that the event holds.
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
void Bridge::update() {
    // Must come before the frame is taken. Cleared afterwards, a frame published between the two
    // steps would find the flag still set, send no wake and stay unseen until a later one.
    channel_->signalled = false;  // a frame published from now on wakes us again
    std::optional<FrameRecord> frame;
    {
        std::lock_guard lock(channel_->mutex);
        // Swapping with an empty optional takes the frame and marks it as taken in one step, and
        // keeps the lock short.
        frame.swap(channel_->latest);
    }
    if (!frame || *frame == shown_) {
        return;  // nothing new on screen (a pointer move, say)
    }
    a11y::Tree next = a11y::build_tree(channel_->name, *frame);
    // Compared while `tree_` is still the old tree, as the next line replaces it. The events hold
    // their own copies of paths and texts, so they outlive both trees.
    const std::vector<a11y::Event> events = a11y::changes(tree_, next);
    set_tree(std::move(next));
    shown_ = std::move(*frame);
    for (const a11y::Event& event : events) {
        send(event);
    }
}

// sd-bus gives its deadlines as absolute microseconds of CLOCK_MONOTONIC, so the time left has to
// be measured on the same clock.
std::uint64_t monotonic_usec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

// Answers calls and sends events until the bus goes away or the window ends. Sleeps in poll
// while nothing happens, so an idle window stays idle.
void Bridge::serve() {
    // True at the start, so that a frame published before the loop began is picked up at once.
    bool update_wanted = true;
    Clock::time_point next_update = Clock::now();
    for (;;) {
        int r = 0;
        // Handles one message at a time until none is left. Sleeping earlier could leave calls
        // that sd-bus has already read from the socket unanswered, as poll would not report them.
        do {
            r = sd_bus_process(bus_.get(), nullptr);
        } while (r > 0);
        if (r < 0 || channel_->stop) {
            return;
        }
        const auto now = Clock::now();
        // Limits the rate without losing the last state. After an update at 0 ms, a wake at 30 ms
        // leaves 70 ms to wait; frames published meanwhile replace one another, and at 100 ms the
        // newest is compared with what was last told.
        if (update_wanted && now >= next_update) {
            update();
            update_wanted = false;
            next_update = now + kEventInterval;
            continue;  // the events are queued; let sd-bus write them
        }

        // To poll, -1 means no time limit: with no update pending and no deadline from sd-bus, the
        // thread sleeps until a descriptor is ready.
        int timeout_ms = -1;
        if (update_wanted) {
            // Rounded up. Rounded down, the last fraction of a millisecond would become a timeout
            // of 0 and the loop would spin until the time came.
            timeout_ms = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(next_update - now).count());
        }
        std::uint64_t bus_deadline = 0;
        if (sd_bus_get_timeout(bus_.get(), &bus_deadline) >= 0 && bus_deadline != UINT64_MAX) {
            const std::uint64_t current = monotonic_usec();
            // Rounded up for the same reason: 1500 microseconds left give 2499 / 1000, so 2 ms. A
            // deadline already past gives 0, and the subtraction is skipped because it would wrap
            // around.
            const auto wait = static_cast<int>(
                bus_deadline > current ? (bus_deadline - current + 999U) / 1000U : 0U);
            // The earlier of the two limits counts; -1 stands for none and must not take part in
            // the minimum.
            timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
        }
        // Asked anew each round, since sd-bus wants to know about writability only while it has
        // output waiting.
        const int events = sd_bus_get_events(bus_.get());
        if (events < 0) {
            return;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(events), 0},
                         {channel_->wake_fd, POLLIN, 0}};
        // An interrupted poll is no failure. The ready flags start at 0, so the loop just goes
        // round again.
        if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
            return;
        }
        // Reading sets the counter back to zero; left unread, it would make each later poll return
        // at once. The wake may mean a new frame or the end, and the stop flag is tested first on
        // the next round.
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!::read(channel_->wake_fd, &count, sizeof count);
            update_wanted = true;
        }
    }
}

// The whole life of the bridge thread. It catches everything, because an exception leaving a
// thread would end the program.
void run_bridge(const std::shared_ptr<Accessibility::Channel>& channel) {
    try {
        Bridge bridge(channel);
        if (!bridge.connect() || !bridge.embed()) {
            return;  // no accessibility bus after all: the window goes on without
        }
        channel->live = true;
        // An idle window may not draw for a long time, and frames drawn before this point need not
        // have been recorded. Asking for one gives the tree its first content.
        channel->repaint.request();  // a frame to record
        bridge.serve();
    } catch (...) {
        // Out of memory: the window goes on without a screen reader.
    }
    // Reached when the bus goes away, the window ends or an exception was caught, so the window
    // side can tell that recorded frames are no longer wanted.
    channel->live = false;
}

}  // namespace

Accessibility::Accessibility(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

// Returns null where a screen reader cannot be reached or is not wanted, and callers must expect
// that. A result does not yet mean a connection: the thread makes it in the background, and live()
// tells when it is there.
std::unique_ptr<Accessibility> Accessibility::start(const std::string& name,
                                                    const Repaint& repaint) {
    if (environment("NO_AT_BRIDGE") == "1") {
        return nullptr;
    }
    struct stat info {};
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    // A cheap test for any sign of a bus: an address in the environment or the usual socket in the
    // runtime directory. Without one no thread is started.
    const bool may_have_bus = !environment("AT_SPI_BUS_ADDRESS").empty() ||
                              !environment("DBUS_SESSION_BUS_ADDRESS").empty() ||
                              (!runtime.empty() && ::stat((runtime + "/bus").c_str(), &info) == 0);
    if (!may_have_bus) {
        return nullptr;
    }
    auto channel = std::make_shared<Channel>();
    channel->name = name;
    channel->repaint = repaint;
    // Non-blocking, so that the window's write cannot stall on a full counter nor the bridge's
    // read on an empty one. Close-on-exec keeps the descriptor out of programs we start.
    channel->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (channel->wake_fd < 0) {
        return nullptr;
    }
    try {
        // Detached because the bridge may sit in a bus call for seconds and closing the window
        // should not wait for it. The captured shared_ptr keeps the channel alive for as long as
        // the thread runs.
        std::thread([channel] { run_bridge(channel); }).detach();
    } catch (const std::system_error&) {
        return nullptr;  // the window works without
    }
    return std::unique_ptr<Accessibility>(new Accessibility(std::move(channel)));
}

Accessibility::~Accessibility() {
    // The flag is set before the wake, so the bridge sees it when it gets up. Nothing waits for
    // the thread to end.
    channel_->stop = true;
    channel_->wake();
}

bool Accessibility::live() const {
    return channel_->live;
}

std::vector<std::string> Accessibility::take_clicks() {
    std::lock_guard lock(channel_->mutex);
    // Takes all clicks and leaves the list empty in one locked step, so none is handed out twice.
    // Those the frame does not use must come back through publish, or they are lost.
    return std::exchange(channel_->clicks, {});
}

void Accessibility::publish(FrameRecord frame, std::vector<std::string> waiting_clicks) {
    bool clicks_left = false;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->latest = std::move(frame);
        auto& clicks = channel_->clicks;
        // Clicks the frame did not get to go back in front of those that arrived while it was
        // drawn, which keeps the order of the requests: with B left over and C new, the list
        // becomes B, C.
        clicks.insert(clicks.begin(), std::make_move_iterator(waiting_clicks.begin()),
                      std::make_move_iterator(waiting_clicks.end()));
        clicks_left = !clicks.empty();
    }
    // The frame is stored before the flag is tested. Only the first frame since the bridge last
    // looked writes to the eventfd; later ones just replace the stored frame, so drawing fast
    // costs no extra wakes.
    if (!channel_->signalled.exchange(true)) {
        channel_->wake();
    }
    if (clicks_left) {
        channel_->repaint.request();  // one click per frame: the next frame takes the next one
    }
}

}  // namespace installer
