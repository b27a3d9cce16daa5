// SHA256SUMS as a server may send it: any bytes, parsed into sums by name, compared with a
// reference that reads the lines with a regular expression, and with what sha256sum would
// write for the sums it found.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "worker/signed_sums.hpp"

namespace {

using installer::Sha256Digest;
using installer::SignedSums;

// The reference: each line (cut at LF, one CR before it dropped) empty, or matching the regular
// expression of sha256sum's lines; an escaped name undone by replacing the escapes in turn.
std::optional<SignedSums> reference(std::string_view bytes) {
    static const std::regex kLine("(\\\\?)([0-9a-fA-F]{64}) [ *]([\\s\\S]+)",
                                  std::regex::ECMAScript | std::regex::optimize);
    SignedSums sums;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        const bool ended = end != std::string_view::npos;
        if (!ended) {
            end = bytes.size();
        }
        std::string line(bytes.substr(start, end - start));
        start = end + 1;
        if (ended && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        std::smatch match;
        if (!std::regex_match(line, match, kLine)) {
            return std::nullopt;
        }
        std::string name = match[3];
        if (match[1].length() > 0) {
            std::string plain;
            for (std::size_t i = 0; i < name.size(); ++i) {
                if (name[i] != '\\') {
                    plain += name[i];
                } else if (i + 1 < name.size() &&
                           std::string_view("\\nr").find(name[i + 1]) != std::string_view::npos) {
                    plain += name[i + 1] == 'n' ? '\n' : name[i + 1] == 'r' ? '\r' : '\\';
                    ++i;
                } else {
                    return std::nullopt;
                }
            }
            name = plain;
        }
        Sha256Digest sum{};
        const std::string hex = match[2];
        for (std::size_t i = 0; i < sum.size(); ++i) {
            sum[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        }
        const auto [at, added] = sums.emplace(name, sum);
        if (!added && at->second != sum) {
            return std::nullopt;
        }
    }
    return sums;
}

// The lines sha256sum writes for these sums.
std::string written(const SignedSums& sums) {
    std::string text;
    for (const auto& [name, sum] : sums) {
        const bool escape = name.find_first_of("\\\n\r") != std::string::npos;
        std::string shown;
        for (const char c : name) {
            shown += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
        }
        text +=
            (escape ? "\\" : "") + installer::to_hex(sum) + "  " + (escape ? shown : name) + "\n";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = installer::fuzz::as_text(data, size);
    const auto parsed = installer::parse_sha256sums(bytes);
    const auto expected = reference(bytes);
    FUZZ_CHECK(parsed.ok() == expected.has_value());
    if (!parsed) {
        FUZZ_CHECK(parsed.error().starts_with("SHA256SUMS line "));
        return 0;
    }
    FUZZ_CHECK(*parsed == *expected);
    for (const auto& [name, sum] : *parsed) {
        FUZZ_CHECK(!name.empty());
    }
    // What sha256sum would write for them reads back the same.
    const auto again = installer::parse_sha256sums(written(*parsed));
    FUZZ_CHECK(again.ok() && *again == *parsed);
    return 0;
}
