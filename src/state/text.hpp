#pragma once

#include <string>
#include <string_view>

namespace installer {

// Replaces every maximal ill-formed subpart of `bytes` with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `bytes` as valid UTF-8 with every control character (C0, DEL, C1) replaced by U+FFFD, so that
// text from outside can be shown without moving the cursor or hiding what follows.
std::string printable_text(std::string_view bytes);

// Whether `bytes` is entirely valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace installer
