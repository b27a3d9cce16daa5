/*
 * Runs an HTTPS server inside the process. One acceptor thread takes connections from a loopback
 * socket and hands them to threads of their own, which do the TLS handshake, read one request
 * head, record it and run the handler found for its target. The handler answers through an
 * Exchange, which writes to the TLS session or to the raw socket and remembers how the connection
 * is to end. These threads and the public calls share state under one mutex. Destruction sets the
 * stop flag, wakes whatever is blocked, and joins the threads before it closes the listening
 * socket.
 */
#include "https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "worker/http_framing.hpp"

namespace installer::testing {

namespace {

// Reading stops once the head has this many bytes without its end. The size is checked before a
// read of up to 4096 bytes, so the head can grow to 65535 + 4096 = 69631 bytes, and a blank line
// within that last piece still counts.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// The header rules the client reads by, so that the server reads requests alike.
using http::equals_ignoring_case;
using http::trim_spaces;

const char* reason_phrase(int status) {
    static const std::map<int, const char*> phrases = {
        {200, "OK"},
        {204, "No Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
    };
    const auto it = phrases.find(status);
    // A status that is not in the table still gets a phrase: 418 goes out as "HTTP/1.1 418
    // Status".
    return it == phrases.end() ? "Status" : it->second;
}

// Parses a request head ("GET /x HTTP/1.1\r\nName: value\r\n...\r\n\r\n").
bool parse_request(std::string_view head, RecordedRequest& request) {
    // The caller has already found the blank line, so there is a line end here and line_end + 2
    // below stays within the head.
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters from 4 on. Further spaces between the first and the last stay in the target. With
    // one space or none there are no three parts, and parsing fails.
    if (first == std::string_view::npos || first == last) {
        return false;
    }
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, last - first - 1);
    request.version = line.substr(last + 1);
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        const std::string_view field = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
        // The blank line ends the headers. Body bytes that came with the same read lie behind it
        // and are ignored.
        if (field.empty()) {
            break;
        }
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        request.headers.emplace_back(field.substr(0, colon), trim_spaces(field.substr(colon + 1)));
    }
    return true;
}

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The thread holds its own reference to the flag and sets it as its last step, so joining a
// connection whose flag is true takes no real wait.
struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

class ServerState {
public:
    explicit ServerState(const HttpsServer::Options& options);
    ~ServerState();

    void handle(std::string target, Handler handler) {
        const std::lock_guard lock(mutex_);
        // Registering a target again replaces its handler; a connection that has already copied
        // the old one finishes with it.
        handlers_[std::move(target)] = std::move(handler);
    }
    void handle_others(Handler handler) {
        const std::lock_guard lock(mutex_);
        others_ = std::move(handler);
    }
    std::uint16_t port() const { return port_; }
    std::vector<RecordedRequest> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    void clear_requests() {
        const std::lock_guard lock(mutex_);
        requests_.clear();
    }

    // Waits until the server stops or the time is up; true when stopping.
    bool wait_for_stop(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex_);
        // The predicate makes the wait return at once when the stop came first, and keeps a
        // spurious wake-up from ending it early.
        return stop_signal_.wait_for(lock, duration, [this] { return stopping_; });
    }
    void wait_for_stop() {
        std::unique_lock lock(mutex_);
        stop_signal_.wait(lock, [this] { return stopping_; });
    }

private:
    void accept_loop();
    void serve(int fd);
    void reap_finished();

    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
    int listen_fd_ = -1;
    // The destructor writes a byte here to get the acceptor out of its poll, which has no time
    // limit.
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    // Guards the members from stopping_ to open_fds_. The context, the descriptors and the port
    // above are set before the acceptor starts, so the threads read them without it.
    mutable std::mutex mutex_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    std::map<std::string, Handler> handlers_;
    Handler others_;
    std::vector<RecordedRequest> requests_;
    std::set<int> open_fds_;
    std::list<Connection> connections_;  // only the acceptor and the destructor touch it
};

ServerState::ServerState(const HttpsServer::Options& options) {
    // A client that hangs up early must not kill the test process on the next write.
    std::signal(SIGPIPE, SIG_IGN);

    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the server certificate " + options.cert_file);
    }
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        // The text is made before the close below, which may change errno.
        const std::string reason = std::strerror(errno);
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
        }
        throw std::runtime_error("cannot listen on 127.0.0.1: " + reason);
    }
    // With port 0 the kernel picks the port. getsockname has written the bound address back, so
    // this is the real port in both cases.
    port_ = ntohs(address.sin_port);
    // Started last, since the thread uses the context, the socket and the pipe right away.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ServerState::~ServerState() {
    {
        // The flag and the shutdowns share one lock with the acceptor's own check. A new socket is
        // therefore either in the set by now and shut down here, or the acceptor sees stopping_
        // and closes it itself.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        // Wakes handlers blocked in a read or a write.
        for (const int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    stop_signal_.notify_all();
    const char wake = 0;
    [[maybe_unused]] const auto ignored = ::write(wake_pipe_[1], &wake, 1);
    // The acceptor is joined first because it adds to connections_. After that the list no longer
    // changes and can be walked without a lock.
    acceptor_.join();
    for (auto& connection : connections_) {
        connection.thread.join();
    }
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void ServerState::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        // An interrupted poll reports no events, so it passes both checks below and goes round
        // again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // The pipe is looked at before the listening socket, so a stop wins over clients that
        // still wait to be accepted.
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Threads are reaped only when a client arrives, so finished ones stay in the list until
        // the next connection or the destructor.
        reap_finished();
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_fds_.insert(fd);
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back({std::thread([this, fd, finished] {
                                    serve(fd);
                                    *finished = true;
                                }),
                                finished});
    }
}

