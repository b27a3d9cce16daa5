// The pieces of signed program lists: the streaming SHA-256, the SHA256SUMS parser and the
// Ed25519 check of SHA256SUMS.sig with the keys a build carries.
#include "worker/signed_sums.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "https_server.hpp"
#include "support/signing.hpp"
#include "worker/sha256.hpp"

namespace installer {
namespace {

// The expected values are the standard SHA-256 digests of no bytes, of one million 'a' and of
// "abc", so a fault in padding, in block handling or in the carry between updates changes at least
// one of them.
TEST(Sha256, KnownDigestsWhateverTheChunks) {
    Sha256 empty;
    EXPECT_EQ(to_hex(empty.finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // FIPS 180-2's one million 'a', fed in uneven pieces as reads deliver them.
    const std::string million(1'000'000, 'a');
    Sha256 hash;
    // The sizes run 1, 4, 13, 40 and on to 29524, then wrap: 29524 * 3 % 70001 + 1 = 18572. The +
    // 1 keeps a piece from being 0, which would leave the loop standing still.
    for (std::size_t at = 0, piece = 1; at < million.size(); piece = piece * 3 % 70'001 + 1) {
        const std::size_t n = std::min(piece, million.size() - at);
        hash.update(std::string_view(million).substr(at, n));
        at += n;
    }
    EXPECT_EQ(to_hex(hash.finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Then afresh.
    hash.update("abc");
    // This holds only if the finish() above left the hasher as new; any leftover state of the
    // million bytes would show here.
    EXPECT_EQ(to_hex(hash.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The download's use: two buffers taking turns, each refilled as soon as post() of the other
// returns. A hasher that still read a buffer being refilled would give another digest (and TSan
// would see the race).
TEST(BackgroundSha256, TwoBuffersTakingTurnsGiveTheWholeDigest) {
    const std::string million(1'000'000, 'a');
    BackgroundSha256 hash;
    std::string buffers[2];
    std::size_t current = 0;
    for (std::size_t at = 0, piece = 1; at < million.size(); piece = piece * 7 % 65'537 + 1) {
        const std::size_t n = std::min(piece, million.size() - at);
        // This overwrites the buffer posted two rounds ago. The post() of the other buffer in
        // between is all that makes it free again.
        buffers[current].assign(million, at, n);
        hash.post(buffers[current]);
        current = 1 - current;
        at += n;
    }
    // Nothing is posted after the last piece, so finish() itself has to wait for that buffer
    // before it gives the digest.
    EXPECT_EQ(to_hex(hash.finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    buffers[0] = "abc";
    hash.post(buffers[0]);
    // With no second buffer to post, settle() is what ends the hasher's use of this one. Without
    // it the change below could reach the digest or race with the read.
    hash.settle();
    buffers[0] = "xyz";  // settled: the hasher no longer looks at it
    EXPECT_EQ(to_hex(hash.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(BackgroundSha256().finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Digests of "abc" and of no bytes, used below merely as two valid sums that differ. The parser
// sees only text, so the names listed beside them need no matching files.
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Turns two hex digits into each byte, so "ba78..." starts with 0xba, 0x78. The text must hold two
// digits for every byte of the digest; std::stoul takes either case.
Sha256Digest digest(std::string_view hex) {
    Sha256Digest sum{};
    for (std::size_t i = 0; i < sum.size(); ++i) {
        sum[i] =
            static_cast<unsigned char>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return sum;
}

// When sums is set, failure is not looked at; when it is none, failure must be the whole error
// text, line number included.
struct ParseCase {
    std::string title;
    std::string text;
    std::optional<SignedSums> sums;  // none: a failure
    std::string failure = {};
};

// GoogleTest finds this by argument-dependent lookup and shows the title in its messages instead
// of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.title;
}

class ParseSums : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSums, AsSha256sumWritesThem) {
    const auto parsed = parse_sha256sums(GetParam().text);
    if (GetParam().sums) {
        // ASSERT rather than EXPECT, as the next line dereferences the result, which has a value
        // only on success.
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(*parsed, *GetParam().sums);
    } else {
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), GetParam().failure);
    }
}

// std::string copies, because the cases join sums and text with +, which two plain character
// pointers do not allow.
const std::string abc(kAbc);
const std::string empty_sum(kEmpty);

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseSums,
    ::testing::Values(
        ParseCase{"Empty", "", SignedSums{}},
        ParseCase{"TextAndBinaryMode", abc + "  hallo\n" + empty_sum + " *leer\n",
                  SignedSums{{"hallo", digest(kAbc)}, {"leer", digest(kEmpty)}}},
        // Spaces belong to the name, as does any byte but LF.
        ParseCase{"NameKeptWhole", abc + "   großes Paket \n",
                  SignedSums{{" großes Paket ", digest(kAbc)}}},
        ParseCase{"EscapedName", "\\" + abc + "  a\\\\b\\nc\\rd\n",
                  SignedSums{{"a\\b\nc\rd", digest(kAbc)}}},
        ParseCase{"BackslashInAPlainLineIsPartOfTheName", abc + "  a\\nb\n",
                  SignedSums{{"a\\nb", digest(kAbc)}}},
        ParseCase{"CrLfEmptyLinesAndNoFinalLf", abc + "  a\r\n\n\r\n" + empty_sum + "  b",
                  SignedSums{{"a", digest(kAbc)}, {"b", digest(kEmpty)}}},
        ParseCase{"UpperCaseHex",
                  "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD  a\n",
                  SignedSums{{"a", digest(kAbc)}}},
        ParseCase{"SameSumTwice", abc + "  a\n" + abc + "  a\n", SignedSums{{"a", digest(kAbc)}}},
        ParseCase{"DifferentSumsForOneName", abc + "  a\n" + empty_sum + "  a\n", std::nullopt,
                  "SHA256SUMS line 2 gives a name a second, different sum"},
        ParseCase{"ShortHash", abc.substr(1) + "  a\n", std::nullopt,
                  "SHA256SUMS line 1 is not a line that sha256sum writes"},
        ParseCase{"NotHex", "g" + abc.substr(1) + "  a\n", std::nullopt,
                  "SHA256SUMS line 1 is not a line that sha256sum writes"},
        ParseCase{"OneSpace", abc + " a\n", std::nullopt,
                  "SHA256SUMS line 1 is not a line that sha256sum writes"},
        ParseCase{"NoName", abc + "  \n", std::nullopt,
                  "SHA256SUMS line 1 is not a line that sha256sum writes"},
        ParseCase{"BsdTag", "\n\nSHA256 (a) = " + abc + "\n", std::nullopt,
                  "SHA256SUMS line 3 is not a line that sha256sum writes"},
        ParseCase{"UnknownEscape", "\\" + abc + "  a\\tb\n", std::nullopt,
                  "SHA256SUMS line 1 is not a line that sha256sum writes"},
        ParseCase{"EscapeAtTheEnd", "\\" + abc + "  a\\\n", std::nullopt,
                  "SHA256SUMS line 1 is not a line that sha256sum writes"}),
    [](const auto& param_info) { return param_info.param.title; });

// The private keys are kept as paths, which sign_ed25519() takes, and the public ones as the PEM
// text that SigningKeys reads.
class Keys : public ::testing::Test {
protected:
    const std::string key_ = TEST_PKI_DIR "/signing.key";
    const std::string other_key_ = TEST_PKI_DIR "/other-signing.key";
    const std::string public_ = testing::read_file(TEST_PKI_DIR "/signing.pub");
    const std::string other_public_ = testing::read_file(TEST_PKI_DIR "/other-signing.pub");
    const std::string message_ = abc + "  hallo\n";
};

TEST_F(Keys, OnlyTheBuildsKeysOverTheExactBytes) {
    const std::string signature = testing::sign_ed25519(key_, message_);
    // The cuts and the flipped byte below rely on this length, so the test stops here if it
    // differs.
    ASSERT_EQ(signature.size(), 64u);
    const SigningKeys keys(public_);
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys.verify(message_, signature));
    EXPECT_FALSE(keys.verify(message_ + "\n", signature));
    std::string flipped = signature;
    // Changes a single bit, the lowest of byte 10, and leaves the length right, so only the
    // signature check itself can refuse it.
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    EXPECT_FALSE(keys.verify(message_, flipped));
    EXPECT_FALSE(keys.verify(message_, signature.substr(0, 63)));
    EXPECT_FALSE(keys.verify(message_, signature + "x"));
    // A well-formed signature over the right bytes, refused only because its key is not among
    // those given.
    EXPECT_FALSE(keys.verify(message_, testing::sign_ed25519(other_key_, message_)));
}

TEST_F(Keys, ABuildWithTwoKeysTakesEitherDuringARollover) {
    // Text outside the PEM blocks is passed over, and reading goes on after the first key to find
    // the second.
    const SigningKeys keys("junk before\n" + public_ + "between\n" + other_public_);
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys.verify(message_, testing::sign_ed25519(key_, message_)));
    EXPECT_TRUE(keys.verify(message_, testing::sign_ed25519(other_key_, message_)));
}

TEST_F(Keys, KeysOfOtherKindsAndPrivateKeysVerifyNothing) {
    // An RSA public key and the private Ed25519 key itself are not signing keys of the build.
    const SigningKeys keys(testing::public_key_pem(TEST_PKI_DIR "/server.key") +
                           testing::read_file(key_));
    EXPECT_EQ(keys.size(), 0u);
    // The signature comes from the very private key in the text: its public half is not derived
    // from it, so there is nothing to verify with.
    EXPECT_FALSE(keys.verify(message_, testing::sign_ed25519(key_, message_)));
    EXPECT_EQ(SigningKeys("").size(), 0u);
}

}  // namespace
}  // namespace installer
