// The one place that speaks to libcurl: every curl handle, option and code stays in this file.
#include "worker/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "state/text.hpp"
#include "worker/gzip_decoder.hpp"
#include "worker/http_framing.hpp"
#include "worker/os_error.hpp"
#include "worker/url.hpp"

namespace installer::http {

namespace {

// "programm-installer/<version>", from the build (src/CMakeLists.txt).
constexpr const char* kUserAgent = INSTALLER_USER_AGENT;
constexpr long kConnectTimeoutMs = 30'000;
// curl's largest connect limit, some 24 days: as good as none.
constexpr long kNoLimitMs = 2'147'483'647;
constexpr std::size_t kMaxHeaderFields = 100;
constexpr int kMaxRedirects = 4;
// Far beyond any real program URL (a file name has at most 255 bytes, tripled by escapes), and
// well below what libcurl can still put into a request line.
constexpr std::size_t kMaxUrlBytes = 65'536;
// Body bytes held while the reader is busy; beyond this the transfer pauses.
constexpr std::size_t kBufferLimit = 64 * 1024;

// Once per process, and never undone: a detached worker may still be inside curl at exit.
void initialise_curl() {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// A part of a parsed URL as text; empty when the part is missing.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
        return {};
    }
    std::string copy = text;
    curl_free(text);
    return copy;
}

// The URL as this client sends it: parsed by the WHATWG rules, without user information (a
// request never carries any, nor an Authorization header made of it) and without its fragment
// (never sent). The failure is the parser's reason.
Result<url::Url> wire_url(std::string_view text, const url::Url* base) {
    const std::string too_long = "URL longer than " + std::to_string(kMaxUrlBytes) + " bytes";
    if (text.size() > kMaxUrlBytes) {
        return Failure{too_long};
    }
    auto parsed = url::parse(lossy_utf8(text), base);
    if (!parsed) {
        return parsed;
    }
    parsed->username.clear();
    parsed->password.clear();
    parsed->fragment.reset();
    if (parsed->href().size() > kMaxUrlBytes) {
        return Failure{too_long};
    }
    return parsed;
}

// curl's handle for a URL already in its final form: curl changes nothing of it.
Result<UrlPtr> curl_url_of(const url::Url& url) {
    UrlPtr handle(curl_url());
    if (!handle) {
        return Failure{curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
    }
    if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.href().c_str(),
                                            CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
        code != CURLUE_OK) {
        return Failure{curl_url_strerror(code)};
    }
    return handle;
}

// What went wrong with a transfer, for `describe_failure`.
struct Diagnostics {
    CURLcode code = CURLE_OK;
    std::string message;  // curl's error buffer
    long os_errno = 0;
    std::string host;
    std::string port;
    bool chunked = false;
    bool status_seen = false;  // a well-formed status line came before the failure
};

enum class Stage { Head, Body };

constexpr const char* kBodyCut = "response body closed before all bytes were read";
// Also for a chunked body that ends before its last chunk: its coding is malformed.
constexpr const char* kChunkError = "Error while decoding chunks";

// The failure text of a transfer that curl ended with an error. In the head stage the text is
// "{kind}: {detail}: {underlying error}" (the caller puts the URL in front); in the body stage
// it is the bare error, as a reader of the stream sees it.
std::string describe_failure(Stage stage, const Diagnostics& d) {
    enum class Kind {
        Dns,
        Connect,
        Tls,
        TimedOut,
        BadStatus,
        BadUrl,
        TooLong,
        BodyCut,
        Received,
        Other
    };
    struct CodeKind {
        CURLcode code;
        Kind kind;
    };
    static constexpr std::array kKinds = {
        CodeKind{CURLE_COULDNT_RESOLVE_HOST, Kind::Dns},
        CodeKind{CURLE_COULDNT_CONNECT, Kind::Connect},
        CodeKind{CURLE_OPERATION_TIMEDOUT, Kind::TimedOut},
        CodeKind{CURLE_SSL_CONNECT_ERROR, Kind::Tls},
        CodeKind{CURLE_PEER_FAILED_VERIFICATION, Kind::Tls},
        CodeKind{CURLE_SSL_CACERT_BADFILE, Kind::Tls},
        CodeKind{CURLE_SSL_CERTPROBLEM, Kind::Tls},
        CodeKind{CURLE_SSL_CIPHER, Kind::Tls},
        CodeKind{CURLE_SSL_ISSUER_ERROR, Kind::Tls},
        CodeKind{CURLE_SSL_ENGINE_INITFAILED, Kind::Tls},
        CodeKind{CURLE_WEIRD_SERVER_REPLY, Kind::BadStatus},
        CodeKind{CURLE_UNSUPPORTED_PROTOCOL, Kind::BadStatus},  // a reply without status line
        CodeKind{CURLE_URL_MALFORMAT, Kind::BadUrl},
        // curl's only answer to a header line above its 100 KiB limit
        CodeKind{CURLE_OUT_OF_MEMORY, Kind::TooLong},
        CodeKind{CURLE_PARTIAL_FILE, Kind::BodyCut},
        CodeKind{CURLE_RECV_ERROR, Kind::Received},
    };
    const auto it = std::find_if(kKinds.begin(), kKinds.end(),
                                 [&](const CodeKind& entry) { return entry.code == d.code; });
    const Kind kind = it == kKinds.end() ? Kind::Other : it->kind;

    const std::string message =
        d.message.empty() ? curl_easy_strerror(d.code) : lossy_utf8(d.message);
    const std::string system_error =
        d.os_errno != 0 ? os_error_text(static_cast<int>(d.os_errno)) : message;
    const bool chunk_error = message.find("hunk") != std::string::npos;
    // How the TLS layer reports a TCP close without close_notify when it does not take it for
    // the end (OpenSSL 3 without SSL_OP_IGNORE_UNEXPECTED_EOF, and OpenSSL 1.1): no system
    // error behind it, so the connection simply ended.
    const bool connection_ended = message.find("unexpected eof") != std::string::npos ||
                                  message.find("SSL_ERROR_SYSCALL") != std::string::npos;

    if (stage == Stage::Body) {
        switch (kind) {
            case Kind::BodyCut:
                return d.chunked ? kChunkError : kBodyCut;
            case Kind::Received:
                if (chunk_error) {
                    return kChunkError;
                }
                if (d.os_errno != 0) {
                    return system_error;
                }
                if (connection_ended) {
                    return d.chunked ? kChunkError : kBodyCut;
                }
                // The TLS layer's own failure: a record that does not decrypt, an alert.
                return message;
            default:
                return message;
        }
    }
    switch (kind) {
        case Kind::Dns:
            return "Dns Failed: resolve dns name '" + d.host + ":" + d.port + "': " + message;
        case Kind::Connect:
            return "Connection Failed: Connect error: " + system_error;
        case Kind::Tls:
            return "Connection Failed: tls connection init failed: " + message;
        case Kind::TimedOut:
            // The connect limit runs from the start of the lookup to the TCP connection; which
            // phase it ran out in decides the kind.
            if (message.starts_with("Resolving timed out")) {
                return "Network Error: timed out reading response";
            }
            return "Connection Failed: Connect error: connection timed out";
        case Kind::BadStatus:
            // curl says "weird reply" for a broken header line too; after a good status line
            // that is what it was.
            return (d.status_seen ? "Bad Header: " : "Bad Status: ") + message;
        case Kind::TooLong:
            return d.status_seen ? "Bad Header: header line too long"
                                 : "Bad Status: status line too long";
        case Kind::BadUrl:
            return "Bad URL: " + message;
        default:
            return "Network Error: " + system_error;
    }
}

// The TLS layer tells each connection's transfer that the server closed the connection
// cleanly (close_notify), through this slot of the connection's SSL_CTX.
int close_notify_slot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

}  // namespace

