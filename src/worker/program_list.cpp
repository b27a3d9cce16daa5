#include "worker/program_list.hpp"

#include <array>

#include "worker/file_io.hpp"
#include "worker/state_file.hpp"
#include "worker/text_lines.hpp"

namespace installer {

namespace {

// The UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Length of the White_Space character that `text` starts (or ends) with, 0 for none. In valid
// UTF-8 a match at the end is always a whole character: every pattern starts with a lead byte.
std::size_t leading_white_space(std::string_view text) {
    for (const auto space : kWhiteSpace) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::size_t trailing_white_space(std::string_view text) {
    for (const auto space : kWhiteSpace) {
        if (text.ends_with(space)) {
            return space.size();
        }
    }
    return 0;
}

bool is_plain_file_name(std::string_view name) {
    // "state" would be written over the state file and the state file over it, and so would the
    // installer's own temporary files. A name with a NUL is a name: the file operations refuse
    // its path (see `path_refused`).
    return name.find('/') == std::string_view::npos && name != "." && name != ".." &&
           name != kStateFileName && !name.starts_with(kReservedPrefix);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t length = leading_white_space(text)) {
        text.remove_prefix(length);
    }
    while (const std::size_t length = trailing_white_space(text)) {
        text.remove_suffix(length);
    }
    return text;
}

std::vector<std::string> parse_program_list(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        const std::string_view line = take_line(text);
        const std::string_view name = trim_white_space(line);
        if (!name.empty() && is_plain_file_name(name)) {
            names.emplace_back(name);
        }
    }
    return names;
}

}  // namespace installer
