#pragma once

#include "https_server.hpp"

namespace installer::testing {

// The test CA's server certificate for localhost and 127.0.0.1.
HttpsServer::Options test_pki_options();

// A server certificate from a CA that no test trusts.
HttpsServer::Options other_pki_options();

}  // namespace installer::testing
