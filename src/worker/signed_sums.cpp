/*
 * Fetches a checksum list and its detached Ed25519 signature, and yields a map from name to digest
 * only if the signature verifies. fetch_signed_sums() drives the path: two downloads bounded in
 * size, then SigningKeys::verify() over the raw list, then parse_sha256sums(), which hands the
 * lines that are not empty to parse_line(). A fetched list is thus parsed only after its exact
 * bytes have verified. A failing step returns its text and the later steps do not run.
 */
#include "worker/signed_sums.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <optional>
#include <span>

#include "worker/text_lines.hpp"

namespace installer {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

std::optional<unsigned char> hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned char>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned char>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned char>(c - 'A' + 10);
    }
    return std::nullopt;
}

// A name as sha256sum escapes it when it holds a backslash, LF or CR; none for any other escape.
std::optional<std::string> unescape(std::string_view name) {
    std::string result;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            result += name[i];
            continue;
        }
        // A backslash as the last character escapes nothing, so the name is refused.
        if (++i == name.size()) {
            return std::nullopt;
        }
        switch (name[i]) {
            case '\\':
                result += '\\';
                break;
            case 'n':
                result += '\n';
                break;
            case 'r':
                result += '\r';
                break;
            default:
                return std::nullopt;
        }
    }
    return result;
}

struct Line {
    std::string name;
    Sha256Digest sum;
};

// By offset, a line without its leading backslash holds the digits at 0 to 63, a space at 64, a
// space or '*' at 65 and the name from 66 on. The minimum of 67 bytes therefore rules out an empty
// name and keeps the indexes below in range.
std::optional<Line> parse_line(std::string_view line) {
    const bool escaped = line.starts_with('\\');
    if (escaped) {
        line.remove_prefix(1);
    }
    constexpr std::size_t kHexDigits = 2 * std::tuple_size_v<Sha256Digest>;
    if (line.size() < kHexDigits + 3 || line[kHexDigits] != ' ' ||
        (line[kHexDigits + 1] != ' ' && line[kHexDigits + 1] != '*')) {
        return std::nullopt;
    }
    Line parsed;
    for (std::size_t i = 0; i < parsed.sum.size(); ++i) {
        const auto high = hex_value(line[2 * i]);
        const auto low = hex_value(line[2 * i + 1]);
        if (!high || !low) {
            return std::nullopt;
        }
        // For the digits "a3" this gives 10 << 4 | 3, which is 163.
        parsed.sum[i] = static_cast<unsigned char>(*high << 4 | *low);
    }
    const std::string_view name = line.substr(kHexDigits + 2);
    if (escaped) {
        auto plain = unescape(name);
        if (!plain) {
            return std::nullopt;
        }
        parsed.name = std::move(*plain);
    } else {
        parsed.name = name;
    }
    return parsed;
}

// The whole body of one request, failing once it holds more than `limit` bytes.
Result<std::string> fetch_bounded(const std::string& url, const http::TrustStore& roots,
                                  std::size_t limit, std::string_view too_big) {
    auto response = http::request(http::Method::Get, url, roots);
    if (!response) {
        return Failure{response.error()};
    }
    std::string body;
    std::array<std::byte, kReadSize> buffer;
    // Up to limit + 1 bytes are read, to tell a full body from an oversized one. With a limit of
    // 64, a 64-byte body goes round once more, reads 0 bytes and is returned, while a 65th byte
    // ends the loop in the failure.
    while (body.size() <= limit) {
        const std::size_t room = std::min(buffer.size(), limit + 1 - body.size());
        auto got = response->body.read(std::span(buffer).first(room));
        if (!got) {
            return Failure{got.error()};
        }
        if (*got == 0) {
            return body;
        }
        body.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    return Failure{std::string(too_big)};
}

}  // namespace

SigningKeys::SigningKeys(std::string_view pem) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> source(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!source) {
        return;
    }
    while (EVP_PKEY* key = PEM_read_bio_PUBKEY(source.get(), nullptr, nullptr, nullptr)) {
        if (EVP_PKEY_id(key) == EVP_PKEY_ED25519) {
            // The deleter makes the shared pointer the key's owner; a key of another type gets no
            // owner and has to be freed in the other branch.
            keys_.emplace_back(key, EVP_PKEY_free);
        } else {
            EVP_PKEY_free(key);
        }
    }
    ERR_clear_error();  // the end of the text reads as an error
}

bool SigningKeys::verify(std::string_view message, std::string_view signature) const {
    if (signature.size() != kSignatureBytes) {
        return false;
    }
    for (const auto& key : keys_) {
        // Each key gets a fresh context, so a failed attempt leaves no state behind for the next
        // key.
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                              EVP_MD_CTX_free);
        // Ed25519 signs the message itself, so no digest is named.
        const bool verified =
            context &&
            EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(
                context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                message.size()) == 1;
        // A failed attempt leaves entries in the thread's OpenSSL error queue, where a later TLS
        // call could take them for its own.
        ERR_clear_error();
        if (verified) {
            return true;
        }
    }
    return false;
}

Result<SignedSums> parse_sha256sums(std::string_view text) {
    SignedSums sums;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::string_view line = take_line(text);
        // Counted before the test for an empty line, so the number in a message is the line's
        // position in the text.
        ++number;
        if (line.empty()) {
            continue;
        }
        auto parsed = parse_line(line);
        if (!parsed) {
            return Failure{"SHA256SUMS line " + std::to_string(number) +
                           " is not a line that sha256sum writes"};
        }
        // emplace() keeps the existing entry when the name is known, so at->second is the earlier
        // sum. A repeated line with the same sum is accepted.
        const auto [at, added] = sums.emplace(std::move(parsed->name), parsed->sum);
        if (!added && at->second != parsed->sum) {
            return Failure{"SHA256SUMS line " + std::to_string(number) +
                           " gives a name a second, different sum"};
        }
    }
    return sums;
}

Result<SignedSums> fetch_signed_sums(const std::string& base_url, const http::TrustStore& roots,
                                     const SigningKeys& keys) {
    auto sums =
        fetch_bounded(base_url + std::string(kSumsFile), roots, kMaxSumsBytes, kSumsTooBigText);
    if (!sums) {
        return Failure{sums.error()};
    }
    auto signature = fetch_bounded(base_url + std::string(kSignatureFile), roots, kSignatureBytes,
                                   kSignatureSizeText);
    if (!signature) {
        return Failure{signature.error()};
    }
    // A longer body has already failed in fetch_bounded(); this catches a shorter one and names
    // the size as the cause.
    if (signature->size() != kSignatureBytes) {
        return Failure{std::string(kSignatureSizeText)};
    }
    if (!keys.verify(*sums, *signature)) {
        return Failure{std::string(kBadSignatureText)};
    }
    return parse_sha256sums(*sums);
}

}  // namespace installer
