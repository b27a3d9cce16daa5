#include "worker/server_protocol.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/test_pki.hpp"

namespace installer {
namespace {

using testing::Exchange;
using testing::HttpsServer;

const std::string kTestRoots = testing::read_file(TEST_PKI_DIR "/ca.pem");

// Reads a body to its end in reads of `size` bytes; a failure becomes "failure: {text}".
std::string read_to_end(BodyStream& body, std::size_t size = 65536) {
    std::string bytes;
    std::vector<std::byte> buffer(size);
    for (;;) {
        auto got = body.read(buffer);
        if (!got) {
            return "failure: " + got.error();
        }
        if (*got == 0) {
            return bytes;
        }
        EXPECT_LE(*got, size);
        bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

// Serves raw bytes, exactly as given, for every request of the target.
testing::Handler raw(std::string bytes) {
    return [bytes = std::move(bytes)](Exchange& exchange) { exchange.send(bytes); };
}

testing::Handler redirect(int status, std::string location) {
    return [status, location = std::move(location)](Exchange& exchange) {
        exchange.respond(status, {{"Location", location}}, "moved");
    };
}

class ServerProtocol : public ::testing::Test {
protected:
    // The body of a GET of `target`, or "failure: {text}" for a failed request or read.
    std::string get(const std::string& target, std::uint64_t* total = nullptr) {
        return get_from(url(target), total);
    }

    std::string get_from(const std::string& program, std::uint64_t* total = nullptr) {
        auto response = request_program(config_, program);
        if (!response) {
            return "failure: " + response.error();
        }
        if (total != nullptr) {
            *total = response->total;
        }
        return read_to_end(response->body);
    }

    std::string url(const std::string& target) const { return server_.base_url() + target; }

    HttpsServer server_{testing::test_pki_options()};
    ServerConfig config_{server_.base_url(), kTestRoots};
};

// ---------------------------------------------------------------------------------------------
// Content-Length

struct LengthCase {
    std::optional<std::string> value;
    std::uint64_t expected;
};

class ContentLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ContentLength, ParsesOnlyPlainDecimalNumbers) {
    const auto& c = GetParam();
    EXPECT_EQ(
        parse_content_length(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt),
        c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ContentLength,
    ::testing::Values(LengthCase{"1234", 1234}, LengthCase{"+5", 5}, LengthCase{"+", 0},
                      LengthCase{"-0", 0}, LengthCase{"1e3", 0}, LengthCase{"0", 0},
                      LengthCase{"007", 7}, LengthCase{"++5", 0}, LengthCase{"", 0},
                      LengthCase{std::nullopt, 0}, LengthCase{"0x10", 0},
                      LengthCase{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                      LengthCase{"18446744073709551616", 0},
                      LengthCase{"99999999999999999999", 0}));

// ---------------------------------------------------------------------------------------------
// The header rule, over real responses

struct HeaderCase {
    const char* label;
    std::vector<std::string> lines;  // raw header lines of a HEAD response
    std::optional<std::string> last_modified;
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.label;
}

class HeaderRule : public ServerProtocol, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderRule, PicksTheFirstUsableLastModified) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    for (const auto& line : GetParam().lines) {
        head += line + "\r\n";
    }
    server_.handle("/tool", raw(head + "\r\n"));
    EXPECT_EQ(fetch_last_modified(config_, url("tool")), GetParam().last_modified);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderRule,
    ::testing::Values(
        HeaderCase{"Plain",
                   {"Last-Modified: Mon, 14 Dec 2026 09:00:00 GMT"},
                   "Mon, 14 Dec 2026 09:00:00 GMT"},
        HeaderCase{"FirstOfTwo", {"Last-Modified: first", "Last-Modified: second"}, "first"},
        HeaderCase{"LowerCaseName", {"last-modified: lower"}, "lower"},
        HeaderCase{"Missing", {"X-Other: 1"}, std::nullopt},
        HeaderCase{"Empty", {"Last-Modified:"}, ""},
        HeaderCase{"Trimmed", {"Last-Modified:  \t v a l \t "}, "v a l"},
        HeaderCase{"UnicodeWhiteSpaceTrimmed", {"Last-Modified: \xC2\xA0x\xE3\x80\x80"}, "x"},
        HeaderCase{"InnerTabKept", {"Last-Modified: a\tb"}, "a\tb"},
        HeaderCase{"NonAscii", {"Last-Modified: caf\xC3\xA9"}, std::nullopt},
        HeaderCase{"NotUtf8", {"Last-Modified: \xFF"}, std::nullopt},
        HeaderCase{"FirstUnusableHidesSecond",
                   {"Last-Modified: \xC3\xA9", "Last-Modified: fine"},
                   std::nullopt}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(ServerProtocol, LastModifiedIsNoneWhenTheRequestFails) {
    server_.handle("/405", [](Exchange& exchange) {
        exchange.respond(405, {{"Last-Modified", "x"}}, "");
    });
    EXPECT_EQ(fetch_last_modified(config_, url("405")), std::nullopt);
    EXPECT_EQ(fetch_last_modified(config_, url("unknown")), std::nullopt);
    EXPECT_EQ(fetch_last_modified(config_, "https://nowhere.invalid/x"), std::nullopt);
}

TEST_F(ServerProtocol, ExpectedSizeComesFromContentLength) {
    server_.handle("/spaced",
                   raw("HTTP/1.1 200 OK\r\nContent-Length:  42 \r\n\r\n" + std::string(42, 'x')));
    server_.handle("/none", raw("HTTP/1.1 200 OK\r\n\r\nclose-delimited"));
    std::uint64_t total = 99;
    EXPECT_EQ(get("spaced", &total), std::string(42, 'x'));
    EXPECT_EQ(total, 42u);
    EXPECT_EQ(get("none", &total), "close-delimited");
    EXPECT_EQ(total, 0u);
}

// ---------------------------------------------------------------------------------------------
// What the server sees

TEST_F(ServerProtocol, SendsTheRequestLineAndHeadersInOrder) {
    server_.handle("/manifest", [](Exchange& exchange) { exchange.respond(200, {}, "a\n"); });
    server_.handle("/tool", [](Exchange& exchange) { exchange.respond(200, {}, "bin"); });
    ASSERT_TRUE(fetch_program_list(config_));
    fetch_last_modified(config_, url("tool"));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const testing::HeaderList expected = {{"Host", "localhost:" + std::to_string(server_.port())},
                                          {"User-Agent", "programm-installer/" INSTALLER_VERSION},
                                          {"Accept", "*/*"},
                                          {"accept-encoding", "gzip"}};
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/manifest");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_EQ(requests[0].headers, expected);
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(requests[1].target, "/tool");
    EXPECT_EQ(requests[1].headers, expected);
}

struct UrlCase {
    const char* label;
    std::string name;
    std::string tail;    // of the program URL
    std::string target;  // as the server sees it
};

void PrintTo(const UrlCase& c, std::ostream* out) {
    *out << c.label;
}

class ProgramUrl : public ServerProtocol, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(ProgramUrl, EncodesTheNameAsTheRequestSendsIt) {
    const auto& c = GetParam();
    const std::string program = program_url(config_, c.name).value();
    EXPECT_EQ(program, server_.base_url() + c.tail);
    server_.handle(c.target, [](Exchange& exchange) { exchange.respond(200, {}, "ok"); });
    auto response = request_program(config_, program);
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramUrl,
    ::testing::Values(
        UrlCase{"Plain", "tool", "tool", "/tool"}, UrlCase{"Space", "a b", "a%20b", "/a%20b"},
        UrlCase{"NonAscii", "\xC3\xBC", "%C3%BC", "/%C3%BC"},
        UrlCase{"Replacement", "x\xEF\xBF\xBD", "x%EF%BF%BD", "/x%EF%BF%BD"},
        UrlCase{"NonAsciiInQuery", "a?\xC3\xBC", "a?%C3%BC", "/a?%C3%BC"},
        UrlCase{"QuestionMarkStartsQuery", "a?b", "a?b", "/a?b"},
        UrlCase{"HashStartsFragmentNotSent", "a#b c", "a", "/a"},
        UrlCase{"Dots", "...", "...", "/..."}, UrlCase{"PercentKept", "100%", "100%", "/100%"},
        UrlCase{"EscapesKeptAsWritten", "a%2fb%C3%bc", "a%2fb%C3%bc", "/a%2fb%C3%bc"},
        UrlCase{"ControlsEncoded",
                "a\x01"
                "b\x1F"
                "c",
                "a%01b%1Fc", "/a%01b%1Fc"},
        UrlCase{"DelEncoded", "a\x7F", "a%7F", "/a%7F"},
        UrlCase{"TabLineFeedAndReturnRemoved", "a\tb\nc\rd", "abcd", "/abcd"},
        UrlCase{"PathSet", "a\"<>`{}|^b", "a%22%3C%3E%60%7B%7D|%5Eb", "/a%22%3C%3E%60%7B%7D|%5Eb"},
        // The URL Standard added '^' to the path percent-encode set in 2025; a '^' alone in the
        // name is encoded too, not only beside others that are.
        UrlCase{"CaretAlone", "a^b", "a%5Eb", "/a%5Eb"},
        UrlCase{"CaretInQueryKept", "a?^", "a?^", "/a?^"},
        UrlCase{"QuerySet", "a?'b c\"`", "a?%27b%20c%22`", "/a?%27b%20c%22`"}),
    [](const auto& test) { return std::string(test.param.label); });

// Hosts go out as a WHATWG parser writes them: internationalised names in punycode, and never
// with the raw bytes that escapes in a host stand for.
TEST(NormalizeUrl, HostsArePunycodeAndPrintable) {
    EXPECT_EQ(http::normalize_url("https://h\xC3\xA4.example/a b"),
              "https://xn--h-0fa.example/a%20b");
    EXPECT_EQ(http::normalize_url("https://%7F%81.example/x"), std::nullopt);
    EXPECT_EQ(http::normalize_url("https://a%20b.example/"), std::nullopt);
    EXPECT_EQ(http::normalize_url("https://example.org/dist/"), "https://example.org/dist/");
}

// ---------------------------------------------------------------------------------------------
// Failures

// A TCP port on 127.0.0.1 that nothing listens on: bound, so no one else takes it meanwhile.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST_F(ServerProtocol, StatusFailures) {
    server_.handle("/manifest", [](Exchange& exchange) { exchange.respond(404, {}, "nope"); });
    auto list = fetch_program_list(config_);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), url("manifest") + ": status code 404");

    server_.handle("/start", redirect(302, "/middle"));
    server_.handle("/middle", redirect(301, url("broken")));
    server_.handle("/broken", [](Exchange& exchange) { exchange.respond(500, {}, ""); });
    EXPECT_EQ(get("start"), "failure: " + url("broken") + ": status code 500 (redirected from " +
                                url("start") + ")");
}

TEST_F(ServerProtocol, ConnectionFailures) {
    EXPECT_EQ(get_from("https://nothing-here.invalid/x"),
              "failure: https://nothing-here.invalid/x: Dns Failed: resolve dns name "
              "'nothing-here.invalid:443': Could not resolve host: nothing-here.invalid");

    const ClosedPort closed;
    const std::string refused = "https://127.0.0.1:" + std::to_string(closed.port()) + "/x";
    EXPECT_EQ(get_from(refused), "failure: " + refused +
                                     ": Connection Failed: Connect error: Connection refused (os "
                                     "error 111)");
}

// A server that takes the TCP connection and then says nothing: once the connection stands
// there is no time limit, and the TLS handshake waits as long as the server takes.
TEST_F(ServerProtocol, AStalledHandshakeIsWaitedForBeyondTheConnectLimit) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The kernel completes the TCP handshake for the backlog; nothing ever answers TLS.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string stalled =
        "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

