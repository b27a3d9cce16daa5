#include "worker/program_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/text.hpp"

namespace installer {
namespace {

struct ListCase {
    const char* label;
    std::string body;
    std::vector<std::string> names;
};

void PrintTo(const ListCase& c, std::ostream* out) {
    *out << c.label;
}

class ProgramList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ProgramList, YieldsTheNamesInListOrder) {
    // The body goes through the same lossy decoding as a fetched list.
    EXPECT_EQ(parse_program_list(lossy_utf8(GetParam().body)), GetParam().names);
}

using Names = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramList,
    ::testing::Values(
        ListCase{"MixedLineEnds", "alpha\r\n\r\n  beta  \ngamma", Names{"alpha", "beta", "gamma"}},
        ListCase{"Empty", "", Names{}}, ListCase{"OnlyWhiteSpace", "\n \t\n\n\t  \n", Names{}},
        ListCase{"NotPlainFileNames", "x/y\n/abs\n.\n..\n...\n.x\nx.\n", Names{"...", ".x", "x."}},
        ListCase{"InnerSpaceKept", "a b\n", Names{"a b"}},
        ListCase{"NoBreakSpaceTrimmedZeroWidthSpaceKept",
                 "\xC2\xA0name\xC2\xA0\n\xE2\x80\x8Bzw\xE2\x80\x8B\n",
                 Names{"name", "\xE2\x80\x8Bzw\xE2\x80\x8B"}},
        ListCase{"EveryWhiteSpaceTrimmed",
                 "\t\v\f \xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
                 "x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80\r",
                 Names{"x"}},
        ListCase{"InvalidByteBecomesReplacement",
                 "a\xFF"
                 "b\n",
                 Names{"a\xEF\xBF\xBD"
                       "b"}},
        ListCase{"OneReplacementPerIllFormedSubpart",
                 "\xE2\x80"
                 "x\xF0\x9F\n",
                 Names{"\xEF\xBF\xBDx\xEF\xBF\xBD"}},
        ListCase{"ByteOrderMarkKept",
                 "\xEF\xBB\xBF"
                 "first\nsecond\n",
                 Names{"\xEF\xBB\xBF"
                       "first",
                       "second"}},
        ListCase{"DuplicatesKept", "tool\ntool\n", Names{"tool", "tool"}},
        ListCase{"LoneCarriageReturnIsWhiteSpace", "a\rb\r\n", Names{"a\rb"}},
        ListCase{"InnerTabKept", "one\ttwo\n", Names{"one\ttwo"}},
        // "state" would collide with the state file; a NUL is part of a name like any other.
        ListCase{"StateSkippedNulKept", std::string("a\0b\nstate\nState\n", 16),
                 Names{std::string("a\0b", 3), "State"}},
        // The installer's own files in the folder are not the list's to overwrite.
        ListCase{"ReservedPrefixSkipped",
                 ".programm-installer-partial-abc123def456\n.programm-installer-x\n"
                 ".programm-installer\nprogramm-installer-x\n",
                 Names{".programm-installer", "programm-installer-x"}}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(TrimWhiteSpace, StripsOnlyTheEnds) {
    EXPECT_EQ(trim_white_space("  a \xE3\x80\x80 b\xE2\x80\x89 "), "a \xE3\x80\x80 b");
    EXPECT_EQ(trim_white_space(" \t "), "");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");
}

}  // namespace
}  // namespace installer
