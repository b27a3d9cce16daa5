/*
 * Repairs or checks UTF-8 through one scanner that measures the sequence at the front of the
 * input. The callers cut that many bytes off and repeat until nothing is left. The display variant
 * repairs first and filters control characters second, so its filter can rely on whole sequences.
 */
#include "state/text.hpp"

namespace installer {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or the length of its maximal
// ill-formed subpart as a negative number (at least 1 byte).
int sequence_length(std::string_view s) {
    // Needs a non-empty `s`, as byte 0 is read unchecked; both callers loop only while bytes
    // remain.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    int need = 0;
    // Bounds for the second byte only. The narrower ones below shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (index >= s.size()) {
            // The i bytes before the offending one form the subpart: E2 82 41 gives -2, and 41 is
            // then read afresh.
            return -i;
        }
        const unsigned char b = byte(index);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            return -i;
        }
    }
    return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const int length = sequence_length(bytes);
        if (length > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const int length = sequence_length(bytes);
        if (length < 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

std::string printable_text(std::string_view bytes) {
    const std::string text = lossy_utf8(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // In valid UTF-8, C2 is only ever a lead byte, so this cannot match in the middle of a
        // character.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) < 0xA0;  // U+0080..U+009F
        if (byte < 0x20 || byte == 0x7F || c1) {
            out += "\xEF\xBF\xBD";
            // A C1 control takes two bytes; if the second were not skipped, a stray continuation
            // byte would follow the replacement.
            i += c1 ? 1 : 0;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace installer
