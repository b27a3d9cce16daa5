#pragma once

#include <cstdint>

namespace installer::testing {

// A port on 127.0.0.1 that nothing listens on right now. Another process may take it before the
// caller does; the caller then tries again.
std::uint16_t free_port();

// Whether something accepts TCP connections on 127.0.0.1 at `port`.
bool accepts_connections(std::uint16_t port);

// Whether a server could listen on 127.0.0.1 at `port` now, as one that sets SO_REUSEADDR does.
bool port_is_free(std::uint16_t port);

}  // namespace installer::testing
