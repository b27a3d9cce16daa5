// The URL parser against the reference WHATWG parser, Node's URL class: a table of program
// names and redirect locations, and every seed of the url fuzz target, each parsed alone, below
// a base and as a location.
#include "worker/url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "state/text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

const std::string kBase = "https://example.org/dist/";
const std::string kLocationBase = "https://localhost:8443/dist/tool?x=1";

struct Case {
    std::string input;
    std::optional<std::string> base;
};

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// What the reference makes of each case: the href, or none when it refuses the input.
std::vector<std::optional<std::string>> reference(const std::vector<Case>& cases) {
    TempDir scratch;
    const fs::path file = scratch.path() / "cases";
    std::string text;
    for (const auto& c : cases) {
        text += hex(c.input) + "\t" + (c.base ? hex(*c.base) : "") + "\n";
    }
    testing::write_all(file, text);
    auto output =
        testing::run_tool({INSTALLER_NODE, TEST_SOURCE_DIR "/tools/whatwg_url.js", file.string()},
                          {"PATH=/usr/bin:/bin"}, std::chrono::seconds(60));
    EXPECT_TRUE(output) << output.error();
    std::vector<std::optional<std::string>> results;
    std::istringstream lines(output ? *output : "");
    for (std::string line; std::getline(lines, line);) {
        results.push_back(line == "!" ? std::nullopt : std::optional<std::string>(unhex(line)));
    }
    return results;
}

std::optional<std::string> ours(const Case& c) {
    std::optional<url::Url> base;
    if (c.base) {
        auto parsed = url::parse(*c.base);
        if (!parsed) {
            return std::nullopt;
        }
        base = *parsed;
    }
    const auto parsed = url::parse(c.input, base ? &*base : nullptr);
    return parsed ? std::optional<std::string>(parsed->href()) : std::nullopt;
}

// Hosts where the two IDNA implementations part: libidn2 checks IDNA2008, which refuses
// symbols such as U+2603 and labels that start or end with '-', where UTS #46 as the URL
// Standard uses it lets them through. Such a host fails here and is never asked for.
bool idna_strictness(const Case& c, const std::optional<std::string>& mine,
                     const std::optional<std::string>& theirs) {
    if (mine || !theirs) {
        return false;
    }
    const bool non_ascii = std::any_of(c.input.begin(), c.input.end(), [](char ch) {
        return static_cast<unsigned char>(ch) >= 0x80;
    });
    return non_ascii && theirs->find("xn--") != std::string::npos;
}

