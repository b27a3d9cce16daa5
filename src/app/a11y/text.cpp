/*
 * Answers calls on the Text interface for one accessible object at a time. sd-bus picks a handler
 * through kText and passes the object's Target as userdata; the handler reads its arguments, asks
 * the bridge for the Node and works out the answer from the node's name with the functions of
 * text_units.hpp. Offsets on the wire count characters, not bytes. An argument that cannot be read
 * ends the call with sd-bus's negative code before a reply is built. The caret stays at 0, nothing
 * is selected, and calls that would change this go to method_refuse.
 */
#include "app/a11y/text_units.hpp"

#include "app/a11y/bus.hpp"

namespace installer::a11y {

// --- org.a11y.atspi.Text (labels and the heading; read only, one line) ---

INSTALLER_GETTER(get_character_count) {
    const Target& t = target_of(userdata);
    return sd_bus_message_append(reply, "i", a11y::character_count(t.bridge->node(t).name));
}
INSTALLER_GETTER(get_caret_offset) {
    (void)userdata;
    return sd_bus_message_append(reply, "i", 0);
}

// Both offsets go on as they came, since substring clamps them: on "Disk full", 5 and -1 give
// "full", and a start past the end gives an empty string.
int method_text(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t start = 0;
    std::int32_t end = 0;
    const int r = sd_bus_message_read(call, "ii", &start, &end);
    if (r < 0) {
        return r;
    }
    return guarded([&] {
        const std::string part = a11y::substring(t.bridge->node(t).name, start, end);
        return sd_bus_reply_method_return(call, "s", part.c_str());
    });
}

// One body for four methods. Side picks the unit before, at or after the offset; Granularity says
// which of two AT-SPI numberings `kind` uses, as the same number can mean different units in them.
// GetTextAfterOffset with offset 1 and kind 1 (word) on "Disk full" finds the word at 0..5, steps
// past it and replies "full", 5, 9. An unknown kind gives an empty text at 0..0.
template <a11y::Side Side, bool Granularity>
int method_segment(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    std::uint32_t kind = 0;
    const int r = sd_bus_message_read(call, "iu", &offset, &kind);
    if (r < 0) {
        return r;
    }
    return guarded([&] {
        const auto unit =
            Granularity ? a11y::unit_of_granularity(kind) : a11y::unit_of_boundary(kind);
        const a11y::Segment part = a11y::segment(t.bridge->node(t).name, offset, unit, Side);
        return sd_bus_reply_method_return(call, "sii", part.text.c_str(), part.start, part.end);
    });
}

// Replies with a code point, not a byte; an offset without a character, the end of the text
// included, gives 0.
int method_character_at(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    const int r = sd_bus_message_read(call, "i", &offset);
    if (r < 0) {
        return r;
    }
    return guarded([&] {
        return sd_bus_reply_method_return(call, "i",
                                          a11y::character_at(t.bridge->node(t).name, offset));
    });
}

// Attributes are asked for at a caret position: any character's, or the end of the text.
bool is_position(const Node& node, std::int32_t offset) {
    return offset >= 0 && offset <= a11y::character_count(node.name);
}

int method_attribute_value(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    const char* name = nullptr;
    const int r = sd_bus_message_read(call, "is", &offset, &name);
    if (r < 0) {
        return r;
    }
    return guarded([&] {
        // Stays empty for an unknown attribute name, a label without that attribute or an offset
        // outside the text, so these get an empty string and not an error.
        std::string value;
        const Node& node = t.bridge->node(t);
        for (const auto& [key, v] : text_attributes(node)) {
            if (key == name && is_position(node, offset)) {
                value = v;
            }
        }
        return sd_bus_reply_method_return(call, "s", value.c_str());
    });
}

// One run of attributes covers the whole label; past its ends there is none.
int reply_attribute_run(sd_bus_message* call, const Node& node, std::int32_t offset) {
    // Serves both GetAttributes and GetAttributeRun. In a label of 9 characters, offsets 0 to 9
    // give its attributes and the run 0..9; offset 10 gives an empty dictionary and 0..0. The
    // dictionary is written even when empty, because the reply's signature promises one.
    return guarded([&] {
        const bool inside = is_position(node, offset);
        return reply_with(call, [&](sd_bus_message* reply) {
            const int r = append_dictionary(
                reply, inside ? text_attributes(node)
                              : std::vector<std::pair<std::string, std::string>>{});
            return r < 0 ? r
                         : sd_bus_message_append(reply, "ii", 0,
                                                 inside ? a11y::character_count(node.name) : 0);
        });
    });
}

int method_text_attributes(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    const int r = sd_bus_message_read(call, "i", &offset);
    return r < 0 ? r : reply_attribute_run(call, t.bridge->node(t), offset);
}

int method_attribute_run(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    // sd-bus stores a D-Bus boolean through an int pointer; a C++ bool here would be overwritten
    // past its end.
    int defaults = 0;
    const int r = sd_bus_message_read(call, "ib", &offset, &defaults);
    return r < 0 ? r : reply_attribute_run(call, t.bridge->node(t), offset);
}

// Takes no offset: the label has the same attributes throughout, so its defaults are the
// dictionary that a run inside it gets.
int method_default_attributes(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    return guarded([&] {
        return reply_with(call, [&](sd_bus_message* reply) {
            return append_dictionary(reply, text_attributes(t.bridge->node(t)));
        });
    });
}

// Characters [start, end) of a label, in `coords`; a zero box for a range outside the label.
Box character_box(const Bridge& bridge, const Node& node, std::int32_t start, std::int32_t end,
                  std::uint32_t coords) {
    // The measured characters can be indexed by offset only when there is exactly one for each
    // character of the name. With any other number an offset would pick the wrong one, so then
    // just the count is passed on.
    const std::int32_t count = a11y::character_count(node.name);
    if (static_cast<std::size_t>(count) == node.characters.size()) {
        return a11y::character_box(box_of(bridge, node, coords), node.characters, node.bounds.x,
                                   start, end);
    }
    return a11y::character_box(box_of(bridge, node, coords), count, start, end);
}

int method_character_extents(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    std::int32_t offset = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(call, "iu", &offset, &coords);
    if (r < 0) {
        return r;
    }
    return guarded([&] {
        const Node& node = t.bridge->node(t);
        Box b;
        // The end of the text is a position for attributes but has no character, so the test is
        // `<` here where is_position has `<=`. For such an offset b is sent as constructed.
        if (offset >= 0 && offset < a11y::character_count(node.name)) {
            b = character_box(*t.bridge, node, offset, offset + 1, coords);
        }
        return sd_bus_reply_method_return(call, "iiii", b.x, b.y, b.width, b.height);
    });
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
    return guarded([&] {
        const Box b = character_box(*t.bridge, t.bridge->node(t), start, end, coords);
        return sd_bus_reply_method_return(call, "iiii", b.x, b.y, b.width, b.height);
    });
}

int method_offset_at_point(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Target& t = target_of(userdata);
    Point point;
    std::uint32_t coords = 0;
    if (const int r = read_point(call, point, coords); r < 0) {
        return r;
    }
    return guarded([&] {
        const Node& node = t.bridge->node(t);
        const std::int32_t count = a11y::character_count(node.name);
        // Makes the same choice between measured characters and bare count as character_box, so
        // that a point and the extents of the character under it are worked out from the same
        // data.
        const std::int32_t offset =
            static_cast<std::size_t>(count) == node.characters.size()
                ? a11y::offset_at_point(box_of(*t.bridge, node, coords), node.characters,
                                        node.bounds.x, point)
                : a11y::offset_at_point(box_of(*t.bridge, node, coords), count, point);
        return sd_bus_reply_method_return(call, "i", offset);
    });
}

int method_no_selections(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "i", 0);
}