// One exchange with the server: a curl easy handle driven through a multi handle, so that the
// body is pulled by the reader instead of pushed into memory.
class Body::Transfer {
public:
    Transfer(Method method, UrlPtr url, const TrustStore& roots, const std::string& range)
        : method_(method),
          roots_(roots),
          url_(std::move(url)),
          multi_(curl_multi_init()),
          easy_(curl_easy_init()) {
        error_buffer_[0] = '\0';
        if (!multi_ || !easy_ || !roots_.get()) {
            finish(CURLE_OUT_OF_MEMORY);
            return;
        }
        if (range.empty()) {
            headers_.reset(curl_slist_append(nullptr, "accept-encoding: gzip"));
        } else {
            // Ranges of the file itself: offsets into a gzip copy would name other bytes.
            headers_.reset(curl_slist_append(nullptr, "accept-encoding: identity"));
            if (headers_) {
                const std::string field = "range: " + range;
                curl_slist* more = curl_slist_append(headers_.get(), field.c_str());
                if (more == nullptr) {
                    headers_.reset();
                }
            }
        }
        if (!headers_) {
            finish(CURLE_OUT_OF_MEMORY);
            return;
        }
        CURL* e = easy_.get();
        CURLcode code = CURLE_OK;
        const auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK) {
                code = curl_easy_setopt(e, option, value);
            }
        };
        set(CURLOPT_CURLU, url_.get());
        set(CURLOPT_ERRORBUFFER, error_buffer_.data());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_NOBODY, method == Method::Head ? 1L : 0L);
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // A connection of its own for every request, and none kept afterwards.
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
        // No proxy, whatever http_proxy, https_proxy or ALL_PROXY say.
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOPROXY, "*");
        // Lookup and TCP connect together; curl's limit covers the TLS handshake as well, so it
        // is lifted once the TCP connection stands (see run_until).
        set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        set(CURLOPT_USERAGENT, kUserAgent);
        set(CURLOPT_HTTPHEADER, headers_.get());
        // gzip is decoded here with zlib: curl's decoder misses a second member and a broken
        // trailer.
        set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // The body is framed here: curl reads a Content-Length value by its leading digits
        // and takes the last of several, so it would cut a body short at "12abc".
        set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        // The roots come from the shared store alone: neither curl's compiled-in bundle nor
        // its CA directory, and no cache of curl's own.
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_context);
        set(CURLOPT_SSL_CTX_DATA, this);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
        set(CURLOPT_OPENSOCKETDATA, this);
        set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close_socket);
        set(CURLOPT_CLOSESOCKETDATA, this);
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(CURLOPT_WRITEDATA, this);
        if (code == CURLE_OK && curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
            code = CURLE_OUT_OF_MEMORY;
        }
        if (code != CURLE_OK) {
            finish(code);
        } else {
            added_ = true;
        }
    }

    ~Transfer() {
        if (added_) {
            curl_multi_remove_handle(multi_.get(), easy_.get());
        }
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Runs until the head of the final response is in. The failure text has no URL yet.
    std::optional<std::string> wait_for_head() {
        run_until([this] { return head_complete_ || head_defect_.has_value(); });
        if (head_defect_) {
            return head_defect_;
        }
        if (head_complete_) {
            return std::nullopt;
        }
        if (result_ == CURLE_OK) {
            // A server that dies between its status line and the end of its head.
            return "Network Error: connection closed before the end of the response head";
        }
        return describe_failure(Stage::Head, diagnostics());
    }

    int status() const { return status_; }
    const std::vector<HeaderField>& headers() const { return fields_; }
    void decode_gzip() { gzip_.emplace(); }

    Result<std::size_t> read(std::span<std::byte> buffer) {
        if (failure_) {
            return Failure{*failure_};
        }
        if (buffer.empty()) {
            return std::size_t{0};
        }
        if (!gzip_) {
            return read_raw(buffer);
        }
        for (;;) {
            if (pending() > 0) {
                std::size_t consumed = 0;
                const auto raw = std::as_bytes(std::span(buffer_).subspan(offset_));
                auto produced = gzip_->decode(raw, consumed, buffer);
                offset_ += consumed;
                if (!produced) {
                    failure_ = produced.error();
                    return produced;
                }
                if (*produced > 0) {
                    return produced;
                }
                continue;
            }
            if (!fill()) {
                auto end = end_of_body();
                if (end && *end == 0) {
                    if (auto cut = gzip_->finish()) {
                        failure_ = *cut;
                        return Failure{*cut};
                    }
                }
                return end;
            }
        }
    }

    // Whether a read would return without waiting for the server: bytes at hand, the end or a
    // failure. Waits for the server until `until` at the most.
    bool wait_until(std::chrono::steady_clock::time_point until) {
        const auto at_hand = [this] {
            return failure_ || done_ || pending() > 0 || body_complete();
        };
        if (at_hand()) {
            return true;
        }
        resume();
        run_until(at_hand, until);
        return at_hand();
    }

private:
    std::size_t pending() const { return buffer_.size() - offset_; }

    // Every byte that the framing announced has arrived; nothing more will be read.
    bool body_complete() const {
        return framing_ == Framing::None || (framing_ == Framing::Length && received_ == expected_);
    }

    Result<std::size_t> read_raw(std::span<std::byte> buffer) {
        if (pending() == 0 && !fill()) {
            return end_of_body();
        }
        const std::size_t count = std::min(buffer.size(), pending());
        std::memcpy(buffer.data(), buffer_.data() + offset_, count);
        offset_ += count;
        return count;
    }

    // Brings more body bytes into the buffer; false when the body has ended instead.
    bool fill() {
        if (body_complete()) {
            return false;
        }
        resume();
        run_until([this] { return pending() > 0 || body_complete(); });
        return pending() > 0;
    }

    // A transfer paused while the reader had bytes at hand goes on once they are taken.
    void resume() {
        if (paused_ && !done_) {
            paused_ = false;
            // May hand over the held-back bytes right here, through on_body.
            if (const CURLcode code = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
                code != CURLE_OK) {
                finish(code);
            }
        }
    }

    // The body has ended and every byte has been read: 0 when it ended where its framing
    // says, else the failure.
    Result<std::size_t> end_of_body() {
        bool whole = false;
        switch (framing_) {
            case Framing::None:
                whole = true;
                break;
            case Framing::Length:
                whole = received_ == expected_;
                break;
            case Framing::Chunked:
                whole = result_ == CURLE_OK;
                break;
            case Framing::Close:
                // Without close_notify, anyone on the path could have cut the body short.
                whole = result_ == CURLE_OK && close_notify_;
                break;
        }
        if (whole) {
            return std::size_t{0};
        }
        if (head_defect_) {
            failure_ = *head_defect_;
        } else if (result_ == CURLE_OK) {
            // The server closed the connection, cleanly or not, before the framing's end.
            failure_ = framing_ == Framing::Chunked ? kChunkError : kBodyCut;
        } else {
            // The reading failed: the system's or the TLS layer's text, whatever the framing.
            failure_ = describe_failure(Stage::Body, diagnostics());
        }
        return Failure{*failure_};
    }

    // Drives the transfer until `ready()`, its end, or `until` has passed.
    template <class Ready>
    void run_until(Ready ready, std::optional<std::chrono::steady_clock::time_point> until = {}) {
        while (!done_ && !ready()) {
            int running = 0;
            if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
                finish(CURLE_OUT_OF_MEMORY);
                return;
            }
            collect_messages();
            lift_limit_once_connected();
            if (done_ || ready()) {
                return;
            }
            // Waits for the socket, or for curl's own timers (the connect limit).
            int wait_ms = 1000;
            if (until) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                                      *until - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) {
                    return;
                }
                wait_ms = static_cast<int>(std::min<decltype(left)>(left, wait_ms));
            }
            curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
        }
    }

    // Once the TCP connection stands nothing has a time limit, the TLS handshake included: a
    // slow server is waited for. curl reads the connect limit afresh whenever it checks it.
    void lift_limit_once_connected() {
        if (limit_lifted_ || done_) {
            return;
        }
        // curl reports the connection only once the TLS handshake is over; the socket knows it
        // as soon as TCP stands.
        const bool connected = std::any_of(sockets_.begin(), sockets_.end(), [](int fd) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
        });
        if (connected) {
            curl_easy_setopt(easy_.get(), CURLOPT_CONNECTTIMEOUT_MS, kNoLimitMs);
            limit_lifted_ = true;
        }
    }

    // curl's own socket, remembered so that the connection can be seen to stand.
    static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
        auto& t = *static_cast<Transfer*>(self);
        const int fd =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd >= 0) {
            t.sockets_.push_back(fd);
        }
        return fd >= 0 ? fd : CURL_SOCKET_BAD;
    }

    static int on_close_socket(void* self, curl_socket_t fd) {
        std::erase(static_cast<Transfer*>(self)->sockets_, fd);
        return ::close(fd);
    }

    void collect_messages() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
                finish(message->data.result);
            }
        }
    }

    void finish(CURLcode result) {
        done_ = true;
        result_ = result;
    }

    Diagnostics diagnostics() const {
        Diagnostics d;
        d.code = result_;
        d.message = error_buffer_.data();
        if (easy_) {
            curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &d.os_errno);
        }
        d.host = url_part(url_.get(), CURLUPART_HOST);
        d.port = url_part(url_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
        d.chunked = framing_ == Framing::Chunked;
        d.status_seen = status_ != 0;
        return d;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        std::string_view line(data, length);
        if (t.head_complete_) {
            return length;  // trailers after a chunked body belong to no head we read
        }
        if (line.ends_with("\r\n")) {
            line.remove_suffix(2);
        } else if (line.ends_with('\n')) {
            line.remove_suffix(1);
        }
        if (t.expect_status_line_) {
            // A new response begins (after an interim 1xx): its head replaces the last one.
            t.expect_status_line_ = false;
            t.fields_.clear();
            t.status_ = parse_status_line(line);
            if (t.status_ == 0) {
                t.head_defect_ = "Bad Status: malformed status line";
                return 0;
            }
            return length;
        }
        if (line.empty()) {
            if (t.status_ >= 200 || t.status_ == 101) {
                t.head_complete_ = true;
                auto framing = body_framing(t.method_ == Method::Head, t.status_, t.fields_);
                if (!framing) {
                    t.head_defect_ = framing.error();
                    return 0;
                }
                t.framing_ = framing->framing;
                t.expected_ = framing->length;
                // What follows a 101 is another protocol: nothing of it is read.
                return t.status_ == 101 ? 0 : length;
            }
            t.expect_status_line_ = true;
            return length;
        }
        auto field = parse_header_line(line);
        if (!field) {
            t.head_defect_ = "Bad Header: malformed header line";
            return 0;
        }
        if (t.fields_.size() == kMaxHeaderFields) {
            t.head_defect_ = "Bad Header: more than 100 header fields";
            return 0;
        }
        t.fields_.push_back(std::move(*field));
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        if (t.pending() >= kBufferLimit) {
            // curl keeps these bytes and offers them again once the reader has caught up.
            t.paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        std::size_t take = length;
        if (t.framing_ == Framing::Length) {
            take =
                static_cast<std::size_t>(std::min<std::uint64_t>(take, t.expected_ - t.received_));
        } else if (t.framing_ == Framing::None) {
            take = 0;
        }
        if (t.offset_ > 0 && t.offset_ >= t.buffer_.size() / 2) {
            t.buffer_.erase(0, t.offset_);
            t.offset_ = 0;
        }
        t.buffer_.append(data, take);
        t.received_ += take;
        // Bytes beyond the framing are not the body's: ending the transfer here drops them.
        return take;
    }

    static CURLcode on_ssl_context(CURL*, void* context, void* self) {
        auto* ssl_context = static_cast<SSL_CTX*>(context);
        auto& t = *static_cast<Transfer*>(self);
        if (SSL_CTX_set_ex_data(ssl_context, close_notify_slot(), &t) != 1) {
            return CURLE_SSL_CERTPROBLEM;
        }
        SSL_CTX_set1_cert_store(ssl_context, t.roots_.get());
        SSL_CTX_set_info_callback(ssl_context, &Transfer::on_tls_event);
        return CURLE_OK;
    }

    static void on_tls_event(const SSL* ssl, int where, int value) {
        if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT ||
            (value & 0xFF) != SSL_AD_CLOSE_NOTIFY) {
            return;
        }
        if (auto* t = static_cast<Transfer*>(
                SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), close_notify_slot()))) {
            t->close_notify_ = true;
        }
    }

    Method method_;
    // The sockets curl has open for this transfer; curl closes them through on_close_socket
    // up to the end of the easy handle, so this outlives it.
    std::vector<int> sockets_;
    TrustStore roots_;  // keeps the shared store alive for as long as curl may use it
    // Declared so that the easy handle goes first, before what it points to.
    UrlPtr url_;  // curl reads the URL from here for as long as the easy handle lives
    SlistPtr headers_;
    MultiPtr multi_;
    EasyPtr easy_;
    bool added_ = false;
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};

    int status_ = 0;
    std::vector<HeaderField> fields_;
    bool expect_status_line_ = true;
    bool head_complete_ = false;
    std::optional<std::string> head_defect_;

    Framing framing_ = Framing::Close;
    std::uint64_t expected_ = 0;  // for Framing::Length
    std::uint64_t received_ = 0;  // raw body bytes taken so far
    bool close_notify_ = false;

    std::string buffer_;
    std::size_t offset_ = 0;
    bool paused_ = false;
    bool done_ = false;
    bool limit_lifted_ = false;
    CURLcode result_ = CURLE_OK;
    std::optional<GzipDecoder> gzip_;
    std::optional<std::string> failure_;  // a failed stream keeps failing the same way
};

