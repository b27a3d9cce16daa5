// The WHATWG URL Standard's basic URL parser, without state overrides (nothing here changes one
// part of an existing URL). IDNA goes to libidn2 (UTS #46, nontransitional).
#include "worker/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "state/text.hpp"

namespace installer::url {

namespace {

// Reading past the end of the input yields this value. It matches no letter, digit or delimiter,
// so the parsers meet the end as one more value of their input instead of testing bounds at every
// step.
constexpr int kEnd = -1;

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_hex() first. Setting bit 0x20 folds 'A' to 'F' onto 'a' to 'f',
// so 'B' gives 98 - 97 + 10 = 11.
int hex_value(int c) {
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 sequences pass through
// unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Serves two ends: Parser::port() drops a port equal to this value, and is_special() counts a
// scheme that has a value here as special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

// "file" is special but has no default port, so it has to be named apart.
bool is_special(std::string_view scheme) {
    return scheme == "file" || default_port(scheme).has_value();
}

// The percent-encode sets, each the one before it and more.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
    // Control bytes, DEL and non-ASCII bytes are encoded in every set. Returning here also keeps
    // NUL away from strchr(), which would find it as the terminator of the string.
    if (c < 0x20 || c > 0x7E) {
        return true;
    }
    switch (set) {
        case Set::C0:
            return false;
        case Set::Fragment:
            return std::strchr(" \"<>`", c) != nullptr;
        case Set::Query:
            return std::strchr(" \"#<>", c) != nullptr;
        case Set::SpecialQuery:
            return std::strchr(" \"#<>'", c) != nullptr;
        case Set::Path:
            return std::strchr(" \"#<>?^`{}", c) != nullptr;
        case Set::Userinfo:
            return std::strchr(" \"#<>?`{}/:;=@[\\]^|", c) != nullptr;
    }
    return false;
}

// '%' is in none of the sets, so an escape already in the input is kept and not encoded twice: a
// space becomes "%20", and "%20" stays "%20".
void encode_into(std::string& out, char c, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte, set)) {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    } else {
        out += c;
    }
}

std::string encoded(std::string_view text, Set set) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        encode_into(out, c, set);
    }
    return out;
}

// With normalized_only the form "c|" does not count. Checks on stored segments use that, because
// Parser::path() turns the '|' of a leading drive letter into ':' before it stores the segment.
bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The text starts with a drive letter that stands alone: "c:", "c:/", "c|\x".
bool starts_with_windows_drive_letter(std::string_view s) {
    // strchr() also matches the terminating NUL, so a NUL as third byte must be ruled out before
    // the search.
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || (s[2] != '\0' && std::strchr("/\\?#", s[2]) != nullptr));
}

bool is_single_dot(std::string_view s) {
    return s == "." || lowered(s) == "%2e";
}

// Segments arrive here already percent-encoded, but with an escape such as "%2E" kept as it was
// typed. The escaped spellings must count as dots, or "%2e%2e" would be stored as an ordinary
// segment.
bool is_double_dot(std::string_view s) {
    const std::string l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// ------------------------------------------------------------------------------------------
// Hosts

bool is_forbidden_host(unsigned char c) {
    // NUL is tested apart, since strchr() would match it only by way of the terminator.
    return c == 0 || std::strchr("\t\n\r #/:<>?@[\\]^|", c) != nullptr;
}

bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, 0x hex or 0 octal. Saturates far above any valid value.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    // A prefix needs at least two characters, so "0" is a decimal zero, while "0x" leaves no
    // digits behind and gives 0.
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        const bool digit = radix == 16 ? is_hex(c) : (is_digit(c) && c - '0' < radix);
        if (!digit) {
            return std::nullopt;
        }
        // The cap of 2^40 lies above the largest IPv4 address, and further digits keep the value
        // there. Since 2^40 * 16 + 15 still fits in 64 bits, a number of any length cannot wrap
        // round to a small, valid one.
        value = std::min<std::uint64_t>(
            value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c)),
            std::uint64_t{1} << 40);
    }
    return value;
}

// The result has at least one part, so callers may use back() at once; "a." gives "a" and an empty
// part. The parts are views into the argument's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        s.remove_prefix(dot + 1);
    }
}

bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return Failure{"invalid IPv4 address"};
    }
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return Failure{"invalid IPv4 address"};
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return Failure{"invalid IPv4 address"};
        }
    }
    // The last part fills all the bytes that the earlier parts leave. Its bound is 2^32 when it
    // stands alone, 2^24 after one other part and 256 after three.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return Failure{"invalid IPv4 address"};
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Fills eight 16-bit pieces from the text between the brackets, then writes them back in lowercase
// and compressed. compress keeps the index of the first piece after "::", so that the pieces read
// from there on can be moved to the end once their number is known.
Result<std::string> parse_ipv6(std::string_view input) {
    const Failure invalid{"invalid IPv6 address"};
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEnd; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return invalid;
        }
        p += 2;
        // "::" stands for at least one zero piece, so piece moves past that zero before its value
        // is kept.
        compress = ++piece;
    }
    while (at(p) != kEnd) {
        if (piece == 8) {
            return invalid;
        }
        if (at(p) == ':') {
            if (compress) {
                return invalid;
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // A dotted IPv4 tail takes two pieces, so it can start at piece 6 at the latest, and
            // it needs a digit before its first dot.
            if (length == 0 || piece > 6) {
                return invalid;
            }
            // The digits were just read as hex; stepping back lets the loop below read them again
            // as decimal.
            p -= length;
            int numbers_seen = 0;
            while (at(p) != kEnd) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return invalid;
                    }
                }
                if (!is_digit(at(p))) {
                    return invalid;
                }
                while (is_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    // An unset ipv4_piece is different from a first digit of 0, which is how "0"
                    // is accepted while "01" is refused for its leading zero.
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return invalid;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return invalid;
                    }
                    ++p;
                }
                // Two decimal numbers share one piece: for "1.2" it becomes 1 and then 1 * 0x100 +
                // 2 = 0x102. That is why piece advances after the second and the fourth number
                // only.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return invalid;
            }
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEnd) {
                return invalid;
            }
        } else if (at(p) != kEnd) {
            return invalid;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, the last one first. "1::2" leaves 1, 0, 2
        // with compress at 2 and piece at 3, so a single swap puts the 2 into address[7] and a
        // zero into address[2].
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return invalid;
    }

    // The longest run of two or more zero pieces, the first of equals, becomes "::".
    std::size_t best_start = 8;
    // Starting from 1 makes the comparison below pass over a lone zero. If no run qualifies,
    // best_start stays 8, an index the output loop does not reach.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // A piece before the run has already written one ':', so a second completes the "::";
            // at index 0 both are still due.
            out += i == 0 ? "::" : ":";
            // The loop's own increment adds the last step past the run.
            i += best_length - 1;
            continue;
        }
        std::string hex;
        // Testing hex.empty() makes the loop run once for a zero piece, which is then written as
        // "0" and not as nothing.
        for (unsigned v = address[i]; hex.empty() || v != 0; v >>= 4) {
            hex.insert(hex.begin(), kHex[v & 0xF]);
        }
        out += hex;
        if (i != 7) {
            out += ':';
        }
    }
    return out + "]";
}

// Domain to ASCII, not strict: ASCII names without punycode labels are only lowered; the rest
// goes through UTS #46 (nontransitional) with its validity checks.
Result<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        const std::string l = lowered(domain);
        const auto labels = split_dots(l);
        // A label that starts with "xn--" claims to be punycode, so it needs libidn2's checks
        // although it is ASCII. The search runs on the lowered text, so "XN--" is found too.
        if (std::none_of(labels.begin(), labels.end(),
                         [](std::string_view label) { return label.starts_with("xn--"); })) {
            return l;
        }
    }
    char* converted = nullptr;
    const int code = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL);
    // Takes ownership before the result is judged, so the text is freed on each return below.
    const std::unique_ptr<char, decltype(&idn2_free)> owned(converted, idn2_free);
    if (code != IDN2_OK || converted == nullptr || *converted == '\0') {
        return Failure{"invalid host name"};
    }
    return std::string(converted);
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) {
            return Failure{"invalid IPv6 address"};
        }
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (opaque) {
        if (std::any_of(input.begin(), input.end(),
                        [](char c) { return is_forbidden_host(static_cast<unsigned char>(c)); })) {
            return Failure{"invalid host name"};
        }
        // An opaque host is neither decoded nor lowered, so its letters keep their case.
        return encoded(input, Set::C0);
    }
    const std::string domain = lossy_utf8(percent_decode(input));
    if (domain.find('\0') != std::string::npos) {
        return Failure{"invalid host name"};  // libidn2 takes NUL-terminated text
    }
    auto ascii = domain_to_ascii(domain);
    if (!ascii) {
        return ascii;
    }
    // This check has to follow decoding and conversion, because they can bring delimiters in:
    // "a%2Fb" has become "a/b" by now and is refused.
    if (std::any_of(ascii->begin(), ascii->end(),
                    [](char c) { return is_forbidden_domain(static_cast<unsigned char>(c)); })) {
        return Failure{"invalid host name"};
    }
    if (ends_in_a_number(*ascii)) {
        return parse_ipv4(*ascii);
    }
    return ascii;
}

