
/*
 * Shared helpers for sd-bus handlers: they recover a handler's Target, read a point from a call
 * and write object references or string dictionaries, handing sd-bus's negative error codes back
 * to the caller. A reference is a pair of bus name and object path, with kNullPath standing in
 * when there is no node.
 */
#include "app/a11y/bus.hpp"

namespace installer::a11y {

const Target& target_of(void* userdata) {
    return *static_cast<const Target*>(userdata);
}

int append_reference(sd_bus_message* message, const Bridge& bridge, const Node* node) {
    return sd_bus_message_append(message, "(so)", bridge.unique_name(),
                                 node != nullptr ? node->path.c_str() : kNullPath);
}

int reply_reference(sd_bus_message* call, const Bridge& bridge, const Node* node) {
    return sd_bus_reply_method_return(call, "(so)", bridge.unique_name(),
                                      node != nullptr ? node->path.c_str() : kNullPath);
}

int read_point(sd_bus_message* call, Point& point, std::uint32_t& coords) {
    std::int32_t x = 0;
    std::int32_t y = 0;
    const int r = sd_bus_message_read(call, "iiu", &x, &y, &coords);
    point = {x, y};
    return r;
}

int append_dictionary(sd_bus_message* message,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
    // Once a step fails, r stays negative: the remaining entries are skipped and the container is
    // left open, so the caller has to give up the message. No entries make a valid empty
    // dictionary.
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
    if (!node.colour) {
        return {};
    }
    const Colour c = *node.colour;
    return {
        {"fg-color", std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b)}};
}

}  // namespace installer::a11y
