// The program list as the server sends it: any bytes, made valid UTF-8 and cut into names; and
// the same bytes as a failure text shown in the window.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "state/text.hpp"
#include "worker/file_io.hpp"
#include "worker/program_list.hpp"

namespace {

using installer::fuzz::first_code_point;
using installer::fuzz::is_white_space;

// The names of a valid UTF-8 list, found another way: code point by code point, line by line.
std::vector<std::string> reference_names(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Offsets of the first and past the last character that is no White_Space.
        std::size_t first = line.size();
        std::size_t last = 0;
        for (std::size_t i = 0; i < line.size();) {
            const auto c = first_code_point(line.substr(i));
            if (!is_white_space(c.value)) {
                first = std::min(first, i);
                last = i + c.length;
            }
            i += c.length;
        }
        if (first >= last) {
            continue;
        }
        const std::string_view name = line.substr(first, last - first);
        // A NUL is part of a name: its file operations refuse it later.
        if (name.find('/') == std::string_view::npos && name != "." && name != ".." &&
            name != "state" && !name.starts_with(installer::kReservedPrefix)) {
            names.emplace_back(name);
        }
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = installer::fuzz::as_text(data, size);
    const std::string text = installer::lossy_utf8(bytes);
    FUZZ_CHECK(installer::is_valid_utf8(text));
    FUZZ_CHECK(text.size() <= 3 * bytes.size());
    FUZZ_CHECK(!installer::is_valid_utf8(bytes) || text == bytes);
    FUZZ_CHECK(installer::lossy_utf8(text) == text);

    const std::vector<std::string> names = installer::parse_program_list(text);
    for (const std::string& name : names) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(installer::is_valid_utf8(name));
        FUZZ_CHECK(name.find('/') == std::string::npos);
        FUZZ_CHECK(name.find('\n') == std::string::npos);
        FUZZ_CHECK(name != "." && name != ".." && name != "state");
        FUZZ_CHECK(!name.starts_with(installer::kReservedPrefix));
        FUZZ_CHECK(!is_white_space(first_code_point(name).value));
        // The last character: step back over continuation bytes to its lead byte.
        std::size_t lead = name.size() - 1;
        while (lead > 0 && (static_cast<unsigned char>(name[lead]) & 0xC0) == 0x80) {
            --lead;
        }
        FUZZ_CHECK(!is_white_space(first_code_point(std::string_view(name).substr(lead)).value));
    }
    FUZZ_CHECK(names == reference_names(text));

    // The same bytes made fit for the window: no control character of any kind is left.
    const std::string shown = installer::printable_text(bytes);
    FUZZ_CHECK(installer::is_valid_utf8(shown));
    for (std::size_t i = 0; i < shown.size();) {
        const auto c = first_code_point(std::string_view(shown).substr(i));
        FUZZ_CHECK(c.value >= 0x20 && !(c.value >= 0x7F && c.value <= 0x9F));
        i += c.length;
    }
    FUZZ_CHECK(installer::printable_text(shown) == shown);
    return 0;
}