// ------------------------------------------------------------------------------------------
// The state machine

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// A drive letter standing alone in a file URL is kept, so ".." cannot climb above "C:". An empty
// path stays empty.
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_windows_drive_letter(url.path[0], true)) {
        return;
    }
    if (!url.path.empty()) {
        url.path.pop_back();
    }
}

// Runs the states over input_, one byte per step. p_ is the position, buffer_ collects the part
// being read, and url_ fills up as parts end. A state that is done with its byte leaves p_ to
// run(), and one that wants the next state to see it calls again(). base_ is not owned, may be
// null and must outlive run().
class Parser {
public:
    Parser(std::string_view input, const Url* base) : base_(base) {
        // Leading and trailing C0 controls and spaces go; so do TAB, LF and CR anywhere.
        while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
            input.remove_prefix(1);
        }
        while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
            input.remove_suffix(1);
        }
        for (const char c : input) {
            if (c != '\t' && c != '\n' && c != '\r') {
                input_ += c;
            }
        }
    }

    Result<Url> run() {
        // step() also runs at the end of the input, with kEnd, which is where states flush
        // buffer_. The end is tested after the step, so a state that calls again() on kEnd moves
        // p_ back and the next state still gets its turn.
        for (p_ = 0;; ++p_) {
            if (auto failure = step()) {
                return Failure{*failure};
            }
            if (p_ >= static_cast<std::ptrdiff_t>(input_.size())) {
                break;
            }
        }
        return url_;
    }

