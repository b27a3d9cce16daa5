
/*
 * Answers D-Bus calls on progress bars and on the button through two tables that `Bridge::embed`
 * registers. `Bridge::find` offers each interface only for nodes that have a value or an action.
 * The value is read from the node in the call's `Target`, while `DoAction` goes on to
 * `Bridge::click`, which queues the request for a later frame.
 */
#include "app/a11y/bus.hpp"

namespace installer::a11y {

// --- org.a11y.atspi.Value (progress bars, in percent) ---

INSTALLER_GETTER(get_zero) {
    (void)userdata;
    // The "d" format reads a double from the variadic arguments, so an integer 0 here would be
    // misread.
    return sd_bus_message_append(reply, "d", 0.0);
}
INSTALLER_GETTER(get_hundred) {
    (void)userdata;
    return sd_bus_message_append(reply, "d", 100.0);
}
INSTALLER_GETTER(get_current_value) {
    const Target& t = target_of(userdata);
    // The node was copied into the target at lookup, so this is the value in the last frame the
    // bridge took.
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
    // An index other than 0 gets an empty string, not an error.
    return r < 0 ? r : sd_bus_reply_method_return(call, "s", index == 0 ? kClick : "");
}

int method_action_empty(sd_bus_message* call, void*, sd_bus_error*) {
    std::int32_t index = 0;
    const int r = read_action_index(call, index);
    return r < 0 ? r : sd_bus_reply_method_return(call, "s", "");
}

int method_actions(sd_bus_message* call, void*, sd_bus_error*) {
    // The 1 is the array's element count; the three strings are one entry's name, description and
    // key binding.
    return sd_bus_reply_method_return(call, "a(sss)", 1, kClick, "", "");
}

// True means that the click is pending, not that it has happened; a repeated request also gets
// true.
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
        t.bridge->click(t.bridge->node(t));
        return sd_bus_reply_method_return(call, "b", 1);
    });
}

// The `extern` declaration in bus.hpp gives this const table external linkage, which
// `Bridge::embed` needs.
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

}  // namespace installer::a11y
