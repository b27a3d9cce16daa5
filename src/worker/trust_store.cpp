// The one place that decodes root certificates.
#include "worker/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace installer::http {

TrustStore::TrustStore(std::string_view pem) {
    store_.reset(X509_STORE_new(), X509_STORE_free);
    if (!store_ || pem.empty()) {
        return;
    }
    const std::unique_ptr<BIO, decltype(&BIO_free)> source(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!source) {
        return;
    }
    while (X509* certificate = PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store_.get(), certificate) == 1) {
            ++count_;
        }
        X509_free(certificate);
    }
    ERR_clear_error();  // the end of the text reads as an error
}

}  // namespace installer::http