    std::promise<std::string> outcome;
    auto result = outcome.get_future();
    std::thread client([&] { outcome.set_value(get_from(stalled)); });
    const bool ended = result.wait_for(std::chrono::seconds(35)) == std::future_status::ready;
    // Closing the listener resets the waiting connection, which ends the request.
    ::close(listener);
    client.join();
    const std::string text = result.get();
    EXPECT_FALSE(ended) << text;
    EXPECT_TRUE(text.starts_with("failure: " + stalled + ": Connection Failed: ")) << text;
}

TEST_F(ServerProtocol, UntrustedCertificateFailsTheHandshake) {
    HttpsServer other(testing::other_pki_options());
    other.handle("/x", [](Exchange& exchange) { exchange.respond(200, {}, "x"); });
    EXPECT_EQ(get_from(other.base_url() + "x"),
              "failure: " + other.base_url() +
                  "x: Connection Failed: tls connection init failed: SSL certificate problem: "
                  "unable to get local issuer certificate");
    // The system's store never counts, even where OpenSSL's variables point at a trusting one.
    const ScopedEnv file("SSL_CERT_FILE", TEST_PKI_DIR "/other-ca.pem");
    const ScopedEnv dir("SSL_CERT_DIR", TEST_PKI_DIR);
    EXPECT_TRUE(get_from(other.base_url() + "x").starts_with("failure: "));
    // Nor does an empty root set fall back to any default.
    config_ = ServerConfig{server_.base_url(), ""};
    EXPECT_TRUE(get("x").starts_with("failure: " + url("x") + ": Connection Failed: "));
}

struct FailureCase {
    const char* label;
    testing::Handler handler;
    std::string expected;  // after "failure: " and the URL of /start with ": "
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.label;
}

class RequestFailure : public ServerProtocol, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RequestFailure, RendersTheKindAndItsDetail) {
    server_.handle("/start", GetParam().handler);
    std::string expected = GetParam().expected;
    // Placeholder for the server's own base URL, unknown when the table is made.
    for (std::size_t at; (at = expected.find("{base}")) != std::string::npos;) {
        expected.replace(at, 6, server_.base_url());
    }
    EXPECT_EQ(get("start"), "failure: " + url("start") + ": " + expected);
}

