// The state file as found on disk: any bytes, read into the remembered values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "state/text.hpp"
#include "worker/state_file.hpp"

namespace {

// The lines that the state file is written with.
std::string written(const installer::RememberedValues& values) {
    std::string text;
    for (const auto& [name, value] : values) {
        text += name + '\t' + value + '\n';
    }
    return text;
}

// The values of a file read another way: nothing at all when one byte is not UTF-8; else lines
// cut at LF, a CR before it dropped, the first TAB splitting, later lines replacing earlier ones.
installer::RememberedValues reference_values(std::string_view bytes) {
    installer::RememberedValues values;
    if (!installer::is_valid_utf8(bytes)) {
        return values;
    }
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        const bool ended = end != std::string_view::npos;
        if (!ended) {
            end = bytes.size();
        }
        std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        if (ended && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t tab = line.find('\t');
        if (tab != std::string_view::npos) {
            values[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
        }
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = installer::fuzz::as_text(data, size);
    const installer::RememberedValues values = installer::parse_state(bytes);
    bool value_ends_in_cr = false;
    for (const auto& [name, value] : values) {
        FUZZ_CHECK(name.find('\n') == std::string::npos);
        FUZZ_CHECK(name.find('\t') == std::string::npos);
        FUZZ_CHECK(value.find('\n') == std::string::npos);
        FUZZ_CHECK(installer::is_valid_utf8(name) && installer::is_valid_utf8(value));
        value_ends_in_cr = value_ends_in_cr || value.ends_with('\r');
    }
    FUZZ_CHECK(values == reference_values(bytes));

    // What is written reads back the same. A value ending in CR cannot: the reader takes that CR
    // for part of a CR LF line end. Real values never end in one (the header rule keeps only
    // TAB and printable ASCII, trimmed).
    if (!value_ends_in_cr) {
        FUZZ_CHECK(installer::parse_state(written(values)) == values);
    }

    // The other way round: a map made from the input, its names without TAB.
    installer::RememberedValues made;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const std::size_t tab = rest.find('\t');
        const std::size_t line_end = rest.find('\n');
        if (tab == std::string_view::npos || line_end == std::string_view::npos || line_end < tab) {
            break;
        }
        std::string_view value = rest.substr(tab + 1, line_end - tab - 1);
        while (value.ends_with('\r')) {
            value.remove_suffix(1);
        }
        const std::string name = installer::lossy_utf8(rest.substr(0, tab));
        made[name] = installer::lossy_utf8(value);
        rest.remove_prefix(line_end + 1);
    }
    FUZZ_CHECK(installer::parse_state(written(made)) == made);
    return 0;
}
