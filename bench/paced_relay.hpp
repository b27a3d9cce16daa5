#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace installer::bench {

// A TCP relay on 127.0.0.1 in front of a local server, as a link of a given speed would stand
// between a user and the server: the server's bytes reach the client at no more than
// `bytes_per_second`, paced every 16 KiB from the connection's first byte; the client's bytes go
// through at once. TLS passes through untouched. Each connection runs on a thread of its own;
// all of them end when the relay goes.
class PacedRelay {
public:
    PacedRelay(std::uint16_t server_port, double bytes_per_second);
    ~PacedRelay();
    PacedRelay(const PacedRelay&) = delete;
    PacedRelay& operator=(const PacedRelay&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void accept_connections();
    void relay(int client);

    const std::uint16_t server_port_;
    const double bytes_per_second_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // guards connections_
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace installer::bench