std::string many_headers(int count) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 1; i < count; ++i) {
        head += "X-Field-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    }
    return head + "\r\nok";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFailure,
    ::testing::Values(
        FailureCase{"BadRedirection", redirect(302, "https://[bad/"),
                    "Bad URL: Bad redirection: https://[bad/: invalid IPv6 address"},
        FailureCase{"ScriptLocation", redirect(302, "javascript:alert(1)"),
                    "Unknown Scheme: unknown scheme 'javascript'"},
        FailureCase{"EmptyPunycodeLabel", redirect(302, "https://xn--/x"),
                    "Bad URL: Bad redirection: https://xn--/x: invalid host name"},
        FailureCase{"InvalidPunycode", redirect(302, "https://xn--a.example/x"),
                    "Bad URL: Bad redirection: https://xn--a.example/x: invalid host name"},
        FailureCase{"IPv4PartTooLarge", redirect(302, "https://127.0.0.256/x"),
                    "Bad URL: Bad redirection: https://127.0.0.256/x: invalid IPv4 address"},
        FailureCase{"UnknownScheme", redirect(301, "ftp://files.example/x"),
                    "Unknown Scheme: unknown scheme 'ftp'"},
        FailureCase{"InsecureRedirect", redirect(307, "http://localhost:1/x"),
                    "Insecure Redirect: redirect from https to http refused: "
                    "http://localhost:1/x"},
        FailureCase{"MalformedStatusLine", raw("HTTP/1.1 2x0 OK\r\n\r\n"),
                    "Bad Status: Unsupported response code in HTTP response"},
        FailureCase{"NoStatusLine", raw("hello\r\n\r\n"),
                    "Bad Status: Received HTTP/0.9 when not allowed"},
        FailureCase{"HeaderWithoutColon",
                    raw("HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 0\r\n\r\n"),
                    "Bad Header: Header without colon"},
        FailureCase{"HeaderNameWithSpace",
                    raw("HTTP/1.1 200 OK\r\nBad Name: x\r\nContent-Length: 0\r\n\r\n"),
                    "Bad Header: malformed header line"},
        FailureCase{"HeaderNameWithNul",
                    raw(std::string("HTTP/1.1 200 OK\r\nX\0Y: z\r\nContent-Length: 0\r\n\r\n", 43)),
                    "Bad Header: Nul byte in header"},
        FailureCase{"TooManyHeaders", raw(many_headers(101)),
                    "Bad Header: more than 100 header fields"},
        FailureCase{"EmptyReply", [](Exchange&) {}, "Network Error: Empty reply from server"}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(ServerProtocol, HundredHeaderFieldsAreFine) {
    server_.handle("/start", raw(many_headers(100)));
    EXPECT_EQ(get("start"), "ok");
}

// ---------------------------------------------------------------------------------------------
// Redirects

class Redirects : public ServerProtocol, public ::testing::WithParamInterface<int> {
protected:
    // /hop0 -> /hop1 -> ... -> /hop{count}, which answers.
    void chain(int count, int status) {
        for (int i = 0; i < count; ++i) {
            server_.handle("/hop" + std::to_string(i),
                           redirect(status, i % 2 == 0 ? "hop" + std::to_string(i + 1)
                                                       : url("hop" + std::to_string(i + 1))));
        }
        server_.handle("/hop" + std::to_string(count), [](Exchange& exchange) {
            exchange.respond(200, {{"Last-Modified", "end"}}, "arrived");
        });
    }
};

TEST_P(Redirects, FourAreFollowedWithTheSameMethod) {
    chain(4, GetParam());
    EXPECT_EQ(get("hop0"), "arrived");
    EXPECT_EQ(fetch_last_modified(config_, url("hop0")), "end");
    std::vector<std::string> seen;
    for (const auto& request : server_.requests()) {
        seen.push_back(request.method + " " + request.target);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /hop0", "GET /hop1", "GET /hop2", "GET /hop3",
                                              "GET /hop4", "HEAD /hop0", "HEAD /hop1", "HEAD /hop2",
                                              "HEAD /hop3", "HEAD /hop4"}));
}

