#pragma once

#include "worker/server_protocol.hpp"

namespace installer {

// The distribution server compiled into this binary.
ServerConfig built_in_server();

}  // namespace installer
