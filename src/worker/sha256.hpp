#pragma once

#include <array>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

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

// A Sha256 on a thread of its own, so that hashing a download overlaps with receiving and
// writing the next piece instead of adding its time to the download's. Bytes handed over with
// post() must stay untouched until the next post() or finish() returns; one piece is in flight
// at a time, so a reader alternating two buffers never waits unless hashing is the slower side.
// Without a thread (the system refuses one), it hashes in post() itself.
class BackgroundSha256 {
public:
    BackgroundSha256();
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    void post(std::string_view bytes);
    // Returns once the posted bytes are hashed, so that their buffer may be reused or freed.
    void settle();
    // The digest of everything posted; the hasher starts afresh afterwards.
    Sha256Digest finish();

private:
    void run();
    void wait_idle(std::unique_lock<std::mutex>& lock);

    Sha256 hash_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string_view> pending_;
    std::exception_ptr error_;
    bool stopping_ = false;
    std::thread thread_;
};

// The digest as sha256sum prints it: 64 lowercase hex digits.
std::string to_hex(const Sha256Digest& digest);

}  // namespace installer
