// URLs the client builds: program URLs from the names of a list, and any text as a URL. Whatever
// comes out must be sendable as it stands: printable ASCII without spaces, and no fragment.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "state/text.hpp"
#include "worker/http_client.hpp"
#include "worker/program_list.hpp"
#include "worker/server_protocol.hpp"

namespace {

constexpr std::string_view kBase = "https://example.org/dist/";

void check_sendable(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte > 0x20 && byte < 0x7F);
        FUZZ_CHECK(byte != '#');
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The URL parser's one-time set-up, out of the first input's leak check.
    (void)installer::http::normalize_url(std::string(kBase));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = installer::fuzz::as_text(data, size);

    // Names as the program list yields them.
    const installer::ServerConfig server{std::string(kBase), ""};
    for (const std::string& name : installer::parse_program_list(installer::lossy_utf8(bytes))) {
        // A name that would lead out of the folder of the programs has no program URL.
        if (const std::optional<std::string> url = installer::program_url(server, name)) {
            check_sendable(*url);
            FUZZ_CHECK(url->starts_with(kBase) && url->size() > kBase.size());
            FUZZ_CHECK(url->substr(kBase.size()).front() != '?');
            FUZZ_CHECK(installer::http::normalize_url(*url) == *url);
        }
    }

    // Any text, alone and as the path below the base.
    for (const std::string& text : {std::string(bytes), std::string(kBase) + std::string(bytes)}) {
        if (const std::optional<std::string> url = installer::http::normalize_url(text)) {
            check_sendable(*url);
        }
    }
    return 0;
}
