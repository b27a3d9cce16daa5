/*
 * Computes SHA-256 digests piece by piece through OpenSSL, either in the calling thread or on a
 * worker thread. The threaded hasher hands over one piece at a time through pending_: while it is
 * set the worker uses the bytes and hash_, and once it is empty the caller may. One mutex and one
 * condition variable serve both directions of that handover. Calls to post(), settle() and
 * finish() must not overlap one another, because finish() uses hash_ without the lock.
 */
#include "worker/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace installer {

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();  // OpenSSL fails here only when memory runs out
    }
}

void Sha256::update(std::string_view bytes) {
    // An empty view may hold a null pointer and adds nothing to the digest, so OpenSSL is not
    // called for it.
    if (!bytes.empty() && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
        throw std::bad_alloc();
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
        length != digest.size() || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return digest;
}

BackgroundSha256::BackgroundSha256() {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to spare: post() hashes in the caller's thread.
    }
}

BackgroundSha256::~BackgroundSha256() {
    if (thread_.joinable()) {
        {
            const std::lock_guard lock(mutex_);
            // Set under the mutex, or the worker could test the flag, miss the change and then
            // sleep through the notification.
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
}

void BackgroundSha256::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
        // A waiting piece goes before stopping_, so bytes posted just before destruction are still
        // hashed.
        if (!pending_) {
            return;
        }
        const std::string_view bytes = *pending_;
        lock.unlock();
        std::exception_ptr error;
        try {
            hash_.update(bytes);
        } catch (...) {
            error = std::current_exception();  // handed to the download's thread by finish()
        }
        lock.lock();
        if (error && !error_) {
            error_ = std::move(error);
        }
        // Cleared only after hashing, since wait_idle() takes an empty pending_ as leave to reuse
        // the buffer and hash_.
        pending_.reset();
        changed_.notify_all();
    }
}

void BackgroundSha256::wait_idle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !pending_.has_value(); });
}

void BackgroundSha256::post(std::string_view bytes) {
    if (!thread_.joinable()) {
        hash_.update(bytes);
        return;
    }
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    pending_ = bytes;
    lock.unlock();
    changed_.notify_all();
}

// A hashing error is not reported here; it stays in error_ until finish() throws it.
void BackgroundSha256::settle() {
    if (thread_.joinable()) {
        std::unique_lock lock(mutex_);
        wait_idle(lock);
    }
}

Sha256Digest BackgroundSha256::finish() {
    if (thread_.joinable()) {
        std::unique_lock lock(mutex_);
        wait_idle(lock);
        if (error_) {
            // The exchange empties error_, so one failure is thrown once.
            std::rethrow_exception(std::exchange(error_, nullptr));
        }
    }
    return hash_.finish();
}

std::string to_hex(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

}  // namespace installer
