#include "support/test_pki.hpp"

namespace installer::testing {

HttpsServer::Options test_pki_options() {
    return {TEST_PKI_DIR "/server.pem", TEST_PKI_DIR "/server.key", 0};
}

HttpsServer::Options other_pki_options() {
    return {TEST_PKI_DIR "/other-server.pem", TEST_PKI_DIR "/other-server.key", 0};
}

}  // namespace installer::testing