std::vector<Case> table() {
    const std::vector<std::string> names = {"tool",
                                            "a b",
                                            "\xC3\xBC",
                                            "a?\xC3\xBC",
                                            "a#b c",
                                            "...",
                                            "100%",
                                            "a%2fb%C3%bc",
                                            "a\x01"
                                            "b",
                                            "a\x7F",
                                            "a\tb\nc\rd",
                                            "a\"<>`{}|^b",
                                            "a^b",
                                            "^",
                                            "a?'b c\"`",
                                            "%2e%2e",
                                            ".%2e",
                                            "%2E.",
                                            "%2e%2e%2fsecret",
                                            "..\\x",
                                            "%2e%2e%5cx",
                                            "..?",
                                            "..#x",
                                            ".?",
                                            "?x",
                                            "#x",
                                            ".\t.",
                                            "a/../b",
                                            "x\xEF\xBF\xBD",
                                            "\xEF\xBB\xBF"
                                            "bom",
                                            "a\\b",
                                            "%zz",
                                            "a%",
                                            "[x]",
                                            "@x",
                                            ":x",
                                            "a?b#c#d",
                                            "a?\x01\x7F",
                                            "\xF0\x9F\x98\x80",
                                            "%00",
                                            std::string("a\0b", 3)};
    const std::vector<std::string> locations = {"https://user:pass@localhost:8443/x",
                                                "https://user@h/x",
                                                "https://:@h/",
                                                "https://@h/",
                                                "https://a@b@c/",
                                                "https://a:b:c@h/",
                                                "javascript:alert(1)",
                                                "JavaScript:x",
                                                "https://xn--/x",
                                                "https://xn--a.example/x",
                                                "https://xn--nxasmq6b.example/",
                                                "https://XN--ZCA.example/",
                                                "https://127.0.0.1./x",
                                                "https://127.0.0.1../x",
                                                "https://0x7f.1/",
                                                "https://0177.0.0.1/",
                                                "https://127.1/",
                                                "https://4294967295/",
                                                "https://4294967296/",
                                                "https://1.2.3.4.5/",
                                                "https://1.2.3.09/",
                                                "https://0x/",
                                                "https://127.0.0.256/",
                                                "https://999999999999999999999/",
                                                "https://a.1/",
                                                "https://1.a/",
                                                "https:\\\\h\\x",
                                                "https:h/x",
                                                "https:/h/x",
                                                "https:///h/x",
                                                "//other/x",
                                                "/abs",
                                                "../x",
                                                "../../../../x",
                                                "./",
                                                "?q",
                                                "#f",
                                                "",
                                                " https://h/ ",
                                                "https://h/a\tb",
                                                "ftp://x/y",
                                                "file:///etc/passwd",
                                                "file:c:/x",
                                                "file://localhost/x",
                                                "file:x",
                                                "data:text/plain,x",
                                                "mailto:a@b",
                                                "sc://h/a/../b",
                                                "sc:\\a",
                                                "sc:/a/./b",
                                                "sc://[::1]/",
                                                "sc:// h/",
                                                "sc://%zz/",
                                                "https://h:65535/",
                                                "https://h:65536/",
                                                "https://h:443/",
                                                "http://h:80/",
                                                "https://h:0/",
                                                "https://h:08/",
                                                "https://h:/x",
                                                "https://h:x/",
                                                "https://[::1]:8080/",
                                                "https://[1:2:3:4:5:6:7:8]/",
                                                "https://[::ffff:1.2.3.4]/",
                                                "https://[1::]/",
                                                "https://[1:0:0:2::3:0]/",
                                                "https://[0:0:0:0:0:0:0:0]/",
                                                "https://[::1.2.3]/",
                                                "https://[1:2:3:4:5:6:7:8:9]/",
                                                "https://[g::]/",
                                                "https://[::1/",
                                                "https://h/%zz",
                                                "https://h/a b?c d#e f",
                                                "https://h/a/../../b",
                                                "https://h/./a/%2E/b",
                                                "https://h/a/%2e%2E/b",
                                                "https://\xC3\xA4.example/",
                                                "https://\xC3\x84.EXAMPLE/",
                                                "https://\xE2\x98\x83.net/",
                                                "https://-\xC3\xA4.x/",
                                                "https://a\xE2\x80\x8C"
                                                "b.\xC3\xA4/",
                                                "https://\xC3\xA4\xE3\x80\x82x/",
                                                "https://fa\xC3\x9F.de/",
                                                "https://h\xEF\xBC\x8Ex/",
                                                "https://a%2eb/",
                                                "https://a%20b/",
                                                "https://%7F%81.example/x",
                                                "https://a%00b/",
                                                "https://h_x.example/",
                                                "https://h!$&'()*+,;=.example/",
                                                "https://a..b/",
                                                "https://.a/",
                                                "https://h/?'x'",
                                                "sc://h/?'x'",
                                                "https://h/\xC3\xA4?\xC3\xA4#\xC3\xA4",
                                                "https://h/a?b#c#d",
                                                "https://h/a^b?^#^",
                                                "sc://h/a^b",
                                                "sc:/a^b",
                                                "sc:a^b",
                                                "https://h#",
                                                "https://h?",
                                                "HTTPS://H/",
                                                "https://h/a%2fb",
                                                "sc://h/..",
                                                "sc://h/a/..?x",
                                                "https://h/..?x",
                                                "javascript:a b",
                                                "sc:a b#c d"};
    std::vector<Case> cases;
    for (const auto& name : names) {
        cases.push_back({kBase + name, std::nullopt});
    }
    for (const auto& location : locations) {
        cases.push_back({location, kLocationBase});
        cases.push_back({location, std::nullopt});
    }
    return cases;
}

