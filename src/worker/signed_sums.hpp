#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "state/result.hpp"
#include "worker/http_client.hpp"
#include "worker/sha256.hpp"

struct evp_pkey_st;

namespace installer {

// Beside the program list, a server for a build with a signing key holds the SHA-256 of every
// program in the form that sha256sum writes, and an Ed25519 signature over exactly those bytes.
inline constexpr std::string_view kSumsFile = "SHA256SUMS";
inline constexpr std::string_view kSignatureFile = "SHA256SUMS.sig";
inline constexpr std::size_t kMaxSumsBytes = 10'485'760;
inline constexpr std::size_t kSignatureBytes = 64;

// What a program's row or the run says when the signed sums refuse something.
inline constexpr std::string_view kNotInSumsText =
    "not in SHA256SUMS: the publisher has signed no program of this name";
inline constexpr std::string_view kSumMismatchText =
    "SHA-256 differs from SHA256SUMS: these are not the bytes the publisher signed";
inline constexpr std::string_view kBadSignatureText =
    "SHA256SUMS.sig does not verify with a key of this build: SHA256SUMS is not the "
    "publisher's";
inline constexpr std::string_view kSignatureSizeText =
    "SHA256SUMS.sig is not a 64-byte Ed25519 signature";
inline constexpr std::string_view kSumsTooBigText =
    "SHA256SUMS is larger than 10485760 bytes, too big to be read";

// The Ed25519 public keys that a build trusts to sign SHA256SUMS: every public key of a PEM text,
// so that a build can carry the old and the new key while the publisher rolls over. Keys of
// another type are left out; a set without any key verifies nothing.
class SigningKeys {
public:
    explicit SigningKeys(std::string_view pem);

    std::size_t size() const { return keys_.size(); }

    // Whether `signature` is an Ed25519 signature over exactly `message` by one of the keys.
    bool verify(std::string_view message, std::string_view signature) const;

private:
    std::vector<std::shared_ptr<evp_pkey_st>> keys_;
};

// The sums by program name.
using SignedSums = std::map<std::string, Sha256Digest, std::less<>>;

// The lines that sha256sum writes: 64 hex digits, a space, a space (or '*' for binary mode),
// the name, LF. A line that starts with a backslash has its name escaped ("\\", "\n", "\r").
// Empty lines are skipped and a CR before an LF belongs to the line end. Any other line, or a
// name given two different sums, makes the whole text a failure.
Result<SignedSums> parse_sha256sums(std::string_view text);

// GET of SHA256SUMS (at most 10 MiB) and SHA256SUMS.sig (64 bytes), the signature checked against
// `keys` over the exact bytes, then the sums parsed. Any failure is the run's.
Result<SignedSums> fetch_signed_sums(const std::string& base_url, const http::TrustStore& roots,
                                     const SigningKeys& keys);

}  // namespace installer
