#pragma once

#include <array>
#include <memory>
#include <string_view>

struct evp_md_ctx_st;

namespace installer {

using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 of bytes fed piece by piece as they arrive, through OpenSSL's EVP, so that a download
// is hashed while it streams and never read a second time.
class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // The digest of everything fed so far; the hasher starts afresh afterwards.
    Sha256Digest finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// The digest as sha256sum prints it: 64 lowercase hex digits.
std::string to_hex(const Sha256Digest& digest);

}  // namespace installer