int method_selection(sd_bus_message* call, void*, sd_bus_error*) {
    std::int32_t index = 0;
    const int r = sd_bus_message_read(call, "i", &index);
    // Whatever the index, the answer is the empty range 0..0, in keeping with the count of 0 from
    // method_no_selections.
    return r < 0 ? r : sd_bus_reply_method_return(call, "ii", 0, 0);
}

int method_bounded_ranges(sd_bus_message* call, void*, sd_bus_error*) {
    // For an array, sd-bus takes the number of elements as the first argument; 0 means an empty
    // array and no further arguments.
    return sd_bus_reply_method_return(call, "a(iisv)", 0);
}

// The signatures here and the format strings in the handlers have to change together: the first is
// what a handler reads, the second what it replies. sd-bus checks incoming arguments against the
// first before it calls the handler. The method_segment entries stand in parentheses because the
// comma between their template arguments would otherwise split the macro's arguments.
// SD_BUS_VTABLE_UNPRIVILEGED lets clients without special privileges call a method.
const sd_bus_vtable kText[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CharacterCount", "i", get_character_count, 0, 0),
    SD_BUS_PROPERTY("CaretOffset", "i", get_caret_offset, 0, 0),
    SD_BUS_METHOD("GetStringAtOffset", "iu", "sii", (method_segment<a11y::Side::At, true>),
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetText", "ii", "s", method_text, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetCaretOffset", "i", "b", method_refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetTextBeforeOffset", "iu", "sii", (method_segment<a11y::Side::Before, false>),
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetTextAtOffset", "iu", "sii", (method_segment<a11y::Side::At, false>),
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetTextAfterOffset", "iu", "sii", (method_segment<a11y::Side::After, false>),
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

}  // namespace installer::a11y
