#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ssl_st;

namespace installer::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the server read it; header values without the spaces around them.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::string version;
    HeaderList headers;
};

class ServerState;

// One accepted connection with its request, handed to a handler on a thread of its own.
// Returning from the handler closes the connection.
class Exchange {
public:
    Exchange(ssl_st* ssl, RecordedRequest request, ServerState& state);

    const RecordedRequest& request() const { return request_; }

    // Exactly these bytes: status line, headers and body are all the caller's. Writes to a
    // client that has gone away are dropped.
    void send(std::string_view raw_bytes);

    // A complete response. Adds "Content-Length" unless the headers name it or
    // "Transfer-Encoding"; a HEAD request gets no body.
    void respond(int status, HeaderList headers, std::string_view body);

    // Exactly these bytes on the TCP connection beneath the TLS layer, which never encrypted
    // them: a forged record, as someone on the path could inject it. The connection then ends
    // without close_notify, since the TLS session is out of step.
    void send_unencrypted(std::string_view raw_bytes);

    // Waits, for paced bodies; ends early when the server stops.
    void pause(std::chrono::milliseconds duration);

    // Holds the connection open until the server stops.
    void stall();

    // Ends the connection with a bare TCP close, without TLS close_notify, as a cut cable or
    // an attacker on the path would.
    void close_without_notify() { notify_close_ = false; }
    bool notify_close() const { return notify_close_; }

private:
    ssl_st* ssl_;
    RecordedRequest request_;
    ServerState& state_;
    bool broken_ = false;
    bool notify_close_ = true;
};

using Handler = std::function<void(Exchange&)>;

// A scriptable HTTPS server (HTTP/1.1 over TLS, one request per connection) on 127.0.0.1,
// serving until it is destroyed.
class HttpsServer {
public:
    struct Options {
        std::string cert_file;
        std::string key_file;
        std::uint16_t port = 0;  // 0: an ephemeral port
    };

    explicit HttpsServer(Options options);
    ~HttpsServer();  // stops, wakes stalled handlers and joins every thread
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // The handler for exactly this request target; may be called while the server runs.
    // Unknown targets get 404.
    void handle(std::string target, Handler handler);
    // The handler for every target without one of its own, instead of 404.
    void handle_others(Handler handler);

    std::string base_url() const;  // "https://localhost:PORT/"
    std::uint16_t port() const;

    std::vector<RecordedRequest> requests() const;  // in arrival order
    void clear_requests();

private:
    std::unique_ptr<ServerState> state_;
};

// The data as one gzip member.
std::string gzip_compress(std::string_view data);

// The whole file; throws when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace installer::testing
