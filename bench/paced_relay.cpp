/*
 * Forwards bytes between a client socket and a local server, one thread per connection. The
 * constructor opens the listener and starts the acceptor thread, which hands each accepted socket
 * to a new thread running the relay loop. That loop polls both sockets and delays only what comes
 * from the server. The threads share an atomic stop flag, which the destructor sets before it
 * joins the acceptor and then the connections.
 */
#include "paced_relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace installer::bench {

namespace {

using Clock = std::chrono::steady_clock;

// How long a blocked thread waits before it looks whether the relay is stopping.
constexpr int kPollMs = 100;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
        // default ends the process; here it is an ordinary failure.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // A send may take only part of the data: if 10,000 of 16,384 bytes go out, the next pass
        // sends the remaining 6,384.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

PacedRelay::PacedRelay(std::uint16_t server_port, double bytes_per_second)
    : server_port_(server_port), bytes_per_second_(bytes_per_second) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
    // the address.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Copied before close, which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (listener_ >= 0) {
            ::close(listener_);
        }
        throw std::runtime_error("cannot open the relay's socket: " + reason);
    }
    port_ = ntohs(address.sin_port);
    // Started last, since the thread uses the listener, and a constructor that throws must leave
    // no running thread behind.
    acceptor_ = std::thread([this] { accept_connections(); });
}

PacedRelay::~PacedRelay() {
    stopping_ = true;
    acceptor_.join();
    // No thread adds a connection once the acceptor has ended.
    for (std::thread& connection : connections_) {
        connection.join();
    }
    ::close(listener_);
}

void PacedRelay::accept_connections() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMs) <= 0) {
            continue;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const std::lock_guard lock(mutex_);
        // The new thread owns the client descriptor; relay closes it on every path out.
        connections_.emplace_back([this, client] { relay(client); });
    }
}

void PacedRelay::relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(server_port_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0) {
            ::close(server);
        }
        ::close(client);
        return;
    }
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::array<char, 16384> buffer{};
    std::uint64_t passed_down = 0;
    Clock::time_point first_byte{};
    // Either side's end, or a failure, ends the connection for both.
    while (!stopping_) {
        std::array<pollfd, 2> waiting = {pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
        if (::poll(waiting.data(), waiting.size(), kPollMs) < 0 && errno != EINTR) {
            break;
        }
        // Tests for any event, not just POLLIN, so that a hang-up or error also reaches recv and
        // ends the loop. After a timeout or EINTR both fields are zero and neither side is read.
        if (waiting[0].revents != 0) {
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0 || !write_all(server, buffer.data(), static_cast<std::size_t>(n))) {
                break;
            }
        }
        if (waiting[1].revents != 0) {
            const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            if (passed_down == 0) {
                first_byte = Clock::now();
            }
            passed_down += static_cast<std::uint64_t>(n);
            // The moment a link of this speed would have carried every byte so far.
            const auto due =
                first_byte +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(passed_down) / bytes_per_second_));
            // At 1,638,400 bytes per second, a first full buffer of 16,384 bytes is due 10 ms
            // after first_byte and a second at 20 ms. Counting from the first byte, not the
            // previous chunk, keeps late wake-ups from adding up.
            std::this_thread::sleep_until(due);
            if (!write_all(client, buffer.data(), static_cast<std::size_t>(n))) {
                break;
            }
        }
    }
    ::close(server);
    ::close(client);
}

}  // namespace installer::bench