Body::Body() = default;
Body::Body(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

bool Body::wait_until(std::chrono::steady_clock::time_point until) {
    return !transfer_ || transfer_->wait_until(until);
}

Result<std::size_t> Body::read(std::span<std::byte> buffer) {
    if (!transfer_) {
        return std::size_t{0};
    }
    auto got = transfer_->read(buffer);
    if (!got) {
        return Failure{printable_text(got.error())};
    }
    return got;
}

std::optional<std::string> normalize_url(const std::string& text) {
    const auto parsed = wire_url(text, nullptr);
    return parsed ? std::optional<std::string>(parsed->href()) : std::nullopt;
}

namespace {

Result<Response> send(Method method, const std::string& url, const TrustStore& roots,
                      const std::string& range) {
    auto parsed = wire_url(url, nullptr);
    if (!parsed) {
        return Failure{url + ": Bad URL: " + parsed.error()};
    }
    url::Url current = std::move(*parsed);
    const std::string first_url = current.href();
    const auto fail = [&](const std::string& text) { return Failure{first_url + ": " + text}; };

    for (int redirects = 0;; ++redirects) {
        const std::string& scheme = current.scheme;
        if (scheme != "http" && scheme != "https") {
            return fail("Unknown Scheme: unknown scheme '" + scheme + "'");
        }
        auto request_url = curl_url_of(current);
        if (!request_url) {
            return fail("Bad URL: " + request_url.error());
        }
        auto transfer =
            std::make_unique<Body::Transfer>(method, std::move(*request_url), roots, range);
        if (auto failure = transfer->wait_for_head()) {
            return fail(*failure);
        }
        const int status = transfer->status();
        if (status >= 300 && status <= 398) {
            if (redirects == kMaxRedirects) {
                return fail("Too Many Redirects: reached max redirects (" +
                            std::to_string(kMaxRedirects + 1) + ")");
            }
            const HeaderField* location = first_header(transfer->headers(), "location");
            const bool followed =
                status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
            if (location != nullptr && followed) {
                const std::string_view target = trim_spaces(location->value);
                auto next = wire_url(target, &current);
                if (!next) {
                    return fail("Bad URL: Bad redirection: " + lossy_utf8(target) + ": " +
                                next.error());
                }
                // One plain-http hop would let anyone on the path swap the downloaded program.
                if (scheme == "https" && next->scheme == "http") {
                    return fail("Insecure Redirect: redirect from https to http refused: " +
                                next->href());
                }
                current = std::move(*next);
                continue;
            }
        }
        const std::string final_url = current.href();
        const std::string redirected = redirects > 0 ? first_url : std::string();
        // What follows a 101 is another protocol: no response of this client's can come of it.
        if (status >= 400 || status == 101) {
            return Failure{status_failure(final_url, status, redirected)};
        }
        Response response;
        response.status = status;
        response.url = final_url;
        response.redirected_from = redirected;
        response.headers = transfer->headers();  // the transfer keeps its own for diagnostics
        const HeaderField* coding = first_header(response.headers, "content-encoding");
        if (coding != nullptr &&
            (trim_spaces(coding->value) == "gzip" || trim_spaces(coding->value) == "x-gzip")) {
            std::erase_if(response.headers, [](const HeaderField& field) {
                return equals_ignoring_case(field.name, "content-encoding") ||
                       equals_ignoring_case(field.name, "content-length");
            });
            transfer->decode_gzip();
        }
        response.body = Body(std::move(transfer));
        return response;
    }
}

}  // namespace

std::string status_failure(const std::string& url, int status, const std::string& redirected_from) {
    std::string text = url + ": status code " + std::to_string(status);
    if (!redirected_from.empty()) {
        text += " (redirected from " + redirected_from + ")";
    }
    return text;
}

Result<Response> request(Method method, const std::string& url, const TrustStore& roots,
                         const std::string& range) {
    initialise_curl();
    auto response = send(method, url, roots, range);
    if (!response) {
        // Server bytes reach these texts; the window shows no control characters.
        return Failure{printable_text(response.error())};
    }
    return response;
}

}  // namespace installer::http