TEST_P(Redirects, AFifthFails) {
    chain(5, GetParam());
    EXPECT_EQ(get("hop0"),
              "failure: " + url("hop0") + ": Too Many Redirects: reached max redirects (5)");
    EXPECT_EQ(server_.requests().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, Redirects, ::testing::Values(301, 302, 303, 307, 308));

// Locations read as a WHATWG parser reads them; the request that follows carries the four
// headers and nothing else, whatever user information the location held.
struct LocationCase {
    const char* label;
    std::string location;  // "{port}" stands for the server's port
    std::string target;    // as the server sees the request that follows
    std::string host;      // its Host header
};

void PrintTo(const LocationCase& c, std::ostream* out) {
    *out << c.label;
}

class Locations : public ServerProtocol, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(Locations, AreFollowedAsParsedWithoutCredentials) {
    const auto fill = [this](std::string text) {
        for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) {
            text.replace(at, 6, std::to_string(server_.port()));
        }
        return text;
    };
    server_.handle("/start", redirect(302, fill(GetParam().location)));
    server_.handle(GetParam().target, [](Exchange& exchange) { exchange.respond(200, {}, "end"); });
    EXPECT_EQ(get("start"), "end");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, GetParam().target);
    const testing::HeaderList expected = {{"Host", fill(GetParam().host)},
                                          {"User-Agent", "programm-installer/" INSTALLER_VERSION},
                                          {"Accept", "*/*"},
                                          {"accept-encoding", "gzip"}};
    EXPECT_EQ(requests[1].headers, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Locations,
    ::testing::Values(
        LocationCase{"UserInformation", "https://user:pass@localhost:{port}/x", "/x",
                     "localhost:{port}"},
        LocationCase{"UserOnly", "https://user@localhost:{port}/x", "/x", "localhost:{port}"},
        LocationCase{"Backslashes", "https:\\\\localhost:{port}\\a\\b", "/a/b", "localhost:{port}"},
        LocationCase{"IPv4WithTrailingDot", "https://127.0.0.1.:{port}/x", "/x",
                     "127.0.0.1:{port}"},
        LocationCase{"IPv4InHex", "https://0x7f.1:{port}/x", "/x", "127.0.0.1:{port}"},
        LocationCase{"UpperCaseHost", "HTTPS://LOCALHOST:{port}/X", "/X", "localhost:{port}"},
        LocationCase{"EscapedDotSegments", "/a/%2e%2E/b/.%2e/%2e./c", "/c", "localhost:{port}"},
        LocationCase{"ProtocolRelative", "//localhost:{port}/p?q", "/p?q", "localhost:{port}"},
        LocationCase{"FragmentDropped", "/f#part", "/f", "localhost:{port}"}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(ServerProtocol, OtherRedirectStatusesAreFinal) {
    server_.handle("/300", redirect(300, "/elsewhere"));
    server_.handle("/304", redirect(304, "/elsewhere"));
    server_.handle("/no-location", [](Exchange& exchange) { exchange.respond(302, {}, "here"); });
    EXPECT_EQ(get("300"), "moved");
    // Final, but a GET that brings no body brings no program.
    EXPECT_EQ(get("304"), "failure: " + url("304") + ": status code 304");
    EXPECT_EQ(get("no-location"), "here");
    EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ServerProtocol, AfterFourRedirectsAnyThreeHundredFails) {
    for (int i = 0; i < 4; ++i) {
        server_.handle("/r" + std::to_string(i), redirect(302, "r" + std::to_string(i + 1)));
    }
    server_.handle("/r4", [](Exchange& exchange) { exchange.respond(300, {}, "choices"); });
    EXPECT_EQ(get("r0"),
              "failure: " + url("r0") + ": Too Many Redirects: reached max redirects (5)");
}

TEST_F(ServerProtocol, ProxiesInTheEnvironmentAreIgnored) {
    const ClosedPort closed;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed.port());
    const ScopedEnv a("http_proxy", proxy), b("https_proxy", proxy), c("HTTPS_PROXY", proxy),
        d("ALL_PROXY", proxy), e("all_proxy", proxy), f("no_proxy", std::nullopt),
        g("NO_PROXY", std::nullopt);
    server_.handle("/tool", [](Exchange& exchange) { exchange.respond(200, {}, "direct"); });
    EXPECT_EQ(get("tool"), "direct");
}

// ---------------------------------------------------------------------------------------------
// Bodies

struct BodyCase {
    const char* label;
    testing::Handler handler;
    std::string expected;  // the bytes, or "failure: {text}"
    std::uint64_t total;
};

void PrintTo(const BodyCase& c, std::ostream* out) {
    *out << c.label;
}

class Bodies : public ServerProtocol, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(Bodies, AreDeliveredAsDecoded) {
    server_.handle("/body", GetParam().handler);
    std::uint64_t total = 12345;
    EXPECT_EQ(get("body", &total), GetParam().expected);
    if (!GetParam().expected.starts_with("failure: ")) {
        EXPECT_EQ(total, GetParam().total);
    }
}

testing::Handler gzipped(std::string body, std::string coding = "gzip") {
    return [body = std::move(body), coding = std::move(coding)](Exchange& exchange) {
        exchange.respond(200, {{"Content-Encoding", coding}}, body);
    };
}

const std::string kText = "#!/bin/sh\necho hello\n";
const std::string kGzip = testing::gzip_compress(kText);
const std::string kSecond = testing::gzip_compress("echo again\n");

std::string with_byte_set(std::string data, std::size_t at, char value) {
    data[at] = value;
    return data;
}

std::string with_byte_flipped(std::string data, std::size_t from_end) {
    data[data.size() - from_end] = static_cast<char>(data[data.size() - from_end] ^ 0x55);
    return data;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bodies,
    ::testing::Values(
        BodyCase{"ContentLength", raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), "hello",
                 5},
        BodyCase{"CloseDelimited", raw("HTTP/1.1 200 OK\r\n\r\nuntil the end"), "until the end", 0},
        BodyCase{"Chunked",
                 raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"),
                 "hello world", 0},
        BodyCase{"Empty", raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), "", 0},
        BodyCase{"Gzip", gzipped(kGzip), kText, 0},
        BodyCase{"XGzip", gzipped(kGzip, "x-gzip"), kText, 0},
        BodyCase{"GzipTwoMembers", gzipped(kGzip + kSecond), kText + "echo again\n", 0},
        BodyCase{"GzipChunked",
                 raw("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: "
                     "chunked\r\n\r\n" +
                     [] {
                         std::string chunks;
                         for (const char c : kGzip) {
                             chunks += "1\r\n" + std::string(1, c) + "\r\n";
                         }
                         return chunks + "0\r\n\r\n";
                     }()),
                 kText, 0},
        BodyCase{"OtherCodingPassesUndecoded", gzipped(kGzip, "br"), kGzip, kGzip.size()},
        BodyCase{"UpperCaseGzipPassesUndecoded", gzipped(kGzip, "GZIP"), kGzip, kGzip.size()},
        BodyCase{"ShortBody", raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"),
                 "failure: response body closed before all bytes were read", 10},
        BodyCase{"MalformedChunkSize",
                 raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\nzz\r\nxx\r\n0\r\n\r\n"),
                 "failure: Error while decoding chunks", 0},
        BodyCase{"ChunkedCutShort",
                 raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "a\r\nhello"),
                 "failure: Error while decoding chunks", 0},
        BodyCase{"GzipBadMethod", gzipped(with_byte_set(kGzip, 2, 7)),
                 "failure: unknown compression method", 0},
        BodyCase{"GzipBadBlock", gzipped(with_byte_set(kGzip, 10, '\xFF')),
                 "failure: invalid block type", 0},
        BodyCase{"GzipWrongCrc", gzipped(with_byte_flipped(kGzip, 8)),
                 "failure: incorrect data check", 0},
        BodyCase{"GzipWrongLength", gzipped(with_byte_flipped(kGzip, 2)),
                 "failure: incorrect length check", 0},
        BodyCase{"GzipTrailerMissing", gzipped(kGzip.substr(0, kGzip.size() - 8)),
                 "failure: gzip data ends inside a member", 0},
        BodyCase{"GzipSecondMemberCut", gzipped(kGzip + kSecond.substr(0, 5)),
                 "failure: gzip data ends inside a member", 0},
        BodyCase{"GzipGarbageAfterMember", gzipped(kGzip + "junk"),
                 "failure: incorrect header check", 0}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(ServerProtocol, HeadResponsesHaveNoBody) {
    server_.handle("/tool", [](Exchange& exchange) {
        exchange.respond(200, {{"Last-Modified", "v1"}}, std::string(100000, 'x'));
    });
    EXPECT_EQ(fetch_last_modified(config_, url("tool")), "v1");
}