std::vector<Case> corpus() {
    std::vector<Case> cases;
    for (const auto& entry : fs::directory_iterator(TEST_SOURCE_DIR "/../fuzz/corpus/url")) {
        const std::string text = lossy_utf8(testing::read_all(entry.path()));
        cases.push_back({text, std::nullopt});
        cases.push_back({kBase + text, std::nullopt});
        cases.push_back({text, kLocationBase});
    }
    return cases;
}

// Node's parser (ada 2.9) drops the path of a URL of another scheme whose last path segment is
// "..": "sc://h/.." is "sc://h" there and "sc://h/" by the standard's path state, which appends
// an empty segment after a double-dot segment that ends the path. Such URLs never go out: only
// http and https are sent.
bool dropped_path_of_other_scheme(const std::optional<std::string>& mine,
                                  const std::optional<std::string>& theirs) {
    if (!mine || !theirs) {
        return false;
    }
    const auto parsed = url::parse(*mine);
    if (!parsed || parsed->special() || !parsed->host || parsed->pathname() != "/") {
        return false;
    }
    std::string without = *mine;
    without.erase(without.find("://") + 3 + without.substr(without.find("://") + 3).find('/'), 1);
    return without == *theirs;
}

// The URL Standard put U+005E (^) into the path percent-encode set in 2025 (whatwg/url#846);
// Node's parser before that change (ada 2.9 in Node 20) leaves it as it is. Whether the
// reference at hand knows the change is asked of the reference itself.
bool reference_keeps_caret_in_paths() {
    const auto probe = reference({{"https://h/a^b", std::nullopt}});
    return probe.size() == 1 && probe[0] == "https://h/a^b";
}

// The reference's URL with every '^' of its path written as "%5E", as the standard has it now.
// An opaque path ("sc:a^b") is not a path of segments and keeps its '^'; user information
// encodes '^' already, and a host cannot hold one.
std::string caret_encoded_in_path(const std::string& href) {
    const std::size_t colon = href.find(':');
    if (colon == std::string::npos) {
        return href;
    }
    std::size_t start = colon + 1;
    if (href.compare(start, 2, "//") == 0) {
        start = href.find_first_of("/?#", start + 2);
    }
    if (start == std::string::npos || href[start] != '/') {
        return href;
    }
    const std::size_t end = std::min(href.find_first_of("?#", start), href.size());
    std::string out = href.substr(0, start);
    for (std::size_t i = start; i < end; ++i) {
        out += href[i] == '^' ? std::string("%5E") : std::string(1, href[i]);
    }
    return out + href.substr(end);
}

void compare(const std::vector<Case>& cases, const char* what) {
    const auto theirs = reference(cases);
    ASSERT_EQ(theirs.size(), cases.size());
    const bool older_reference = reference_keeps_caret_in_paths();
    std::size_t idna = 0;
    std::size_t dropped = 0;
    std::size_t carets = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto mine = ours(cases[i]);
        if (idna_strictness(cases[i], mine, theirs[i])) {
            ++idna;
            continue;
        }
        if (dropped_path_of_other_scheme(mine, theirs[i])) {
            ++dropped;
            continue;
        }
        if (older_reference && theirs[i] && mine != theirs[i] &&
            mine == caret_encoded_in_path(*theirs[i])) {
            ++carets;
            continue;
        }
        EXPECT_EQ(mine, theirs[i]) << "input " << printable_text(cases[i].input) << " base "
                                   << (cases[i].base ? *cases[i].base : "none");
    }
    std::cout << what << ": " << cases.size() << " cases compared, " << idna
              << " hosts refused by the stricter IDNA checks, " << dropped
              << " paths of other schemes that the reference drops, " << carets
              << " paths with '^' that a reference older than the standard leaves unencoded"
              << std::endl;
}

TEST(UrlDifferential, TableOfNamesAndLocationsAgreesWithTheReference) {
    compare(table(), "table");
}

TEST(UrlDifferential, FuzzCorpusAgreesWithTheReference) {
    compare(corpus(), "corpus");
}

}  // namespace
}  // namespace installer
