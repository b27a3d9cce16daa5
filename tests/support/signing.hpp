#pragma once

#include <string>
#include <string_view>

// Ed25519 signatures for the tests, made with OpenSSL from the test PKI's private keys, which the
// build makes afresh (scripts/make-test-pki.sh) and never commits.
namespace installer::testing {

// The raw 64-byte signature over exactly `message`, as `openssl pkeyutl -sign -rawin` makes it;
// empty when the key cannot be read.
std::string sign_ed25519(const std::string& private_key_file, std::string_view message);

// The public key of a private key file, as PEM; empty when the key cannot be read.
std::string public_key_pem(const std::string& private_key_file);

}  // namespace installer::testing