void ServerState::reap_finished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (*it->finished) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs on the connection's thread from handshake to close. A failed handshake, an early hang-up or
// a head that does not parse skips the handler and gets no HTTP response, but the socket goes
// through the same ending.
void ServerState::serve(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
            const int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            head.append(buffer, static_cast<std::size_t>(got));
        }
        RecordedRequest request;
        if (head.find("\r\n\r\n") != std::string::npos && parse_request(head, request)) {
            Handler handler;
            {
                const std::lock_guard lock(mutex_);
                // Recorded before the handler runs, so whoever has seen the response also finds
                // its request in requests().
                requests_.push_back(request);
                if (const auto it = handlers_.find(request.target); it != handlers_.end()) {
                    // The handler is copied and the lock released before the call, so it can stall
                    // without holding up other connections and can call back into the server.
                    // Targets are compared whole: "/x?a=1" does not find "/x".
                    handler = it->second;
                } else {
                    handler = others_;
                }
            }
            Exchange exchange(ssl, std::move(request), *this);
            // others_ is empty until it is set, and an empty handler means 404.
            if (handler) {
                handler(exchange);
            } else {
                exchange.respond(404, {}, "not found");
            }
            if (exchange.notify_close()) {
                SSL_shutdown(ssl);  // close_notify: a close-delimited body ends cleanly here
            }
        }
    }
    ERR_clear_error();
    // Lingering close: reading until the client hangs up keeps the kernel from answering
    // unread bytes with a reset that could destroy the response in flight.
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    // A round waits up to two seconds and reads up to 4096 bytes. The count ends the drain even if
    // the client never stops sending.
    for (int rounds = 0; rounds < 100; ++rounds) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 2000) <= 0 || ::read(fd, drain, sizeof drain) <= 0) {
            break;
        }
    }
    // SSL_set_fd leaves the descriptor with the caller, so this frees the session without closing
    // the socket.
    SSL_free(ssl);
    {
        const std::lock_guard lock(mutex_);
        // The descriptor leaves the set before it is closed. The kernel may reuse the number at
        // once, and the destructor would then shut down a stranger's descriptor.
        open_fds_.erase(fd);
    }
    ::close(fd);
}

Exchange::Exchange(ssl_st* ssl, RecordedRequest request, ServerState& state)
    : ssl_(ssl), request_(std::move(request)), state_(state) {}

void Exchange::send(std::string_view raw_bytes) {
    // SSL_write takes its length as an int, so large data goes out in pieces of at most 1 MiB: 2.5
    // MiB takes three writes.
    constexpr std::size_t kPiece = 1 << 20;
    while (!raw_bytes.empty() && !broken_) {
        const std::size_t piece = std::min(raw_bytes.size(), kPiece);
        const int written = SSL_write(ssl_, raw_bytes.data(), static_cast<int>(piece));
        if (written <= 0) {
            // Stays set for the rest of the exchange and is shared with send_unencrypted, so a
            // handler that writes in a loop needs no check of its own.
            broken_ = true;
            ERR_clear_error();
            return;
        }
        raw_bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void Exchange::send_unencrypted(std::string_view raw_bytes) {
    notify_close_ = false;
    const int fd = SSL_get_fd(ssl_);
    while (!raw_bytes.empty() && !broken_) {
        // The kernel may take only part of the bytes, and the loop goes on with the rest.
        // MSG_NOSIGNAL turns a closed connection into an error return.
        const ssize_t written = ::send(fd, raw_bytes.data(), raw_bytes.size(), MSG_NOSIGNAL);
        if (written <= 0) {
            broken_ = true;
            return;
        }
        raw_bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void Exchange::respond(int status, HeaderList headers, std::string_view body) {
    // A framing header from the caller is kept even when it does not match the body, which lets a
    // handler announce a wrong length. Without one, respond(404, {}, "not found") gets
    // "Content-Length: 9".
    const bool framed = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return equals_ignoring_case(header.first, "Content-Length") ||
               equals_ignoring_case(header.first, "Transfer-Encoding");
    });
    if (!framed) {
        headers.emplace_back("Content-Length", std::to_string(body.size()));
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    // The answer to HEAD keeps the Content-Length of the body it leaves out.
    if (request_.method == "HEAD") {
        send(head);
    } else {
        send(head + std::string(body));
    }
}

void Exchange::pause(std::chrono::milliseconds duration) {
    // The result is dropped, so the handler is not told about a stop; its later sends fail on the
    // shut-down socket.
    state_.wait_for_stop(duration);
}

void Exchange::stall() {
    state_.wait_for_stop();
}

HttpsServer::HttpsServer(Options options) : state_(std::make_unique<ServerState>(options)) {}

// Defined here because the unique_ptr must see the whole ServerState to delete it, and the header
// only declares that class.
HttpsServer::~HttpsServer() = default;

void HttpsServer::handle(std::string target, Handler handler) {
    state_->handle(std::move(target), std::move(handler));
}

void HttpsServer::handle_others(Handler handler) {
    state_->handle_others(std::move(handler));
}

std::string HttpsServer::base_url() const {
    return "https://localhost:" + std::to_string(port()) + "/";
}

std::uint16_t HttpsServer::port() const {
    return state_->port();
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    return state_->requests();
}

void HttpsServer::clear_requests() {
    state_->clear_requests();
}

std::string gzip_compress(std::string_view data) {
    z_stream stream{};
    // 15 is the largest window, 32 KiB, and adding 16 makes zlib write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound gives the most that a single Z_FINISH call can produce, so one deflate is
    // enough and needs no loop. The string is cut to the real size afterwards.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Frees the zlib state before the result is checked, so the throw below leaks nothing.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream bytes;
    // An empty file inserts nothing and sets the fail bit on bytes, but str() still returns the
    // empty string.
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace installer::testing
