#include "worker/zsync.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <utility>

namespace installer::zsync {
namespace {

// ---- MD4 (RFC 1320) ----
// OpenSSL 3 keeps MD4 in its legacy provider, which a system may not load; it is a few lines.

class Md4 {
public:
    void update(const std::uint8_t* data, std::size_t size) {
        length_ += size;
        if (buffered_ > 0) {
            const std::size_t take = std::min(size, buffer_.size() - buffered_);
            std::memcpy(buffer_.data() + buffered_, data, take);
            buffered_ += take;
            data += take;
            size -= take;
            if (buffered_ < buffer_.size()) {
                return;
            }
            compress(buffer_.data());
            buffered_ = 0;
        }
        for (; size >= 64; data += 64, size -= 64) {
            compress(data);
        }
        std::memcpy(buffer_.data(), data, size);
        buffered_ = size;
    }

    void update_zeros(std::uint64_t count) {
        static constexpr std::uint8_t kZeros[64]{};
        while (count > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, 64));
            update(kZeros, take);
            count -= take;
        }
    }

    Md4Digest finish() {
        const std::uint64_t bits = length_ * 8;
        static constexpr std::uint8_t kPad[64]{0x80};
        update(kPad, 1 + (119 - buffered_) % 64);  // up to 56 bytes modulo 64
        std::uint8_t tail[8];
        for (int i = 0; i < 8; ++i) {
            tail[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
        update(tail, sizeof tail);
        Md4Digest digest{};
        for (std::size_t i = 0; i < 16; ++i) {
            digest[i] = static_cast<std::uint8_t>(state_[i / 4] >> (8 * (i % 4)));
        }
        return digest;
    }

private:
    // RFC 1320's three rounds, written out as the RFC lists them.
    void compress(const std::uint8_t* block) {
        std::uint32_t x[16];
        std::memcpy(x, block, sizeof x);
        if constexpr (std::endian::native == std::endian::big) {
            for (auto& word : x) {
                word = __builtin_bswap32(word);
            }
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        const auto r1 = [&x](std::uint32_t& p, std::uint32_t q, std::uint32_t r, std::uint32_t t,
                             int k, int s) { p = std::rotl(p + ((q & r) | (~q & t)) + x[k], s); };
        const auto r2 = [&x](std::uint32_t& p, std::uint32_t q, std::uint32_t r, std::uint32_t t,
                             int k, int s) {
            p = std::rotl(p + ((q & r) | (q & t) | (r & t)) + x[k] + 0x5A827999u, s);
        };
        const auto r3 = [&x](std::uint32_t& p, std::uint32_t q, std::uint32_t r, std::uint32_t t,
                             int k,
                             int s) { p = std::rotl(p + (q ^ r ^ t) + x[k] + 0x6ED9EBA1u, s); };
        r1(a, b, c, d, 0, 3);
        r1(d, a, b, c, 1, 7);
        r1(c, d, a, b, 2, 11);
        r1(b, c, d, a, 3, 19);
        r1(a, b, c, d, 4, 3);
        r1(d, a, b, c, 5, 7);
        r1(c, d, a, b, 6, 11);
        r1(b, c, d, a, 7, 19);
        r1(a, b, c, d, 8, 3);
        r1(d, a, b, c, 9, 7);
        r1(c, d, a, b, 10, 11);
        r1(b, c, d, a, 11, 19);
        r1(a, b, c, d, 12, 3);
        r1(d, a, b, c, 13, 7);
        r1(c, d, a, b, 14, 11);
        r1(b, c, d, a, 15, 19);
        r2(a, b, c, d, 0, 3);
        r2(d, a, b, c, 4, 5);
        r2(c, d, a, b, 8, 9);
        r2(b, c, d, a, 12, 13);
        r2(a, b, c, d, 1, 3);
        r2(d, a, b, c, 5, 5);
        r2(c, d, a, b, 9, 9);
        r2(b, c, d, a, 13, 13);
        r2(a, b, c, d, 2, 3);
        r2(d, a, b, c, 6, 5);
        r2(c, d, a, b, 10, 9);
        r2(b, c, d, a, 14, 13);
        r2(a, b, c, d, 3, 3);
        r2(d, a, b, c, 7, 5);
        r2(c, d, a, b, 11, 9);
        r2(b, c, d, a, 15, 13);
        r3(a, b, c, d, 0, 3);
        r3(d, a, b, c, 8, 9);
        r3(c, d, a, b, 4, 11);
        r3(b, c, d, a, 12, 15);
        r3(a, b, c, d, 2, 3);
        r3(d, a, b, c, 10, 9);
        r3(c, d, a, b, 6, 11);
        r3(b, c, d, a, 14, 15);
        r3(a, b, c, d, 1, 3);
        r3(d, a, b, c, 9, 9);
        r3(c, d, a, b, 5, 11);
        r3(b, c, d, a, 13, 15);
        r3(a, b, c, d, 3, 3);
        r3(d, a, b, c, 11, 9);
        r3(c, d, a, b, 7, 11);
        r3(b, c, d, a, 15, 15);
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    std::uint32_t state_[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    std::uint64_t length_ = 0;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
};

const std::uint8_t* as_bytes(std::span<const std::byte> data) {
    return reinterpret_cast<const std::uint8_t*>(data.data());
}

// ---- The control file ----

// Header lines are few and short; a URL or file name longer than this is not a real one.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// zsyncmake takes any power of two. Smaller blocks cost more in sums and requests than they
// save; in larger ones, one changed byte costs more than a whole small program.
constexpr std::uint32_t kMinBlockSize = 512;
constexpr std::uint32_t kMaxBlockSize = 64 * 1024 * 1024;

Failure malformed(std::string_view why) {
    return Failure{"The .zsync file is not one this installer reads: " + std::string(why)};
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "a.b.c" as numbers, for "Min-Version:"; none when it is not that.
std::optional<std::vector<std::uint64_t>> version(std::string_view text) {
    std::vector<std::uint64_t> parts;
    for (;;) {
        const std::size_t dot = text.find('.');
        const auto part = decimal(text.substr(0, dot));
        if (!part || parts.size() == 8) {
            return std::nullopt;
        }
        parts.push_back(*part);
        if (dot == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(dot + 1);
    }
}

// Keys this reader understands or may skip; the zsync client knows the same set.
constexpr std::string_view kKnownKeys[] = {"zsync", "Min-Version", "Filename", "Z-Filename",
                                           "MTime", "Blocksize",   "Length",   "Hash-Lengths",
                                           "URL",   "SHA-1",       "Safe"};
// Keys that say the blocks describe other bytes than the file's own (its gzip form).
constexpr std::string_view kCompressedKeys[] = {"Z-URL", "Z-Map2", "Recompress"};

bool listed(std::span<const std::string_view> keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::uint32_t rsum_mask(int rsum_bytes) {
    return rsum_bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * rsum_bytes)) - 1;
}

// ---- Dates ----

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongWeekdays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar, without the C
// library's time zone or locale (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Reads the text from the front: fixed words, numbers of given digit counts.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool literal(std::string_view word) {
        if (!text_.starts_with(word)) {
            return false;
        }
        text_.remove_prefix(word.size());
        return true;
    }

    // A number of `min` to `max` digits.
    std::optional<unsigned> number(std::size_t min, std::size_t max) {
        std::size_t count = 0;
        unsigned value = 0;
        while (count < max && count < text_.size() && text_[count] >= '0' && text_[count] <= '9') {
            value = value * 10 + static_cast<unsigned>(text_[count] - '0');
            ++count;
        }
        if (count < min) {
            return std::nullopt;
        }
        text_.remove_prefix(count);
        return value;
    }

    // The index of the word in `words` that the text starts with.
    std::optional<unsigned> word(std::span<const std::string_view> words) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (literal(words[i])) {
                return static_cast<unsigned>(i);
            }
        }
        return std::nullopt;
    }

    bool done() const { return text_.empty(); }
    bool starts_with_digit() const { return !text_.empty() && text_[0] >= '0' && text_[0] <= '9'; }

private:
    std::string_view text_;
};

struct Fields {
    std::optional<unsigned> weekday;  // 0 Monday
    std::int64_t year = 0;
    unsigned month = 0;  // 1 to 12
    unsigned day = 0;
    unsigned hour = 0, minute = 0, second = 0;
    std::int64_t offset = 0;  // seconds east of UTC
};

std::optional<std::int64_t> to_seconds(const Fields& f) {
    if (f.year < 1900 || f.year > 9999 || f.month < 1 || f.month > 12 || f.day < 1 ||
        f.day > days_in_month(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 60) {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(f.year, f.month, f.day);
    // 1970-01-01 was a Thursday.
    if (f.weekday && static_cast<unsigned>(((days % 7) + 7 + 3) % 7) != *f.weekday) {
        return std::nullopt;
    }
    return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
}

bool read_time(Reader& in, Fields& f, bool seconds_optional) {
    const auto hour = in.number(2, 2);
    const auto minute = hour && in.literal(":") ? in.number(2, 2) : std::nullopt;
    if (!minute) {
        return false;
    }
    f.hour = *hour;
    f.minute = *minute;
    if (seconds_optional && !in.literal(":")) {
        return true;
    }
    if (!seconds_optional && !in.literal(":")) {
        return false;
    }
    const auto second = in.number(2, 2);
    if (!second) {
        return false;
    }
    f.second = *second;
    return true;
}

// "[Tue, ]15 Dec 2026 10:00[:00] +0000" (RFC 2822; zsyncmake writes it with strftime's
// "%a, %d %b %Y %H:%M:%S %z") and "Tue, 15 Dec 2026 10:00:00 GMT" (HTTP's IMF-fixdate).
std::optional<std::int64_t> rfc2822(std::string_view text) {
    Reader in(text);
    Fields f;
    if (!in.starts_with_digit()) {
        f.weekday = in.word(kWeekdays);
        if (!f.weekday || !in.literal(", ")) {
            return std::nullopt;
        }
    }
    const auto day = in.number(1, 2);
    const auto month = day && in.literal(" ") ? in.word(kMonths) : std::nullopt;
    const auto year = month && in.literal(" ") ? in.number(4, 4) : std::nullopt;
    if (!year || !in.literal(" ") || !read_time(in, f, true) || !in.literal(" ")) {
        return std::nullopt;
    }
    f.day = *day;
    f.month = *month + 1;
    f.year = *year;
    if (const bool east = in.literal("+"); east || in.literal("-")) {
        const auto hours = in.number(2, 2);
        const auto minutes = hours ? in.number(2, 2) : std::nullopt;
        if (!minutes || *hours > 23 || *minutes > 59) {
            return std::nullopt;
        }
        f.offset = (east ? 1 : -1) * std::int64_t{*hours * 3600 + *minutes * 60};
    } else if (!in.literal("GMT") && !in.literal("UTC") && !in.literal("UT")) {
        return std::nullopt;
    }
    if (!in.done()) {
        return std::nullopt;
    }
    return to_seconds(f);
}

// "Tuesday, 15-Dec-26 10:00:00 GMT" (RFC 850). Two-digit years below 70 are this century's,
// as curl reads them, so that the result does not depend on today's date.
std::optional<std::int64_t> rfc850(std::string_view text) {
    Reader in(text);
    Fields f;
    f.weekday = in.word(kLongWeekdays);
    const auto day = f.weekday && in.literal(", ") ? in.number(2, 2) : std::nullopt;
    const auto month = day && in.literal("-") ? in.word(kMonths) : std::nullopt;
    const auto year = month && in.literal("-") ? in.number(2, 2) : std::nullopt;
    if (!year || !in.literal(" ") || !read_time(in, f, false) || !in.literal(" GMT") ||
        !in.done()) {
        return std::nullopt;
    }
    f.day = *day;
    f.month = *month + 1;
    f.year = *year < 70 ? 2000 + *year : 1900 + *year;
    return to_seconds(f);
}

// "Tue Dec 15 10:00:00 2026" and "Tue Dec  5 10:00:00 2026" (C's asctime, in UTC).
std::optional<std::int64_t> asctime_date(std::string_view text) {
    Reader in(text);
    Fields f;
    f.weekday = in.word(kWeekdays);
    const auto month = f.weekday && in.literal(" ") ? in.word(kMonths) : std::nullopt;
    if (!month || !in.literal(" ")) {
        return std::nullopt;
    }
    const auto day = in.literal(" ") ? in.number(1, 1) : in.number(2, 2);
    const auto year = day && in.literal(" ") && read_time(in, f, false) && in.literal(" ")
                          ? in.number(4, 4)
                          : std::nullopt;
    if (!year || !in.done()) {
        return std::nullopt;
    }
    f.day = *day;
    f.month = *month + 1;
    f.year = *year;
    return to_seconds(f);
}

// ---- Matching ----

struct Window {
    std::uint32_t a = 0;
    std::uint32_t b = 0;  // both modulo 2^32, read modulo 2^16

    std::uint32_t rsum(std::uint32_t mask) const {
        return ((a & 0xFFFFu) << 16 | (b & 0xFFFFu)) & mask;
    }
};

// Finds where the blocks of a control file stand in an old copy. The blocks go into a table
// keyed by their rolling sum (with seq_matches 2, by the sums of a block and the next one, so
// that two short sums together tell blocks apart); the sums roll over the old copy and the MD4
// is computed only where the table has the key. Identical entries form one run, which one
// strong match settles whole, so that a file of equal blocks costs no more than one block.
// After a match the scan jumps a block on and tries the new file's next block there first, as
// zsync's client does: an old copy that is mostly the new file is hashed a block at a time, and
// the sums roll byte by byte only where it changed. The offsets inside a matched block are not
// searched.
class Matcher {
public:
    Matcher(const Control& control, std::span<const std::byte> old_copy)
        : control_(control),
          old_(as_bytes(old_copy)),
          size_(old_copy.size()),
          block_size_(control.block_size),
          block_shift_(std::countr_zero(control.block_size)),
          count_(control.blocks.size()),
          last_length_(control.length - (count_ - 1) * block_size_),
          mask_(rsum_mask(control.rsum_bytes)),
          strong_bytes_(static_cast<std::size_t>(control.checksum_bytes)),
          pairs_(control.seq_matches == 2 && count_ >= 2),
          entries_(static_cast<std::uint32_t>(pairs_ ? count_ - 1 : count_)),
          found_(count_) {
        // Work on rolling-sum hits that confirm no match is bounded: the old copy's bytes and
        // the new file's, three times over, plus a little for small files. Beyond it the scan
        // stops, and the rest is fetched. Work that confirms a match needs no bound: each one
        // moves the scan a block on.
        budget_ = 3 * (size_ + count_ * block_size_) + (std::uint64_t{256} << 20);
        last_budget_ = size_ + block_size_ + (std::uint64_t{64} << 20);
        build_table();
    }

    std::vector<std::optional<std::uint64_t>> run() {
        if (pairs_) {
            scan<true>();
        } else {
            scan<false>();
        }
        return std::move(found_);
    }

private:
    struct Run {
        std::uint32_t begin = 0, end = 0;  // into order_
        bool done = false;
    };
    struct Key {
        std::uint64_t key = 0;
        std::uint32_t first_run = 0, end_run = 0;
        std::uint32_t undone = 0;
    };
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();  // entry
    // What one offset of the scan gave: nothing, a match, or the end of the scan (every block
    // found, or the budget spent).
    enum class Step { kOn, kMatched, kStop };

    std::uint64_t length_of(std::size_t block) const {
        return block + 1 == count_ ? last_length_ : block_size_;
    }
    std::uint32_t stored_rsum(std::size_t block) const {
        return control_.blocks[block].rsum & mask_;
    }
    int compare_strong(std::size_t block, const Md4Digest& digest) const {
        return std::memcmp(control_.blocks[block].strong.data(), digest.data(), strong_bytes_);
    }
    std::uint64_t key_of(std::size_t block) const {
        return pairs_ ? std::uint64_t{stored_rsum(block)} << 32 | stored_rsum(block + 1)
                      : stored_rsum(block);
    }
    // Whether the entry's block (and, in pairs, its successor) is short: it fits where a full
    // one does not.
    bool short_entry(std::size_t block) const {
        return length_of(pairs_ ? block + 1 : block) < block_size_;
    }
    // Fibonacci hashing, with the high bits folded down for the filter's bit numbers. The
    // offset keeps the most common key, zeros' 0, from the hash 0, which sets a single bit.
    static std::uint64_t mix(std::uint64_t key) {
        key = (key + 0x632BE59BD9B4E019ull) * 0x9E3779B97F4A7C15ull;
        return key ^ key >> 29;
    }
    static std::uint64_t filter_bits(std::uint64_t hash) {
        return std::uint64_t{1} << (hash & 63) | std::uint64_t{1} << (hash >> 6 & 63) |
               std::uint64_t{1} << (hash >> 12 & 63);
    }
    std::size_t table_slot(std::uint64_t hash) const {
        return static_cast<std::size_t>(hash >> 18) & (table_.size() - 1);
    }

    void build_table() {
        order_.resize(entries_);
        for (std::uint32_t i = 0; i < entries_; ++i) {
            order_[i] = i;
        }
        // Equal entries in the order of the file, so that a run is followed from its first.
        const auto entry_less = [this](std::uint32_t x, std::uint32_t y) {
            const int order = entry_compare(x, y);
            return order != 0 ? order < 0 : x < y;
        };
        std::sort(order_.begin(), order_.end(), entry_less);
        for (std::uint32_t i = 0; i < entries_; ++i) {
            if (i == 0 || entry_compare(order_[i - 1], order_[i]) != 0) {
                runs_.push_back({i, i, false});
                if (keys_.empty() || keys_.back().key != key_of(order_[i])) {
                    const auto run = static_cast<std::uint32_t>(runs_.size() - 1);
                    keys_.push_back({key_of(order_[i]), run, run, 0});
                }
                ++keys_.back().end_run;
                ++keys_.back().undone;
            }
            ++runs_.back().end;
        }
        // A filter of 16 bits per key, three set in one word, small enough for the cache,
        // turns most offsets away with one read; the open addressing table behind it answers
        // the rest.
        filter_shift_ = 64 - std::max(4, static_cast<int>(std::bit_width(keys_.size() / 4)));
        filter_.assign(std::size_t{1} << (64 - filter_shift_), 0);
        table_.assign(
            std::size_t{1} << std::max(4, static_cast<int>(std::bit_width(keys_.size() * 2))),
            kEmpty);
        for (std::uint32_t k = 0; k < keys_.size(); ++k) {
            const std::uint64_t hash = mix(keys_[k].key);
            filter_[hash >> filter_shift_] |= filter_bits(hash);
            std::size_t slot = table_slot(hash);
            while (table_[slot] != kEmpty) {
                slot = (slot + 1) & (table_.size() - 1);
            }
            table_[slot] = k;
        }
    }

    // Orders entries by key, then strong sums, then shortness.
    int entry_compare(std::uint32_t x, std::uint32_t y) const {
        const std::uint64_t kx = key_of(x), ky = key_of(y);
        if (kx != ky) {
            return kx < ky ? -1 : 1;
        }
        for (std::size_t part = 0; part < (pairs_ ? 2u : 1u); ++part) {
            const int strong = std::memcmp(control_.blocks[x + part].strong.data(),
                                           control_.blocks[y + part].strong.data(), strong_bytes_);
            if (strong != 0) {
                return strong;
            }
        }
        return static_cast<int>(short_entry(x)) - static_cast<int>(short_entry(y));
    }

    std::uint8_t at(std::uint64_t offset) const { return offset < size_ ? old_[offset] : 0; }

    // The rolling sums of the block size's bytes at `offset`, afresh; zeros past the old copy's
    // end add nothing to `a` and its value to `b` once for each.
    Window window_at(std::uint64_t offset) const {
        Window sums;
        const std::uint64_t present = offset < size_ ? std::min(block_size_, size_ - offset) : 0;
        std::uint64_t i = 0;
        // Eight bytes at a time: b gains a for each byte, and each byte for the bytes from it
        // to the group's end.
        for (; i + 8 <= present; i += 8) {
            const std::uint8_t* p = old_ + offset + i;
            const std::uint32_t x0 = p[0], x1 = p[1], x2 = p[2], x3 = p[3], x4 = p[4], x5 = p[5],
                                x6 = p[6], x7 = p[7];
            sums.b +=
                8 * sums.a + 8 * x0 + 7 * x1 + 6 * x2 + 5 * x3 + 4 * x4 + 3 * x5 + 2 * x6 + x7;
            sums.a += x0 + x1 + x2 + x3 + x4 + x5 + x6 + x7;
        }
        for (; i < present; ++i) {
            sums.a += old_[offset + i];
            sums.b += sums.a;  // so byte i counts block_size - i times
        }
        sums.b += sums.a * static_cast<std::uint32_t>(block_size_ - present);
        return sums;
    }

    // The MD4 of the block size's bytes at `offset`, zeros past the old copy's end. The last two
    // are kept: a run of matching blocks asks for each offset twice.
    const Md4Digest& window_md4(std::uint64_t offset) {
        for (unsigned i = 0; i < cache_.size(); ++i) {
            if (cache_[i].valid && cache_[i].offset == offset) {
                cache_next_ = i ^ 1;
                return cache_[i].digest;
            }
        }
        auto& slot = cache_[cache_next_];
        cache_next_ ^= 1;
        Md4 md4;
        const std::uint64_t present = offset < size_ ? std::min(block_size_, size_ - offset) : 0;
        if (present > 0) {
            md4.update(old_ + offset, static_cast<std::size_t>(present));
        }
        md4.update_zeros(block_size_ - present);
        slot = {offset, md4.finish(), true};
        hashed_ += block_size_;
        return slot.digest;
    }

    void mark(std::size_t block, std::uint64_t offset) {
        if (!found_[block]) {
            found_[block] = offset;
            ++found_count_;
        }
    }

    // A table hit at `offset`: the runs whose strong sums match there, and fit, are found.
    // True when one matched, found now or before; `follow_` is then the entry to try a block
    // further on: the successor of `prefer` when that one matched, else of the first match.
    bool check(Key& key, std::uint64_t offset, std::uint32_t prefer) {
        const std::uint64_t before = hashed_;
        const Md4Digest here = window_md4(offset);  // a copy: the next call may reuse the slot
        const auto first = runs_.begin() + key.first_run, end = runs_.begin() + key.end_run;
        auto run = std::partition_point(
            first, end, [&](const Run& r) { return compare_strong(order_[r.begin], here) < 0; });
        std::uint32_t followed = kNone;
        bool preferred = false;
        if (run != end && compare_strong(order_[run->begin], here) == 0) {
            const Md4Digest* next = nullptr;
            if (pairs_) {
                next = &window_md4(offset + block_size_);
                run = std::partition_point(run, end, [&](const Run& r) {
                    return compare_strong(order_[r.begin], here) == 0 &&
                           compare_strong(order_[r.begin] + 1, *next) < 0;
                });
            }
            for (; run != end && compare_strong(order_[run->begin], here) == 0 &&
                   (!next || compare_strong(order_[run->begin] + 1, *next) == 0);
                 ++run) {
                const std::uint32_t block = order_[run->begin];
                const std::uint64_t reach = (pairs_ ? offset + block_size_ : offset) +
                                            length_of(pairs_ ? block + 1 : block);
                if (reach > size_) {
                    continue;
                }
                if (!run->done) {
                    for (std::uint32_t i = run->begin; i < run->end; ++i) {
                        mark(order_[i], offset);
                        if (pairs_) {
                            mark(order_[i] + 1, offset + block_size_);
                        }
                    }
                    run->done = true;
                    --key.undone;
                }
                if (prefer != kNone && !preferred && entry_compare(block, prefer) == 0) {
                    followed = prefer;
                    preferred = true;
                } else if (followed == kNone) {
                    followed = block;
                }
            }
        }
        if (followed == kNone) {
            spent_ += hashed_ - before;
            return false;
        }
        follow_ = followed + 1 < entries_ ? followed + 1 : kNone;
        return true;
    }

    // With seq_matches 2 the last block has no successor and stands alone. False once every
    // block is found.
    [[gnu::noinline]] bool check_last(std::uint64_t offset) {
        if (offset + last_length_ > size_ || found_[count_ - 1]) {
            return true;
        }
        const std::uint64_t before = hashed_;
        if (compare_strong(count_ - 1, window_md4(offset)) == 0) {
            mark(count_ - 1, offset);
            return found_count_ < count_;
        }
        last_spent_ += hashed_ - before;
        check_last_alone_ = last_spent_ <= last_budget_;
        return true;
    }

    // One offset of the scan: the table, and the last block on its own. `prefer` is the entry
    // that a match just before makes likely here, or kNone. The filter's answer, for most
    // offsets the only work, stays inline; the rest is not.
    template <bool kPairs>
    [[gnu::always_inline]] Step visit(std::uint64_t x, const Window& here, const Window& ahead,
                                      std::uint32_t prefer) {
        const std::uint32_t rsum = here.rsum(mask_);
        const std::uint64_t key =
            kPairs ? std::uint64_t{rsum} << 32 | ahead.rsum(mask_) : std::uint64_t{rsum};
        const std::uint64_t hash = mix(key);
        const std::uint64_t bits = filter_bits(hash);
        Step step = Step::kOn;
        if ((filter_[hash >> filter_shift_] & bits) == bits) {
            step = hit(x, key, hash, prefer);
        }
        if (kPairs && rsum == last_rsum_ && check_last_alone_ && step != Step::kStop &&
            !check_last(x)) {
            step = Step::kStop;
        }
        return step;
    }

    [[gnu::noinline]] Step hit(std::uint64_t x, std::uint64_t key, std::uint64_t hash,
                               std::uint32_t prefer) {
        for (std::size_t slot = table_slot(hash); table_[slot] != kEmpty;
             slot = (slot + 1) & (table_.size() - 1)) {
            if (Key& found = keys_[table_[slot]]; found.key == key) {
                // Where a match just before makes an entry likely, it is looked at even when
                // found before, so that the scan goes on a block at a time.
                const bool matched =
                    (found.undone > 0 || (prefer != kNone && key_of(prefer) == key)) &&
                    check(found, x, prefer);
                if (spent_ > budget_ || found_count_ == count_) {
                    return Step::kStop;
                }
                return matched ? Step::kMatched : Step::kOn;
            }
        }
        return Step::kOn;
    }

    // The windows one byte on: `out` leaves the first, `in` moves from the second to the first,
    // `in_ahead` enters the second. The block size is a power of two.
    template <bool kPairs>
    void roll(Window& here, Window& ahead, std::uint32_t out, std::uint32_t in,
              std::uint32_t in_ahead) const {
        here.a += in - out;
        here.b += here.a - (out << block_shift_);  // modulo 2^32 is enough
        if constexpr (kPairs) {
            ahead.a += in_ahead - in;
            ahead.b += ahead.a - (in << block_shift_);
        }
    }

    // From x on, a byte at a time, until an offset matches or the scan may stop; x and the
    // windows are left at that offset. Locals, so that the windows stay in registers.
    template <bool kPairs>
    Step search(std::uint64_t& from, Window& here_from, Window& ahead_from) {
        std::uint64_t x = from;
        Window here = here_from, ahead = ahead_from;
        Step step = Step::kOn;
        // Offsets below `inside` have windows inside the old copy; past it, they read zeros.
        const std::uint64_t reach = kPairs ? 2 * block_size_ : block_size_;
        const std::uint64_t inside = size_ > reach ? size_ - reach : 0;
        for (; x < inside; ++x) {
            if ((step = visit<kPairs>(x, here, ahead, kNone)) != Step::kOn) {
                break;
            }
            const std::uint8_t* bytes = old_ + x;
            roll<kPairs>(here, ahead, bytes[0], bytes[block_size_],
                         kPairs ? bytes[2 * block_size_] : 0);
        }
        for (; step == Step::kOn && x < size_; ++x) {
            if ((step = visit<kPairs>(x, here, ahead, kNone)) != Step::kOn) {
                break;
            }
            roll<kPairs>(here, ahead, old_[x], at(x + block_size_), at(x + 2 * block_size_));
        }
        from = x;
        here_from = here;
        ahead_from = ahead;
        return step == Step::kOn ? Step::kStop : step;  // kOn: the end
    }

    template <bool kPairs>
    void scan() {
        Window here = window_at(0);                                 // the bytes at x
        Window ahead = kPairs ? window_at(block_size_) : Window{};  // at x + block size
        last_rsum_ = stored_rsum(count_ - 1);
        check_last_alone_ = kPairs;
        std::uint64_t x = 0;
        while (search<kPairs>(x, here, ahead) == Step::kMatched) {
            // A block at a time while the new file's next blocks match there too. The window
            // ahead becomes the one here; only the new one is summed.
            Step step = Step::kMatched;
            while (step == Step::kMatched) {
                x += block_size_;
                if (x >= size_) {
                    return;
                }
                here = kPairs ? ahead : window_at(x);
                if (kPairs) {
                    ahead = window_at(x + block_size_);
                }
                step = visit<kPairs>(x, here, ahead, follow_);
            }
            if (step == Step::kStop) {
                return;
            }
            // That offset had no match: the search goes on byte by byte after it.
            roll<kPairs>(here, ahead, old_[x], at(x + block_size_), at(x + 2 * block_size_));
            ++x;
        }
    }

    const Control& control_;
    const std::uint8_t* old_;
    std::uint64_t size_;
    std::uint64_t block_size_;
    int block_shift_;  // log2 of the block size
    std::size_t count_;
    std::uint64_t last_length_;
    std::uint32_t mask_;
    std::size_t strong_bytes_;
    bool pairs_;
    std::uint32_t entries_;  // blocks, or with pairs, blocks that have a successor

    std::vector<std::uint32_t> order_;  // entries (first blocks), sorted
    std::vector<Run> runs_;             // equal entries
    std::vector<Key> keys_;             // runs of one key
    std::vector<std::uint64_t> filter_;
    int filter_shift_ = 0;
    std::vector<std::uint32_t> table_;  // into keys_

    struct Cached {
        std::uint64_t offset = 0;
        Md4Digest digest{};
        bool valid = false;
    };
    std::array<Cached, 2> cache_{};
    unsigned cache_next_ = 0;

    std::vector<std::optional<std::uint64_t>> found_;
    std::size_t found_count_ = 0;
    std::uint32_t follow_ = kNone;  // after a match: the entry to try a block further on
    std::uint64_t hashed_ = 0;      // bytes through MD4
    std::uint64_t spent_ = 0, budget_ = 0;
    std::uint64_t last_spent_ = 0, last_budget_ = 0;
    std::uint32_t last_rsum_ = 0;
    bool check_last_alone_ = false;
};

// Whether a Control holds together: what parse_control guarantees, checked again for one made
// by other code.
bool consistent(const Control& control) {
    if (control.block_size == 0 || !std::has_single_bit(control.block_size) ||
        control.rsum_bytes < 1 || control.rsum_bytes > 4 || control.checksum_bytes < 1 ||
        control.checksum_bytes > 16 || control.seq_matches < 1 || control.seq_matches > 2) {
        return false;
    }
    const std::uint64_t count =
        control.length / control.block_size + (control.length % control.block_size != 0 ? 1 : 0);
    return count == control.blocks.size() && count < std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

// ---- Public ----

Result<Control> parse_control(std::string_view bytes) {
    if (bytes.size() > kMaxControlBytes) {
        return malformed("larger than " + std::to_string(kMaxControlBytes >> 20) + " MiB");
    }
    // The header: every line first, so that "Safe:" counts wherever it stands.
    std::map<std::string_view, std::string_view> values;
    std::vector<std::string_view> order;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos || end >= kMaxHeaderBytes) {
            return malformed(end == std::string_view::npos ? "no end of the header"
                                                           : "a header too long");
        }
        const std::string_view line = bytes.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(": ");
        if (colon == 0 || colon == std::string_view::npos) {
            return malformed("a header line without \"Key: value\"");
        }
        const std::string_view key = line.substr(0, colon);
        if (order.empty() && key != "zsync") {
            return malformed("no \"zsync:\" line first");
        }
        if (!values.emplace(key, line.substr(colon + 2)).second && key != "URL") {
            return malformed("\"" + std::string(key) + ":\" twice");
        }
        order.push_back(key);
    }
    std::set<std::string_view> safe;
    if (const auto it = values.find("Safe"); it != values.end()) {
        for (std::string_view list = it->second; !list.empty();) {
            const std::size_t space = list.find(' ');
            safe.insert(list.substr(0, space));
            list.remove_prefix(space == std::string_view::npos ? list.size() : space + 1);
        }
    }
    for (const std::string_view key : order) {
        if (listed(kCompressedKeys, key)) {
            return malformed("\"" + std::string(key) + ":\": blocks of the compressed file");
        }
        if (!listed(kKnownKeys, key) && !safe.contains(key)) {
            return malformed("the unknown key \"" + std::string(key) + ":\"");
        }
    }
    const auto value = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    };

    if (const auto minimum = value("Min-Version")) {
        const auto needed = version(*minimum);
        if (!needed || *needed > std::vector<std::uint64_t>{0, 6, 2}) {
            return malformed("made for a newer zsync");
        }
    }
    Control control;
    const auto length = value("Length") ? decimal(*value("Length")) : std::nullopt;
    const auto block_size = value("Blocksize") ? decimal(*value("Blocksize")) : std::nullopt;
    if (!length) {
        return malformed("no valid \"Length:\"");
    }
    if (!block_size || *block_size < kMinBlockSize || *block_size > kMaxBlockSize ||
        !std::has_single_bit(*block_size)) {
        return malformed("no \"Blocksize:\" that is a power of two from 512 to 64 MiB");
    }
    control.length = *length;
    control.block_size = static_cast<std::uint32_t>(*block_size);
    if (const auto lengths = value("Hash-Lengths")) {
        int parts[3]{};
        const char* p = lengths->data();
        const char* const stop = p + lengths->size();
        for (int i = 0; i < 3; ++i) {
            if (i > 0 && (p == stop || *p++ != ',')) {
                return malformed("a \"Hash-Lengths:\" that is not three numbers");
            }
            const auto [next, error] = std::from_chars(p, stop, parts[i]);
            if (error != std::errc() || next == p || *p == '-' || *p == '+') {
                return malformed("a \"Hash-Lengths:\" that is not three numbers");
            }
            p = next;
        }
        if (p != stop || parts[0] < 1 || parts[0] > 2 || parts[1] < 1 || parts[1] > 4 ||
            parts[2] < 3 || parts[2] > 16) {
            return malformed("a \"Hash-Lengths:\" out of range");
        }
        control.seq_matches = parts[0];
        control.rsum_bytes = parts[1];
        control.checksum_bytes = parts[2];
    }
    const auto sha1 = value("SHA-1");
    if (!sha1 || sha1->size() != 40) {
        return malformed("no \"SHA-1:\" of 40 hex digits");
    }
    for (std::size_t i = 0; i < control.sha1.size(); ++i) {
        const int high = hex_value((*sha1)[2 * i]), low = hex_value((*sha1)[2 * i + 1]);
        if (high < 0 || low < 0) {
            return malformed("no \"SHA-1:\" of 40 hex digits");
        }
        control.sha1[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    control.mtime = std::string(value("MTime").value_or(""));

    // The sums: exactly one entry per block, nothing after.
    const std::size_t entry = static_cast<std::size_t>(control.rsum_bytes + control.checksum_bytes);
    const std::uint64_t count =
        control.length / control.block_size + (control.length % control.block_size != 0 ? 1 : 0);
    const std::string_view sums = bytes.substr(pos);
    if (count > sums.size() / entry || count * entry != sums.size()) {
        return malformed("block sums for " + std::to_string(sums.size() / entry) +
                         (sums.size() % entry != 0 ? " and a bit" : "") + " blocks where " +
                         std::to_string(count) + " were due");
    }
    control.blocks.resize(static_cast<std::size_t>(count));
    const auto* p = reinterpret_cast<const std::uint8_t*>(sums.data());
    for (auto& block : control.blocks) {
        for (int i = 0; i < control.rsum_bytes; ++i) {
            block.rsum = block.rsum << 8 | *p++;
        }
        std::memcpy(block.strong.data(), p, static_cast<std::size_t>(control.checksum_bytes));
        p += control.checksum_bytes;
    }
    return control;
}

std::optional<std::int64_t> parse_date(std::string_view text) {
    if (text.size() > 64) {
        return std::nullopt;
    }
    if (auto seconds = rfc2822(text)) {
        return seconds;
    }
    if (auto seconds = rfc850(text)) {
        return seconds;
    }
    return asctime_date(text);
}

Md4Digest md4(std::span<const std::byte> data) {
    Md4 hash;
    hash.update(as_bytes(data), data.size());
    return hash.finish();
}

BlockSum block_sum(const Control& control, std::span<const std::byte> data) {
    const std::uint64_t block_size = control.block_size;
    data = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), block_size)));
    const std::uint8_t* bytes = as_bytes(data);
    Window sums;
    for (std::size_t i = 0; i < data.size(); ++i) {
        sums.a += bytes[i];
        sums.b += static_cast<std::uint32_t>(block_size - i) * bytes[i];  // modulo 2^16 anyway
    }
    Md4 hash;
    hash.update(bytes, data.size());
    hash.update_zeros(block_size - data.size());
    BlockSum sum;
    sum.rsum = sums.rsum(rsum_mask(std::clamp(control.rsum_bytes, 1, 4)));
    const Md4Digest strong = hash.finish();
    const auto kept = static_cast<std::size_t>(std::clamp(control.checksum_bytes, 0, 16));
    std::copy_n(strong.begin(), kept, sum.strong.begin());
    return sum;
}

std::vector<std::optional<std::uint64_t>> match_blocks(const Control& control,
                                                       std::span<const std::byte> old_copy) {
    if (!consistent(control) || control.blocks.empty() || old_copy.empty()) {
        return std::vector<std::optional<std::uint64_t>>(control.blocks.size());
    }
    return Matcher(control, old_copy).run();
}

struct Sha1::Context {
    EVP_MD_CTX* md = nullptr;
};

Sha1::Sha1() : context_(new Context{EVP_MD_CTX_new()}) {
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(context_->md);
        delete context_;
        throw std::bad_alloc();  // OpenSSL fails here only when memory runs out
    }
}

Sha1::~Sha1() {
    EVP_MD_CTX_free(context_->md);
    delete context_;
}

void Sha1::update(std::span<const std::byte> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) {
        throw std::bad_alloc();
    }
}

Sha1Digest Sha1::finish() {
    Sha1Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size() ||
        EVP_DigestInit_ex(context_->md, EVP_sha1(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return digest;
}

}  // namespace installer::zsync
