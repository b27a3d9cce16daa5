// The desktop's interface font name, as another process sets it: any bytes through
// parse_font_name, compared with Pango's own pango_font_description_from_string. Ours gets all
// of the input, NUL bytes and what lies beyond 1024 bytes included; Pango gets what ours may
// read: the first 1024 bytes as a C string, so up to the first NUL.

#include <pango/pango.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/font_name.hpp"
#include "fuzz_check.hpp"

namespace {

bool is_glib_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Pango's families split at commas, empty ones left out, as ours leaves them out.
std::vector<std::string> non_empty_families(const char* family_list) {
    std::vector<std::string> families;
    if (family_list == nullptr) {
        return families;
    }
    const std::string_view list = family_list;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = list.find(',', begin);
        const std::string_view family = list.substr(begin, comma - begin);
        if (!family.empty()) {
            families.emplace_back(family);
        }
        if (comma == std::string_view::npos) {
            return families;
        }
        begin = comma + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = installer::fuzz::as_text(data, size);
    const std::optional<installer::FontName> ours = installer::parse_font_name(text);

    const std::string c_text(text.substr(0, 1024));
    const std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)> pango(
        pango_font_description_from_string(c_text.c_str()), &pango_font_description_free);
    const std::vector<std::string> families =
        non_empty_families(pango_font_description_get_family(pango.get()));

    FUZZ_CHECK(ours.has_value() == !families.empty());
    if (!ours) {
        return 0;
    }
    FUZZ_CHECK(ours->families == families);
    for (const std::string& family : ours->families) {
        FUZZ_CHECK(!family.empty() && family.find(',') == std::string::npos);
        FUZZ_CHECK(!is_glib_space(family.front()) && !is_glib_space(family.back()));
    }
    // Pango keeps the size in whole units of 1/PANGO_SCALE; ours in the same steps, exactly.
    const int units = pango_font_description_get_size(pango.get());
    FUZZ_CHECK(ours->size * PANGO_SCALE == static_cast<double>(units));
    FUZZ_CHECK(ours->size >= 0.0);
    FUZZ_CHECK(ours->size_in_pixels ==
               (pango_font_description_get_size_is_absolute(pango.get()) != 0));
    return 0;
}
