/*
 * Answers the AT-SPI calls that describe an object: its name, parent, children, role, states and
 * interfaces, plus the toolkit details of the application and an empty object cache. sd-bus finds
 * a callback through one of the three tables and passes userdata, from which target_of gives the
 * Target; its bridge then looks up the node and the tree. Callbacks answer from that tree at the
 * time of the call and keep nothing themselves, except for the id that set_id stores in the
 * bridge. A negative return value tells sd-bus that the call failed.
 */
#include <imgui.h>  // IMGUI_VERSION: the toolkit a screen reader is told about

#include "app/a11y/bus.hpp"

namespace installer::a11y {

// --- org.a11y.atspi.Accessible ---

INSTALLER_GETTER(get_version) {
    (void)userdata;
    // The suffix matters: the arguments are variadic, and "u" reads an unsigned 32-bit value. The
    // Application table uses this getter for its InterfaceVersion too.
    return sd_bus_message_append(reply, "u", 1U);
}
INSTALLER_GETTER(get_name) {
    const Target& t = target_of(userdata);
    // sd-bus copies the string into the message, so the pointer need only last for this call.
    return sd_bus_message_append(reply, "s", t.bridge->node(t).name.c_str());
}
INSTALLER_GETTER(get_empty_text) {
    (void)userdata;
    return sd_bus_message_append(reply, "s", "");
}
INSTALLER_GETTER(get_parent) {
    const Target& t = target_of(userdata);
    const Node& node = t.bridge->node(t);
    // A reference is a bus name and an object path. The application's parent lives in another
    // process, so its reference carries the desktop's bus name; other nodes have their parent on
    // this connection and use our unique name.
    if (node.is_application()) {  // the desktop it is embedded in
        return sd_bus_message_append(reply, "(so)", t.bridge->desktop_name().c_str(),
                                     t.bridge->desktop_path().c_str());
    }
    return sd_bus_message_append(reply, "(so)", t.bridge->unique_name(), node.parent.c_str());
}
INSTALLER_GETTER(get_child_count) {
    const Target& t = target_of(userdata);
    return sd_bus_message_append(reply, "i", t.bridge->tree().child_count(t.bridge->node(t)));
}
INSTALLER_GETTER(get_locale) {
    (void)userdata;
    return sd_bus_message_append(reply, "s", kLocale);
}
INSTALLER_GETTER(get_accessible_id) {
    const Target& t = target_of(userdata);
    const std::string& path = t.bridge->node(t).path;
    // The id is the last part of the object path: "/a/b/title" gives "title". The temporary string
    // lasts until the append has copied it.
    return sd_bus_message_append(reply, "s", path.substr(path.rfind('/') + 1).c_str());
}

int method_child_at_index(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t index = 0;
    // A call whose argument cannot be read ends here with the error, before the tree is asked.
    const int r = sd_bus_message_read(call, "i", &index);
    if (r < 0) {
        return r;
    }
    return guarded([&] {
        return reply_reference(call, *t.bridge, t.bridge->tree().child(t.bridge->node(t), index));
    });
}

// Builds the array by hand because its length is known only at run time. The container must be
// opened before the references are added and closed after them.
int method_children(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    return guarded([&] {
        return reply_with(call, [&](sd_bus_message* reply) {
            const Tree& tree = t.bridge->tree();
            const Node& node = t.bridge->node(t);
            int r = sd_bus_message_open_container(reply, 'a', "(so)");
            const int count = tree.child_count(node);
            // The first failed append ends the loop, and its error is returned in place of closing
            // the array.
            for (int i = 0; i < count && r >= 0; ++i) {
                const auto child = tree.child(node, i);
                // A child the tree does not return is passed on as null rather than skipped.
                r = append_reference(reply, *t.bridge, child ? &*child : nullptr);
            }
            return r < 0 ? r : sd_bus_message_close_container(reply);
        });
    });
}

int method_index_in_parent(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    const Node& node = t.bridge->node(t);
    // The application has no place among siblings in this tree, so it answers -1.
    return sd_bus_reply_method_return(call, "i", node.is_application() ? -1 : node.index_in_parent);
}

int method_relation_set(sd_bus_message* call, void*, sd_bus_error*) {
    // The 0 is the element count of the outer array: the reply is an empty list, with no elements
    // to follow.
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
        // sd-bus needs a null-terminated string, hence the copy. Making it can throw, and an
        // exception must not pass through the C code that calls this, so it happens inside
        // guarded.
        const std::string name(a11y::role_name(t.bridge->node(t).role));
        return sd_bus_reply_method_return(call, "s", name.c_str());
    });
}

