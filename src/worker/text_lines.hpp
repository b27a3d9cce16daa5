#pragma once

#include <string_view>

namespace installer {

// Takes the next line off the front of `text`: everything up to the next LF, without the LF and
// without a CR right before it. The last line needs no LF, and a final LF adds no empty line.
inline std::string_view take_line(std::string_view& text) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace installer
