#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/result.hpp"

namespace installer::http {

enum class Method { Get, Head };

// One response header line as it came: the name, and the raw bytes after the colon.
struct HeaderField {
    std::string name;
    std::string value;
};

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

private:
    std::unique_ptr<Transfer> transfer_;
};

// The first field whose name equals `name`, ignoring ASCII case; later ones are never looked at.
const HeaderField* first_header(const std::vector<HeaderField>& headers, std::string_view name);

struct Response {
    int status = 0;
    // The header lines of the final response in order. For a gzip body, its "content-encoding"
    // and "Content-Length" are gone: they describe bytes the reader never sees.
    std::vector<HeaderField> headers;
    Body body;
};

// Sends one request: HTTP/1.1 on a connection of its own, no proxy, the server's chain checked
// against `root_certs_pem` only, redirects followed up to four times. A transport failure or a
// final status of 400 or more is a failure text.
Result<Response> request(Method method, const std::string& url, std::string_view root_certs_pem);

// The URL as the client sends it: parsed, with the characters a URL may not hold
// percent-encoded, and without its fragment. None when it cannot be parsed.
std::optional<std::string> normalize_url(const std::string& url);

}  // namespace installer::http