int method_state(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    const a11y::States states = t.bridge->node(t).states;
    // The protocol carries the 64 state bits as two 32-bit words, the low one first. The 2 is the
    // element count: a set with only bit 35 goes out as 0 and 8.
    return sd_bus_reply_method_return(call, "au", 2, static_cast<std::uint32_t>(states),
                                      static_cast<std::uint32_t>(states >> 32U));
}

int method_attributes(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    return guarded([&] {
        std::vector<std::pair<std::string, std::string>> attributes;
        const Node& node = t.bridge->node(t);
        // Zero means that the node is not a heading, and the attribute is then left out rather
        // than sent as "0".
        if (node.heading_level > 0) {
            attributes.emplace_back("level", std::to_string(node.heading_level));
        }
        // Positions count from 1, so zero means the node is in no set. The third of twelve rows
        // gets posinset "3" and setsize "12"; the size is sent only along with a position.
        if (node.position > 0) {
            attributes.emplace_back("posinset", std::to_string(node.position));
            attributes.emplace_back("setsize", std::to_string(node.set_size));
        }
        return reply_with(
            call, [&](sd_bus_message* reply) { return append_dictionary(reply, attributes); });
    });
}

int method_application(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    // The first of the tree's fixed nodes stands for the application, whichever object was asked.
    return reply_reference(call, *t.bridge, &t.bridge->tree().fixed().front());
}

// Screen readers use this list to decide what else they can ask an object, so it has to follow the
// node's flags. A node with text that is not the application reports Accessible, Component and
// Text.
int method_interfaces(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    const Node& node = t.bridge->node(t);
    return reply_with(call, [&](sd_bus_message* reply) {
        int r = sd_bus_message_open_container(reply, 'a', "s");
        const auto add = [&](const char* name) {
            // After a failure the remaining calls do nothing, so r keeps the first error for the
            // return below.
            if (r >= 0) {
                r = sd_bus_message_append(reply, "s", name);
            }
        };
        add("org.a11y.atspi.Accessible");
        if (node.is_application()) {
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

// The signatures here are what sd-bus checks calls and replies against, so they must match the
// format strings in the callbacks. Entries lie between the start and end markers. The unprivileged
// flag opens a method to ordinary callers. The localized role name shares its callback with the
// plain one, so both give the same text.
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
// Other programs write this property: the accessibility registry numbers the applications it knows
// this way. The value goes straight into the bridge, where get_id reads it back.
int set_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
           sd_bus_error*) {
    const Target& t = target_of(userdata);
    return sd_bus_message_read(value, "i", &t.bridge->id);
}

int method_locale(sd_bus_message* call, void*, sd_bus_error*) {
    std::uint32_t category = 0;
    // The category is read only to reject a malformed call; the answer is the same locale for all
    // of them.
    const int r = sd_bus_message_read(call, "u", &category);
    return r < 0 ? r : sd_bus_reply_method_return(call, "s", kLocale);
}

// An empty address: screen readers talk to us over the accessibility bus itself.
int method_bus_address(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "s", "");
}

// The const flag promises clients that a value will not change, so they may cache it. Id lacks the
// flag because it is writable, and needs the unprivileged one so that ordinary callers can set it.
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

// --- org.a11y.atspi.Cache: screen readers ask for every object at once; they get none and ask
// object by object, which keeps them current with a tree that changes every frame ---

int method_cache_items(sd_bus_message* call, void*, sd_bus_error*) {
    // The 0 is again the element count, so no fields follow. The long signature must still equal
    // the one in the table below, or the reply would not have the declared type.
    return sd_bus_reply_method_return(call, "a((so)(so)(so)iiassusau)", 0);
}

const sd_bus_vtable kCache[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetItems", "", "a((so)(so)(so)iiassusau)", method_cache_items,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace installer::a11y
