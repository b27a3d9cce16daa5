#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/result.hpp"
#include "worker/http_framing.hpp"
#include "worker/trust_store.hpp"

namespace installer::http {

enum class Method { Get, Head };

// The body of a response, decoded (chunked coding taken off, gzip decompressed), pulled read by
// read. Only a bounded amount is ever buffered: the transfer pauses until the reader catches up.
class Body {
public:
    class Transfer;
    Body();  // an empty body
    explicit Body(std::unique_ptr<Transfer> transfer);
    Body(Body&&) noexcept;
    Body& operator=(Body&&) noexcept;
    ~Body();  // ends the transfer and closes its connection

    // Up to buffer.size() bytes: at least 1, or 0 at the end, or a failure text.
    Result<std::size_t> read(std::span<std::byte> buffer);

    // Whether the next read returns without waiting for the server; waits for it until `until`
    // at the most. A reader that holds bytes back can write them while the server is slow.
    bool wait_until(std::chrono::steady_clock::time_point until);

private:
    std::unique_ptr<Transfer> transfer_;
};

struct Response {
    int status = 0;
    std::string url;              // the final URL, after any redirects
    std::string redirected_from;  // the first URL when redirects were followed, else empty
    // The header lines of the final response in order. For a gzip body, its "content-encoding"
    // and "Content-Length" are gone: they describe bytes the reader never sees.
    std::vector<HeaderField> headers;
    Body body;
};

// Sends one request: HTTP/1.1 on a connection of its own, no proxy, the server's chain checked
// against `roots` only, redirects followed up to four times. A transport failure, a final
// status of 400 or more, and a 101 are failure texts. The body of a response is whole only when
// it ends where its framing says. A `range` (a Range header's value) asks for those bytes of
// the file itself, so gzip is not offered with it; the server may still answer 200 with all of
// them.
Result<Response> request(Method method, const std::string& url, const TrustStore& roots,
                         const std::string& range = {});

// "{url}: status code {status}", and " (redirected from {first url})" after redirects.
std::string status_failure(const std::string& url, int status, const std::string& redirected_from);

// The URL as the client sends it: TAB, LF and CR removed, the bytes a URL may not hold
// percent-encoded, escapes already there kept as written, no fragment. None when it cannot be
// parsed or is longer than the client takes.
std::optional<std::string> normalize_url(const std::string& url);

}  // namespace installer::http
