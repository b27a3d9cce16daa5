// The zsync control files: read as Debian's zsyncmake writes them (the real tool makes them
// here), refused when hostile, and their blocks found in an old copy as a matcher that tries
// every offset would find them.
#include "worker/zsync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace installer::zsync {
namespace {

namespace fs = std::filesystem;
using testing::random_bytes;
using testing::read_all;
using testing::write_all;

// Tue, 15 Dec 2026 10:00:00 UTC.
constexpr std::time_t kMTime = 1'797'328'800;

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string hex(std::span<const std::uint8_t> digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// ---- MD4 and SHA-1 ----

TEST(Md4, Rfc1320TestSuite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(hex(md4(bytes_of(text))), digest) << '"' << text << '"';
    }
}

TEST(Sha1, SameDigestWhateverThePieces) {
    const std::string bytes = random_bytes(100'000, 1);
    unsigned char expected[20];
    ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), expected, nullptr, EVP_sha1(), nullptr), 1);
    Sha1 hash;
    for (std::size_t at = 0, piece = 1; at < bytes.size(); piece = piece * 7 % 9'973 + 1) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        hash.update(bytes_of(bytes).subspan(at, n));
        at += n;
    }
    EXPECT_EQ(hex(hash.finish()), hex(std::span<const std::uint8_t>(expected)));
    // Afresh after finish().
    EXPECT_EQ(hex(hash.finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// ---- Control files as zsyncmake writes them ----

// Runs Debian's zsyncmake on the bytes in a fresh folder; the control file it writes.
std::string zsyncmake(const std::string& bytes, const std::string& options = "") {
    const TempDir dir;
    const fs::path file = dir.path() / "prog";
    write_all(file, bytes);
    const timespec times[2] = {{kMTime, 0}, {kMTime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::string command =
        "cd '" + dir.str() + "' && zsyncmake -Z " + options + " -u prog -o prog.zsync prog";
    EXPECT_EQ(std::system(command.c_str()), 0) << "zsyncmake (Debian package zsync) must run";
    return read_all(dir.path() / "prog.zsync");
}

// The value of a header line, read from the text as it stands.
std::string header_value(const std::string& control, const std::string& key) {
    const std::size_t at = control.find("\n" + key + ": ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = at + key.size() + 3;
    return control.substr(start, control.find('\n', start) - start);
}

struct MadeCase {
    std::string title;
    std::string bytes;
    std::string options;  // for zsyncmake
};

TEST(ParseControl, ReadsWhatZsyncmakeWritesBlockForBlock) {
    const std::vector<MadeCase> cases = {
        {"empty", "", ""},
        {"one byte", "x", ""},
        {"a block less one", random_bytes(2047, 2), ""},
        {"two whole blocks", random_bytes(4096, 3), ""},
        {"short last block", random_bytes(5000, 4), ""},
        {"zeros with a tail", std::string(10'000, '\0') + "tail", ""},
        {"bigger, default blocks", random_bytes(1 << 20, 5), ""},
        {"512-byte blocks", random_bytes(3000, 6), "-b 512"},
        {"4 KiB blocks", random_bytes(300'000, 7), "-b 4096"},
        {"64 KiB blocks", random_bytes(200'000, 8), "-b 65536"},
        {"a 64 KiB block, three rsum bytes", random_bytes(3000, 10), "-b 65536"},
        {"64 MiB block, four rsum bytes", random_bytes(3000, 9), "-b 67108864"},
    };
    std::set<std::string> hash_lengths_seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string text = zsyncmake(c.bytes, c.options);
        ASSERT_FALSE(text.empty());
        const auto control = parse_control(text);
        ASSERT_TRUE(control.ok()) << control.error();
        EXPECT_EQ(control->length, c.bytes.size());
        EXPECT_EQ(std::to_string(control->block_size), header_value(text, "Blocksize"));
        const std::string lengths = std::to_string(control->seq_matches) + "," +
                                    std::to_string(control->rsum_bytes) + "," +
                                    std::to_string(control->checksum_bytes);
        EXPECT_EQ(lengths, header_value(text, "Hash-Lengths"));
        hash_lengths_seen.insert(lengths);
        EXPECT_EQ(control->mtime, "Tue, 15 Dec 2026 10:00:00 +0000");
        EXPECT_EQ(parse_date(control->mtime), kMTime);

        unsigned char sha1[20];
        ASSERT_EQ(EVP_Digest(c.bytes.data(), c.bytes.size(), sha1, nullptr, EVP_sha1(), nullptr),
                  1);
        EXPECT_EQ(hex(control->sha1), hex(std::span<const std::uint8_t>(sha1)));

        // Every stored sum is block_sum() of the block: the rolling sum, the MD4, the padding
        // of the short last block and the cutting to the hash lengths all agree.
        const std::size_t block = control->block_size;
        ASSERT_EQ(control->blocks.size(), (c.bytes.size() + block - 1) / block);
        for (std::size_t i = 0; i < control->blocks.size(); ++i) {
            const auto data = bytes_of(c.bytes).subspan(i * block).first(
                std::min(block, c.bytes.size() - i * block));
            EXPECT_EQ(control->blocks[i], block_sum(*control, data)) << "block " << i;
        }

        // The file itself: every block found where its bytes are.
        const auto found = match_blocks(*control, bytes_of(c.bytes));
        ASSERT_EQ(found.size(), control->blocks.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            ASSERT_TRUE(found[i].has_value()) << "block " << i;
            const std::size_t length = std::min(block, c.bytes.size() - i * block);
            EXPECT_EQ(c.bytes.substr(*found[i], length), c.bytes.substr(i * block, length));
        }
    }
    // The cases cover every rolling-sum length zsyncmake writes, with and without pairs.
    EXPECT_TRUE(hash_lengths_seen.contains("1,2,3"));
    EXPECT_TRUE(hash_lengths_seen.contains("2,2,4"));
    EXPECT_TRUE(hash_lengths_seen.contains("2,2,3"));
    EXPECT_TRUE(hash_lengths_seen.contains("1,3,4"));
    EXPECT_TRUE(hash_lengths_seen.contains("1,4,4"));
}

// ---- Hostile control files ----

// A header in zsyncmake's layout, the blank line, and `sum_bytes` bytes of sums.
std::string control_text(const std::string& header, std::size_t sum_bytes) {
    return header + "\n" + random_bytes(sum_bytes, 11);
}

// Three blocks of 2048 bytes, the last one short, with hash lengths 2,2,4.
const std::string kHeader =
    "zsync: 0.6.2\n"
    "Filename: prog\n"
    "MTime: Tue, 15 Dec 2026 10:00:00 +0000\n"
    "Blocksize: 2048\n"
    "Length: 5000\n"
    "Hash-Lengths: 2,2,4\n"
    "URL: prog\n"
    "SHA-1: 0123456789abcdefABCDEF0123456789abcdef01\n";
constexpr std::size_t kSums = 3 * 6;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(ParseControl, AcceptsWhatTheFormatAllows) {
    struct Case {
        std::string title;
        std::string text;
        int seq_matches, rsum_bytes, checksum_bytes;
    };
    const std::vector<Case> cases = {
        {"as zsyncmake writes it", control_text(kHeader, kSums), 2, 2, 4},
        {"several URLs", control_text(kHeader + "URL: http://mirror/prog\n", kSums), 2, 2, 4},
        {"an unknown key listed as safe",
         control_text(kHeader + "Safe: X-Note Other\nX-Note: hi\n", kSums), 2, 2, 4},
        {"an older Min-Version", control_text(kHeader + "Min-Version: 0.6.2\n", kSums), 2, 2, 4},
        {"no MTime",
         control_text(replaced(kHeader, "MTime: Tue, 15 Dec 2026 10:00:00 +0000\n", ""), kSums), 2,
         2, 4},
        {"no Hash-Lengths: 1,4,16",
         control_text(replaced(kHeader, "Hash-Lengths: 2,2,4\n", ""), 3 * 20), 1, 4, 16},
        {"empty file, no sums", replaced(kHeader, "Length: 5000", "Length: 0") + "\n", 2, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto control = parse_control(c.text);
        ASSERT_TRUE(control.ok()) << control.error();
        EXPECT_EQ(control->seq_matches, c.seq_matches);
        EXPECT_EQ(control->rsum_bytes, c.rsum_bytes);
        EXPECT_EQ(control->checksum_bytes, c.checksum_bytes);
        EXPECT_EQ(control->block_size, 2048u);
        EXPECT_EQ(hex(control->sha1), "0123456789abcdefabcdef0123456789abcdef01");
        if (control->length == 0) {
            EXPECT_TRUE(control->blocks.empty());
            continue;
        }
        ASSERT_EQ(control->blocks.size(), 3u);
        // The sums as stored: the last rsum_bytes of the rolling sum, the first bytes of MD4.
        const std::string sums =
            c.text.substr(c.text.size() - 3 * std::size_t(c.rsum_bytes + c.checksum_bytes));
        const auto& last = control->blocks[2];
        const std::size_t entry = std::size_t(c.rsum_bytes + c.checksum_bytes);
        std::uint32_t rsum = 0;
        for (int i = 0; i < c.rsum_bytes; ++i) {
            rsum = rsum << 8 | static_cast<unsigned char>(sums[2 * entry + std::size_t(i)]);
        }
        EXPECT_EQ(last.rsum, rsum);
        EXPECT_EQ(
            std::string(last.strong.begin(), last.strong.begin() + c.checksum_bytes),
            sums.substr(2 * entry + std::size_t(c.rsum_bytes), std::size_t(c.checksum_bytes)));
        EXPECT_TRUE(std::all_of(last.strong.begin() + c.checksum_bytes, last.strong.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(ParseControl, RefusesHostileFiles) {
    const auto header = [](const std::string& from, const std::string& to) {
        return control_text(replaced(kHeader, from, to), kSums);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"no blank line", kHeader},
        {"an HTML page", "<html>\n<body>Not found</body>\n\n"},
        {"zsync: not first", header("zsync: 0.6.2\n", "") + "zsync: 0.6.2\n"},
        {"a line without colon", header("URL: prog\n", "URL prog\n")},
        {"a colon without space", header("Length: 5000", "Length:5000")},
        {"no Length", header("Length: 5000\n", "")},
        {"no Blocksize", header("Blocksize: 2048\n", "")},
        {"no SHA-1", header("SHA-1: 0123456789abcdefABCDEF0123456789abcdef01\n", "")},
        {"Length twice", header("Length: 5000\n", "Length: 5000\nLength: 5000\n")},
        {"Blocksize 0", header("Blocksize: 2048", "Blocksize: 0")},
        {"Blocksize not a power of two", header("Blocksize: 2048", "Blocksize: 2000")},
        {"Blocksize below 512", header("Blocksize: 2048", "Blocksize: 256")},
        {"Blocksize above 64 MiB", header("Blocksize: 2048", "Blocksize: 134217728")},
        {"Blocksize over 32 bits", header("Blocksize: 2048", "Blocksize: 4294967296")},
        {"Blocksize negative", header("Blocksize: 2048", "Blocksize: -2048")},
        {"Blocksize with a space after", header("Blocksize: 2048", "Blocksize: 2048 ")},
        {"Length overflows", header("Length: 5000", "Length: 18446744073709551616")},
        {"Length at the limit", header("Length: 5000", "Length: 18446744073709551615")},
        {"absurd block count", header("Length: 5000", "Length: 99999999999999")},
        {"one block more than the sums", header("Length: 5000", "Length: 6145")},
        {"one block less than the sums", header("Length: 5000", "Length: 4096")},
        {"sums a byte short", control_text(kHeader, kSums - 1)},
        {"sums a byte long", control_text(kHeader, kSums + 1)},
        {"Hash-Lengths two numbers", header("2,2,4", "2,2")},
        {"Hash-Lengths four numbers", header("2,2,4", "2,2,4,1")},
        {"seq_matches 3", header("2,2,4", "3,2,4")},
        {"seq_matches 0", header("2,2,4", "0,2,4")},
        {"rsum_bytes 5", header("2,2,4", "2,5,4")},
        {"rsum_bytes 0", header("2,2,4", "2,0,4")},
        {"checksum_bytes 2", header("2,2,4", "2,2,2")},
        {"checksum_bytes 17", header("2,2,4", "2,2,17")},
        {"Hash-Lengths negative", header("2,2,4", "2,-2,4")},
        {"Hash-Lengths letters", header("2,2,4", "a,b,c")},
        {"Hash-Lengths with spaces", header("2,2,4", "2, 2, 4")},
        {"SHA-1 not hex", header("abcdef01\n", "abcdefg1\n")},
        {"SHA-1 39 digits", header("abcdef01\n", "abcdef0\n")},
        {"SHA-1 41 digits", header("abcdef01\n", "abcdef012\n")},
        {"Z-URL", control_text(kHeader + "Z-URL: prog.gz\n", kSums)},
        {"Z-Map2", control_text(kHeader + "Z-Map2: 3\n", kSums)},
        {"Recompress", control_text(kHeader + "Recompress: gzip --best\n", kSums)},
        {"Recompress listed as safe",
         control_text(kHeader + "Safe: Recompress\nRecompress: gzip\n", kSums)},
        {"an unknown key", control_text(kHeader + "X-Note: hi\n", kSums)},
        {"an unknown key, another one safe",
         control_text(kHeader + "Safe: X-Other\nX-Note: hi\n", kSums)},
        {"a newer Min-Version", control_text(kHeader + "Min-Version: 0.7\n", kSums)},
        {"Min-Version not a version", control_text(kHeader + "Min-Version: new\n", kSums)},
        {"CR LF lines",
         control_text(replaced(kHeader, "Length: 5000\n", "Length: 5000\r\n"), kSums)},
        {"a CR LF blank line", kHeader + "\r\n" + random_bytes(kSums, 11)},
        {"a header line of 70 KB",
         control_text(kHeader + "Filename: " + std::string(70'000, 'x') + "\n", kSums)},
        {"larger than the bound",
         control_text(replaced(kHeader, "Length: 5000",
                               "Length: " + std::to_string(std::uint64_t{2048} * 2'800'000)),
                      6 * 2'800'000)},
    };
    for (const auto& [title, text] : cases) {
        const auto control = parse_control(text);
        EXPECT_FALSE(control.ok()) << title;
    }
}

// ---- Dates ----

TEST(ParseDate, ReadsTheFormsOfMTimeAndLastModified) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        // As zsyncmake writes them, and with other zones.
        {"Tue, 15 Dec 2026 10:00:00 +0000", kMTime},
        {"Tue, 15 Dec 2026 11:30:00 +0130", kMTime},
        {"Tue, 15 Dec 2026 05:00:00 -0500", kMTime},
        {"Wed, 16 Dec 2026 09:59:00 +2359", kMTime},
        {"15 Dec 2026 10:00 +0000", kMTime},
        {"Sat, 5 Dec 2026 10:00:00 +0000", 1'796'464'800},
        // HTTP's three forms.
        {"Tue, 15 Dec 2026 10:00:00 GMT", kMTime},
        {"Tuesday, 15-Dec-26 10:00:00 GMT", kMTime},
        {"Tue Dec 15 10:00:00 2026", kMTime},
        {"Sat Dec  5 10:00:00 2026", 1'796'464'800},
        // Calendar edges.
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Saturday, 01-Jun-69 00:00:00 GMT", 3'137'270'400},
        {"Fri, 31 Dec 1999 23:59:59 GMT", 946'684'799},
        {"Fri, 31 Dec 1999 23:59:60 GMT", 946'684'800},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951'782'400},
        {"Tue, 29 Feb 2028 12:00:00 GMT", 1'835'438'400},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        // Not dates.
        {"", std::nullopt},
        {"Tue, 32 Dec 2026 10:00:00 GMT", std::nullopt},
        {"Tue, 00 Dec 2026 10:00:00 GMT", std::nullopt},
        {"Tue, 15 Dex 2026 10:00:00 GMT", std::nullopt},
        {"Tue, 15 dec 2026 10:00:00 GMT", std::nullopt},
        {"Mon, 15 Dec 2026 10:00:00 GMT", std::nullopt},
        {"Tuesday, 15 Dec 2026 10:00:00 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 24:00:00 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 10:60:00 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 10:00:61 GMT", std::nullopt},
        {"Mon, 29 Feb 2027 10:00:00 GMT", std::nullopt},
        {"Thu, 29 Feb 1900 10:00:00 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 10:00:00", std::nullopt},
        {"Tue, 15 Dec 2026 10:00:00 EST", std::nullopt},
        {"Tue, 15 Dec 2026 10:00:00 +2400", std::nullopt},
        {"Tue, 15 Dec 2026 10:00:00 +0060", std::nullopt},
        {"Tue, 15 Dec 2026 10:00:00 +000", std::nullopt},
        {"Tue, 15 Dec 2026 10:00:00 GMT junk", std::nullopt},
        {" Tue, 15 Dec 2026 10:00:00 GMT", std::nullopt},
        {"Tue, 15 Dec 26 10:00:00 GMT", std::nullopt},
        {"Tue,15 Dec 2026 10:00:00 GMT", std::nullopt},
        {"Tuesday, 15-Dec-2026 10:00:00 GMT", std::nullopt},
        {"Tuesday, 15-Dec-26 10:00:00 +0000", std::nullopt},
        {"Tue Dec 15 10:00:00 26", std::nullopt},
        {"Tue Dec 15 10:00:00 2026 GMT", std::nullopt},
        {"1797328800", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_date(text), expected) << '"' << text << '"';
    }
}

// ---- Matching ----

// A control file for the bytes, made with block_sum (which the zsyncmake test above holds to
// the real tool's sums).
Control make_control(const std::string& bytes, std::uint32_t block_size, int seq_matches,
                     int rsum_bytes, int checksum_bytes) {
    Control control;
    control.length = bytes.size();
    control.block_size = block_size;
    control.seq_matches = seq_matches;
    control.rsum_bytes = rsum_bytes;
    control.checksum_bytes = checksum_bytes;
    for (std::size_t at = 0; at < bytes.size(); at += block_size) {
        control.blocks.push_back(
            block_sum(control, bytes_of(bytes).subspan(at).first(
                                   std::min<std::size_t>(block_size, bytes.size() - at))));
    }
    return control;
}

// The full sums (rolling sum, whole MD4) of the block size's bytes at every offset of the old
// copy, zeros past its end.
std::vector<BlockSum> window_sums(const std::string& old, std::uint32_t block) {
    Control full;
    full.block_size = block;
    std::vector<BlockSum> sums(old.size());
    for (std::size_t x = 0; x < old.size(); ++x) {
        sums[x] = block_sum(
            full, bytes_of(old).subspan(x).first(std::min<std::size_t>(block, old.size() - x)));
    }
    return sums;
}

// Where each block may stand, found by trying every block at every offset: the sums there,
// cut to the hash lengths, equal the block's, its own bytes fit, and with seq_matches 2 the
// block after it matches at the next offset, or the block before it at the one before, or it
// is the last block. And whether the matcher must find it: after a match (an offset where a
// block stands with its successor, or any block without pairs) it jumps a block on and does not
// search the offsets inside the matched block. A block that stands at any other offset must be
// found, and so must the second of a pair whose first stands at one.
struct Places {
    std::vector<std::vector<std::uint64_t>> at;  // per block, ascending
    std::vector<bool> must_find;
};

Places places(const Control& control, std::size_t old_size, const std::vector<BlockSum>& windows) {
    const std::size_t count = control.blocks.size();
    const std::uint64_t block = control.block_size;
    const std::uint32_t mask =
        control.rsum_bytes == 4 ? 0xFFFFFFFF : (1u << (8 * control.rsum_bytes)) - 1;
    const bool pairs = control.seq_matches == 2 && count >= 2;
    std::vector<BlockSum> cut = windows;
    std::map<std::pair<std::uint32_t, Md4Digest>, std::vector<std::uint64_t>> offsets;
    for (std::uint64_t x = 0; x < old_size; ++x) {
        cut[x].rsum &= mask;
        std::fill(cut[x].strong.begin() + control.checksum_bytes, cut[x].strong.end(), 0);
        offsets[{cut[x].rsum, cut[x].strong}].push_back(x);
    }
    const auto length = [&](std::size_t i) {
        return i + 1 < count ? block : control.length - (count - 1) * block;
    };
    const auto matches = [&](std::size_t i, std::uint64_t x) {
        return x + length(i) <= old_size && cut[x] == control.blocks[i];
    };
    // With its successor, or alone where pairs are not asked for or it is the last block.
    const auto leads = [&](std::size_t i, std::uint64_t x) {
        return matches(i, x) && (!pairs || i + 1 == count || matches(i + 1, x + block));
    };
    const auto follows = [&](std::size_t i, std::uint64_t x) {
        return pairs && i > 0 && x >= block && matches(i, x) && matches(i - 1, x - block);
    };
    Places result{std::vector<std::vector<std::uint64_t>>(count), std::vector<bool>(count)};
    std::vector<bool> match_at(old_size);
    for (std::size_t i = 0; i < count; ++i) {
        const auto same = offsets.find({control.blocks[i].rsum, control.blocks[i].strong});
        for (const std::uint64_t x :
             same == offsets.end() ? std::vector<std::uint64_t>{} : same->second) {
            if (leads(i, x) || follows(i, x)) {
                result.at[i].push_back(x);
            }
            match_at[x] = match_at[x] || (pairs ? i + 1 < count && leads(i, x) : matches(i, x));
        }
    }
    // Offsets inside a match: after one, less than a block on.
    std::vector<bool> inside(old_size);
    std::optional<std::uint64_t> last_match;
    for (std::uint64_t x = 0; x < old_size; ++x) {
        inside[x] = last_match && x - *last_match < block;
        if (match_at[x]) {
            last_match = x;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        for (const std::uint64_t x : result.at[i]) {
            if ((leads(i, x) && !inside[x]) || (follows(i, x) && !inside[x - block])) {
                result.must_find[i] = true;
            }
        }
    }
    return result;
}

struct MatchCase {
    std::string title;
    std::string new_file;
    std::string old_copy;
    std::optional<std::size_t> missing;  // blocks not found, where the edit makes it plain
};

std::vector<MatchCase> match_cases() {
    constexpr std::size_t kBlock = 512;
    const std::string file = random_bytes(20'000, 21);  // 39 blocks and 32 bytes
    std::string in_place = file;
    for (const std::size_t block : {3u, 4u, 10u}) {
        in_place.replace(block * kBlock + 100, 5, "edit!");
    }
    std::string shifted = file;
    shifted.insert(5000, random_bytes(1000, 22));
    shifted.erase(16'000, 77);
    // Less than a block inserted where a block starts: the scan must go on right after the
    // matches before, not a block later.
    std::string between = file;
    between.insert(30 * kBlock, random_bytes(200, 27));
    between.insert(10 * kBlock, random_bytes(100, 28));
    // Removed where a block starts (block 10 changes) and across a boundary (19 and 20).
    std::string removed = file;
    removed.erase(20 * kBlock - 50, 100);
    removed.erase(10 * kBlock, 100);
    // Runs of zero blocks (5 to 7, 13 to 16); the block before the second run changed. The
    // scan meets that run found already.
    const std::string padded = file.substr(0, 5 * kBlock) + std::string(3 * kBlock, '\0') +
                               file.substr(5 * kBlock, 5 * kBlock) + std::string(4 * kBlock, '\0') +
                               file.substr(10 * kBlock);
    std::string padded_old = padded;
    padded_old.replace(12 * kBlock + 100, 5, "edit!");
    // Blocks 20 and 21 copied from offset 100 on, which the old copy holds only inside its
    // blocks 0 to 2: where blocks match, what stands inside them need not be found.
    std::string copied = file;
    copied.replace(20 * kBlock, 2 * kBlock, file.substr(100, 2 * kBlock));
    // Blocks that share one rolling sum but not their bytes: "\1\0\1" and "\0\2\0" at the
    // same place in a block of zeros sum alike.
    std::string alike;
    for (int i = 0; i < 12; ++i) {
        std::string block(kBlock, '\0');
        block.replace(7, 3, i % 3 == 0 ? std::string("\1\0\1", 3) : std::string("\0\2\0", 3));
        alike += block;
    }
    std::string alike_old = alike.substr(kBlock * 3 + 1) + std::string("\1\0\1", 3);
    const std::string zeros(30'000, '\0');
    return {
        {"the same file", file, file, 0},
        {"blocks changed in place", file, in_place, 3},
        {"bytes inserted and removed", file, shifted, 2},
        {"bytes inserted between blocks", file, between, 0},
        {"bytes removed at and across block starts", file, removed, 3},
        {"runs of equal blocks, one before them changed", padded, padded_old, 1},
        {"blocks that stand only inside matched ones", copied, file, std::nullopt},
        {"old copy ends inside the last block", file, file.substr(0, 19'990), 1},
        {"old copy goes on after the short last block", file, file + random_bytes(300, 23), 1},
        {"zeros after the short last block", file, file + std::string(1000, '\0'), 0},
        {"the short last block at the old copy's end", file, random_bytes(999, 24) + file, 0},
        {"all blocks alike", zeros, std::string(10'000, '\0') + random_bytes(100, 25), 0},
        {"a copy of zeros for a file with a tail of data", zeros + "tail", zeros, 1},
        {"equal rolling sums, other bytes", alike, alike_old, std::nullopt},
        {"nothing in common", file, random_bytes(20'000, 26), 40},
        {"old copy shorter than a block", file, file.substr(0, 300), 40},
        {"old copy empty", file, "", 40},
    };
}

TEST(MatchBlocks, FindsWhatTryingEveryOffsetOutsideTheMatchesFinds) {
    struct Lengths {
        int seq_matches, rsum_bytes, checksum_bytes;
    };
    const Lengths hash_lengths[] = {{1, 4, 16}, {2, 2, 4}, {1, 2, 3}, {2, 1, 3}, {1, 3, 5}};
    for (const auto& c : match_cases()) {
        const auto windows = window_sums(c.old_copy, 512);
        for (const auto& h : hash_lengths) {
            SCOPED_TRACE(c.title + ", hash lengths " + std::to_string(h.seq_matches) + "," +
                         std::to_string(h.rsum_bytes) + "," + std::to_string(h.checksum_bytes));
            const Control control =
                make_control(c.new_file, 512, h.seq_matches, h.rsum_bytes, h.checksum_bytes);
            const auto found = match_blocks(control, bytes_of(c.old_copy));
            const auto expected = places(control, c.old_copy.size(), windows);
            ASSERT_EQ(found.size(), control.blocks.size());
            std::size_t missing = 0;
            for (std::size_t i = 0; i < found.size(); ++i) {
                if (!found[i]) {
                    EXPECT_FALSE(expected.must_find[i])
                        << "block " << i << " stands in the old copy outside the matches";
                    ++missing;
                    continue;
                }
                EXPECT_TRUE(
                    std::binary_search(expected.at[i].begin(), expected.at[i].end(), *found[i]))
                    << "block " << i << " does not stand at " << *found[i];
                // And the bytes there are the block's.
                const std::size_t length = std::min<std::size_t>(512, c.new_file.size() - i * 512);
                EXPECT_EQ(c.old_copy.substr(*found[i], length), c.new_file.substr(i * 512, length))
                    << "block " << i;
            }
            if (c.missing) {
                EXPECT_EQ(missing, *c.missing);
            }
        }
    }
}

// The control file as zsyncmake makes it for a bigger file (pairs of blocks, two bytes of
// rolling sum), against a copy edited as a new release changes a program.
TEST(MatchBlocks, FindsTheUnchangedBlocksOfAZsyncmakeFile) {
    const std::string new_file = random_bytes(1 << 20, 31);
    std::string old_copy = new_file;
    old_copy.replace(100'000, 3000, random_bytes(3000, 32));  // blocks 48 to 50 changed
    old_copy.insert(600'000, random_bytes(1000, 33));
    const auto control = parse_control(zsyncmake(new_file));
    ASSERT_TRUE(control.ok()) << control.error();
    ASSERT_EQ(control->seq_matches, 2);
    ASSERT_EQ(control->block_size, 2048u);
    const auto found = match_blocks(*control, bytes_of(old_copy));
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!found[i]) {
            missing.push_back(i);
            continue;
        }
        const std::uint64_t expected = i * 2048 < 600'000 ? i * 2048 : i * 2048 + 1000;
        EXPECT_EQ(*found[i], expected) << "block " << i;
    }
    EXPECT_EQ(missing, (std::vector<std::size_t>{48, 49, 50, 292}));
}

}  // namespace
}  // namespace installer::zsync