// A body many times the stream's buffer, paced, read in small and odd-sized reads.
TEST_F(ServerProtocol, LargeBodiesArriveWholeInReadsOfTheCallersSize) {
    std::string body(24 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>((i * 7919) >> 5);
    }
    server_.handle("/large", [&body](Exchange& exchange) {
        exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n");
        const std::size_t half = body.size() / 2;
        exchange.send(std::string_view(body).substr(0, half));
        exchange.pause(std::chrono::milliseconds(50));
        exchange.send(std::string_view(body).substr(half));
    });
    auto response = request_program(config_, url("large"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->total, body.size());
    EXPECT_EQ(read_to_end(response->body, 1000) == body, true);
}

TEST_F(ServerProtocol, DiscardingAStreamClosesTheConnection) {
    server_.handle("/endless", [](Exchange& exchange) {
        exchange.send("HTTP/1.1 200 OK\r\n\r\n");
        const std::string piece(65536, 'x');
        for (int i = 0; i < 100000; ++i) {
            exchange.send(piece);
        }
    });
    {
        auto response = request_program(config_, url("endless"));
        ASSERT_TRUE(response) << response.error();
        std::vector<std::byte> buffer(65536);
        ASSERT_TRUE(response->body.read(buffer));
    }
    // The server's handler ends as soon as its writes fail; the next request is served.
    server_.handle("/next", [](Exchange& exchange) { exchange.respond(200, {}, "next"); });
    EXPECT_EQ(get("next"), "next");
}

// ---------------------------------------------------------------------------------------------
// The program list

TEST_F(ServerProtocol, ProgramListIsDecodedAndParsed) {
    server_.handle("/manifest", [](Exchange& exchange) {
        exchange.respond(200, {{"Content-Encoding", "gzip"}},
                         testing::gzip_compress("alpha\r\n\r\n  beta  \nx/y\nga\xFFmma"));
    });
    auto list = fetch_program_list(config_);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, (std::vector<std::string>{"alpha", "beta", "ga\xEF\xBF\xBDmma"}));
}

TEST_F(ServerProtocol, ProgramListIsLimitedToTenMebibytes) {
    const std::size_t limit = 10'485'760;
    std::string body(limit, 'x');
    body[limit - 1] = '\n';
    server_.handle("/manifest", [&body](Exchange& exchange) { exchange.respond(200, {}, body); });
    auto list = fetch_program_list(config_);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, std::vector<std::string>{std::string(limit - 1, 'x')});

    body += "y";
    list = fetch_program_list(config_);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(),
              "the program list is larger than 10485760 bytes, too big to be read as text");
}

TEST_F(ServerProtocol, ProgramListBodyFailuresAreItsFailure) {
    server_.handle("/manifest", raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nalpha\nbeta\n"));
    auto list = fetch_program_list(config_);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "response body closed before all bytes were read");
}

}  // namespace
}  // namespace installer
