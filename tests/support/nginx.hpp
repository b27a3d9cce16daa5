#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "state/result.hpp"
#include "support/temp_dir.hpp"

// Debian's nginx as the distribution server, configured exactly as docs/server.md tells a
// publisher to, for the tests and the benchmark.
namespace installer::testing {

// The server block of docs/server.md, made to run here: the document's one nginx block with its
// port, certificate, key and folder replaced. Every replacement must match exactly once, so a
// change of the document that the tests no longer follow is a failure that names it.
Result<std::string> documented_site(const std::string& markdown, std::uint16_t port,
                                    const std::string& root, const std::string& cert_file,
                                    const std::string& key_file);

// One line of the access log.
struct LoggedRequest {
    std::string method;
    std::string target;  // as the client sent it, percent-escapes included
    int status = 0;
    std::uint64_t body_bytes = 0;      // as sent, so compressed for a .gz copy
    std::string content_encoding;      // "-" when the response had none
    std::uint64_t connection = 0;      // nginx's serial number of the connection
    std::uint64_t request_number = 0;  // 1 for the first request on its connection
};

// nginx as a child process: its own prefix folder (configuration, pid file, logs, temp paths),
// 127.0.0.1 only, the test PKI's server certificate, and the documented site serving `root`.
// The master runs in the foreground; as root its workers stay root, as anyone else they run as
// that user. Stopped with everything it started when the object goes, and sent SIGTERM by the
// kernel should the process that started it die first.
class Nginx {
public:
    struct Options {
        std::string root;        // the distribution folder
        std::uint16_t port = 0;  // 0: a free port
        // The server's certificate (full chain) and key; empty: the test PKI's RSA pair.
        std::string cert_file = {};
        std::string key_file = {};
        // A site of the test's own in place of the documented one, given the port to listen on.
        std::function<std::string(std::uint16_t port)> site = {};
    };

    explicit Nginx(Options options);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }  // why it did not start
    std::uint16_t port() const { return port_; }
    std::string base_url() const;  // "https://localhost:PORT/"

    // The requests logged since the start or the last `forget_requests`, in the order nginx
    // finished them. nginx logs a request once its response is out, a moment after the client
    // may have read it; `wait_for_requests` gives it up to `timeout` to reach `count` lines.
    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> wait_for_requests(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void forget_requests();

    std::string error_log() const;

    // User and system CPU seconds that nginx's master and workers have used so far.
    double cpu_seconds() const;

private:
    bool start();
    void stop();

    TempDir prefix_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::uintmax_t log_offset_ = 0;
    std::string error_;
};

// "METHOD target status" per logged request.
std::vector<std::string> exchanges(const std::vector<LoggedRequest>& logged);

}  // namespace installer::testing
