#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

struct x509_store_st;

namespace installer::http {

// The root certificates a server's chain must lead to, decoded once and shared by every request
// that is handed them. Copies share the same store.
class TrustStore {
public:
    TrustStore() : TrustStore(std::string_view{}) {}  // trusts no one
    // Every certificate of the PEM text; text around and between them is skipped.
    explicit TrustStore(std::string_view pem);

    std::size_t size() const { return count_; }
    x509_store_st* get() const { return store_.get(); }

private:
    std::shared_ptr<x509_store_st> store_;
    std::size_t count_ = 0;
};

}  // namespace installer::http