private:
    int c() const { return at(p_); }
    // The cast to unsigned char turns byte 0xFF into 255; as a negative char it would be taken for
    // kEnd.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())
                   ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                   : kEnd;
    }
    std::string_view remaining() const {
        const auto next = static_cast<std::size_t>(p_ + 1);
        return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
    }
    std::string_view from_here() const {
        const auto here = static_cast<std::size_t>(std::max<std::ptrdiff_t>(p_, 0));
        return here < input_.size() ? std::string_view(input_).substr(here) : std::string_view();
    }
    bool special() const { return is_special(url_.scheme); }
    // A backslash ends a part only under a special scheme, where it counts as a slash.
    bool ends_part(int ch) const {
        return ch == kEnd || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
    }
    // Cancels the increment in run(), so the next state sees the same byte.
    void again() { --p_; }

    // One code unit of input in the current state; a failure text ends the parse.
    std::optional<std::string> step() {
        const int ch = c();
        switch (state_) {
            case State::SchemeStart:
                if (is_alpha(ch)) {
                    buffer_ += lower(static_cast<char>(ch));
                    state_ = State::Scheme;
                } else {
                    state_ = State::NoScheme;
                    again();
                }
                return std::nullopt;
            case State::Scheme:
                if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
                    buffer_ += lower(static_cast<char>(ch));
                } else if (ch == ':') {
                    url_.scheme = std::exchange(buffer_, {});
                    if (url_.scheme == "file") {
                        state_ = State::File;
                    } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
                        state_ = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state_ = State::SpecialAuthoritySlashes;
                    } else if (remaining().starts_with('/')) {
                        state_ = State::PathOrAuthority;
                        ++p_;
                    } else {
                        url_.opaque_path = "";
                        state_ = State::OpaquePath;
                    }
                } else {
                    // The text had no scheme after all. The buffer is dropped and the input read
                    // again from its start, as run() raises -1 to 0.
                    buffer_.clear();
                    state_ = State::NoScheme;
                    p_ = -1;
                }
                return std::nullopt;
            case State::NoScheme:
                // An opaque path has no segments to resolve against, so a base with one accepts
                // nothing but a new fragment.
                if (base_ == nullptr || (base_->opaque_path && ch != '#')) {
                    return "relative URL without a base";
                }
                if (base_->opaque_path && ch == '#') {
                    url_.scheme = base_->scheme;
                    url_.opaque_path = base_->opaque_path;
                    url_.query = base_->query;
                    url_.fragment = "";
                    state_ = State::Fragment;
                } else {
                    state_ = base_->scheme != "file" ? State::Relative : State::File;
                    again();
                }
                return std::nullopt;
            case State::SpecialRelativeOrAuthority:
                if (ch == '/' && remaining().starts_with('/')) {
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    ++p_;
                } else {
                    state_ = State::Relative;
                    again();
                }
                return std::nullopt;
            case State::PathOrAuthority:
                if (ch == '/') {
                    state_ = State::Authority;
                } else {
                    state_ = State::Path;
                    again();
                }
                return std::nullopt;
            case State::Relative:
                // base_ is not null in this state: both ways into it, from NoScheme and from
                // SpecialRelativeOrAuthority, have tested it.
                url_.scheme = base_->scheme;
                if (ch == '/' || (special() && ch == '\\')) {
                    state_ = State::RelativeSlash;
                } else {
                    // Inherits everything but the fragment, then overrides from the first part
                    // that the input gives. An empty input therefore keeps the base's path and
                    // query.
                    url_.username = base_->username;
                    url_.password = base_->password;
                    url_.host = base_->host;
                    url_.port = base_->port;
                    url_.path = base_->path;
                    url_.query = base_->query;
                    if (ch == '?') {
                        url_.query = "";
                        state_ = State::Query;
                    } else if (ch == '#') {
                        url_.fragment = "";
                        state_ = State::Fragment;
                    } else if (ch != kEnd) {
                        url_.query.reset();
                        // The input takes the place of the base's last segment: "c" against the
                        // path "/a/b" leaves "a" and gives "/a/c".
                        shorten_path(url_);
                        state_ = State::Path;
                        again();
                    }
                }
                return std::nullopt;
            case State::RelativeSlash:
                if (special() && (ch == '/' || ch == '\\')) {
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                } else if (ch == '/') {
                    state_ = State::Authority;
                } else {
                    url_.username = base_->username;
                    url_.password = base_->password;
                    url_.host = base_->host;
                    url_.port = base_->port;
                    state_ = State::Path;
                    again();
                }
                return std::nullopt;
            case State::SpecialAuthoritySlashes:
                state_ = State::SpecialAuthorityIgnoreSlashes;
                if (ch == '/' && remaining().starts_with('/')) {
                    ++p_;
                } else {
                    again();
                }
                return std::nullopt;
            case State::SpecialAuthorityIgnoreSlashes:
                if (ch != '/' && ch != '\\') {
                    state_ = State::Authority;
                    again();
                }
                return std::nullopt;
            case State::Authority:
                return authority(ch);
            case State::Host:
                return host(ch);
            case State::Port:
                return port(ch);
            case State::File:
                url_.scheme = "file";
                url_.host = "";
                if (ch == '/' || ch == '\\') {
                    state_ = State::FileSlash;
                } else if (base_ != nullptr && base_->scheme == "file") {
                    url_.host = base_->host;
                    url_.path = base_->path;
                    url_.query = base_->query;
                    if (ch == '?') {
                        url_.query = "";
                        state_ = State::Query;
                    } else if (ch == '#') {
                        url_.fragment = "";
                        state_ = State::Fragment;
                    } else if (ch != kEnd) {
                        url_.query.reset();
                        // A drive letter in the input replaces the base's whole path.
                        // shorten_path() would not do, because it keeps a drive that stands alone.
                        if (!starts_with_windows_drive_letter(from_here())) {
                            shorten_path(url_);
                        } else {
                            url_.path.clear();
                        }
                        state_ = State::Path;
                        again();
                    }
                } else {
                    state_ = State::Path;
                    again();
                }
                return std::nullopt;
            case State::FileSlash:
                if (ch == '/' || ch == '\\') {
                    state_ = State::FileHost;
                } else {
                    if (base_ != nullptr && base_->scheme == "file") {
                        url_.host = base_->host;
                        if (!starts_with_windows_drive_letter(from_here()) &&
                            !base_->path.empty() && is_windows_drive_letter(base_->path[0], true)) {
                            url_.path.push_back(base_->path[0]);
                        }
                    }
                    state_ = State::Path;
                    again();
                }
                return std::nullopt;
            case State::FileHost:
                if (ch == kEnd || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                    again();
                    if (is_windows_drive_letter(buffer_)) {
                        // The drive letter stays in the buffer for the path.
                        state_ = State::Path;
                    } else if (buffer_.empty()) {
                        url_.host = "";
                        state_ = State::PathStart;
                    } else {
                        auto parsed = parse_host(buffer_, !special());
                        if (!parsed) {
                            return parsed.error();
                        }
                        // For a file URL "localhost" means the same as no name, so both spellings
                        // end up with the empty host.
                        url_.host = *parsed == "localhost" ? "" : *parsed;
                        buffer_.clear();
                        state_ = State::PathStart;
                    }
                } else {
                    buffer_ += static_cast<char>(ch);
                }
                return std::nullopt;
            case State::PathStart:
                if (special()) {
                    state_ = State::Path;
                    if (ch != '/' && ch != '\\') {
                        again();
                    }
                } else if (ch == '?') {
                    url_.query = "";
                    state_ = State::Query;
                } else if (ch == '#') {
                    url_.fragment = "";
                    state_ = State::Fragment;
                } else if (ch != kEnd) {
                    state_ = State::Path;
                    if (ch != '/') {
                        again();
                    }
                }
                return std::nullopt;
            case State::Path:
                path(ch);
                return std::nullopt;
            case State::OpaquePath:
                if (ch == '?') {
                    url_.query = "";
                    state_ = State::Query;
                } else if (ch == '#') {
                    url_.fragment = "";
                    state_ = State::Fragment;
                } else if (ch != kEnd) {
                    encode_into(*url_.opaque_path, static_cast<char>(ch), Set::C0);
                }
                return std::nullopt;
            case State::Query:
                // The query is encoded as a whole when it ends. Under a special scheme the set
                // also holds the apostrophe.
                if (ch == '#' || ch == kEnd) {
                    *url_.query += encoded(buffer_, special() ? Set::SpecialQuery : Set::Query);
                    buffer_.clear();
                    if (ch == '#') {
                        url_.fragment = "";
                        state_ = State::Fragment;
                    }
                } else {
                    buffer_ += static_cast<char>(ch);
                }
                return std::nullopt;
            case State::Fragment:
                if (ch != kEnd) {
                    encode_into(*url_.fragment, static_cast<char>(ch), Set::Fragment);
                }
                return std::nullopt;
        }
        return std::nullopt;
    }

    // Collects bytes until the authority ends, because only the last '@' separates user
    // information from the host. Text before an '@' moves into username and password; what remains
    // at the end is read a second time by host() and port().
    std::optional<std::string> authority(int ch) {
        if (ch == '@') {
            if (at_sign_seen_) {
                // A second '@' shows that the first one belonged to the user information. In
                // "a@b@h" the username grows from "a" to "a%40b", and the '%' added here is not
                // encoded again.
                buffer_ = "%40" + buffer_;
            }
            at_sign_seen_ = true;
            for (const char b : buffer_) {
                // Only the first ':' splits the name from the password; a later one is stored in
                // the password as "%3A".
                if (b == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                encode_into(password_token_seen_ ? url_.password : url_.username, b, Set::Userinfo);
            }
            buffer_.clear();
        } else if (ends_part(ch)) {
            if (at_sign_seen_ && buffer_.empty()) {
                return "user information without a host";
            }
            // Goes back to the byte before the host, and run() then steps onto it. buffer_ holds
            // the raw bytes since the last '@', so its size is the exact distance. In the
            // authority text "u@h:80/" the '/' is at 6 and buffer_ is "h:80": 6 - 5 = 1, and the
            // increment leads to the 'h' at 2.
            p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::Host;
        } else {
            buffer_ += static_cast<char>(ch);
        }
        return std::nullopt;
    }

    std::optional<std::string> host(int ch) {
        // Within brackets a ':' separates IPv6 pieces and does not start a port.
        if (ch == ':' && !inside_brackets_) {
            if (buffer_.empty()) {
                return "missing host";
            }
            auto parsed = parse_host(buffer_, !special());
            if (!parsed) {
                return parsed.error();
            }
            url_.host = std::move(*parsed);
            buffer_.clear();
            state_ = State::Port;
        } else if (ends_part(ch)) {
            again();
            if (special() && buffer_.empty()) {
                return "missing host";
            }
            auto parsed = parse_host(buffer_, !special());
            if (!parsed) {
                return parsed.error();
            }
            url_.host = std::move(*parsed);
            buffer_.clear();
            state_ = State::PathStart;
        } else {
            if (ch == '[') {
                inside_brackets_ = true;
            } else if (ch == ']') {
                inside_brackets_ = false;
            }
            buffer_ += static_cast<char>(ch);
        }
        return std::nullopt;
    }

    std::optional<std::string> port(int ch) {
        if (is_digit(ch)) {
            buffer_ += static_cast<char>(ch);
        } else if (ends_part(ch)) {
            if (!buffer_.empty()) {
                std::uint32_t number = 0;
                for (const char d : buffer_) {
                    number = number * 10 + static_cast<std::uint32_t>(d - '0');
                    // Tested after every digit, so number stays below 655,360 and cannot overflow
                    // however many digits follow.
                    if (number > 65535) {
                        return "invalid port number";
                    }
                }
                const auto value = static_cast<std::uint16_t>(number);
                url_.port = default_port(url_.scheme) == value
                                ? std::nullopt
                                : std::optional<std::uint16_t>(value);
                buffer_.clear();
            }
            state_ = State::PathStart;
            again();
        } else {
            return "invalid port number";
        }
        return std::nullopt;
    }

    // Gathers one segment in buffer_, encoded byte by byte, and settles it at a slash, '?', '#' or
    // the end. Dot segments are resolved at that moment, so they are not stored in url_.path.
    void path(int ch) {
        const bool slash = ch == '/' || (special() && ch == '\\');
        if (ch == kEnd || slash || ch == '?' || ch == '#') {
            if (is_double_dot(buffer_)) {
                shorten_path(url_);
                // A dot segment that ends the path still names a folder, so an empty segment is
                // added for the closing slash: "/a/b/.." gives "/a/". When a slash follows, as in
                // "/a/../b", the next segment supplies it.
                if (!slash) {
                    url_.path.emplace_back();
                }
            } else if (is_single_dot(buffer_) && !slash) {
                url_.path.emplace_back();
            } else if (!is_single_dot(buffer_)) {
                // Only the first segment of a file URL can be a drive letter, and "c|" is stored
                // as "c:" so that the later checks need to know one form.
                if (url_.scheme == "file" && url_.path.empty() &&
                    is_windows_drive_letter(buffer_)) {
                    buffer_[1] = ':';
                }
                url_.path.push_back(buffer_);
            }
            buffer_.clear();
            if (ch == '?') {
                url_.query = "";
                state_ = State::Query;
            } else if (ch == '#') {
                url_.fragment = "";
                state_ = State::Fragment;
            }
        } else {
            encode_into(buffer_, static_cast<char>(ch), Set::Path);
        }
    }

    const Url* base_;
    std::string input_;
    std::ptrdiff_t p_ = 0;
    State state_ = State::SchemeStart;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    // Stays set across a further '@', so the text after that sign still goes to the password.
    bool password_token_seen_ = false;
    Url url_;
};

}  // namespace

bool Url::special() const {
    return is_special(scheme);
}

std::string Url::pathname() const {
    if (opaque_path) {
        return *opaque_path;
    }
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ":" + password;
            }
            out += "@";
        }
        out += *host;
        if (port) {
            out += ":" + std::to_string(*port);
        }
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query) {
        out += "?" + *query;
    }
    if (fragment) {
        out += "#" + *fragment;
    }
    return out;
}

Result<Url> parse(std::string_view input, const Url* base) {
    return Parser(input, base).run();
}

// Copies a '%' unchanged unless two hex digits follow it. Decoded bytes are not looked at again,
// so "%2541" gives "%41" and not "A". The result can hold any byte, NUL included, which
// parse_host() has to check for.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace installer::url
