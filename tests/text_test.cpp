/*
 * Checks text escaping and decimal parsing against tables of inputs. Each escaping case runs
 * through the bounded writer, and a case whose room holds the full escaped text also runs through
 * the appending one, which must give the same bytes. The parser is held to exact values and to a
 * list of refusals.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "base/text.h"

namespace {

using hs::EscapeSet;

constexpr EscapeSet kFailureLine{.backslash = true};
// With short_quote_forms a quote or backslash takes two bytes, where the \x form takes four.
constexpr EscapeSet kLogField{.double_quote = true, .backslash = true, .short_quote_forms = true};

struct BoundedCase {
    const char* name;
    EscapeSet set;
    std::string_view text;
    // Must stay below 64, since the test reads buffer[room] as its guard byte.
    std::size_t room;
    std::string_view expected;
};

class EscapeInto : public testing::TestWithParam<BoundedCase> {};

// Writes into a buffer larger than the room given, so that a byte written past it shows.
TEST_P(EscapeInto, WritesWholeFormsWithinTheRoom) {
    const BoundedCase& c = GetParam();
    std::array<char, 64> buffer;
    buffer.fill('#');
    char* end = hs::escape_into(buffer.data(), buffer.data() + c.room, c.text, c.set);
    EXPECT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())),
              c.expected);
    EXPECT_EQ(buffer[c.room], '#');
    // Appending has no limit, so a case cut short by its room would not match here.
    if (c.room >= hs::escaped_size(c.text, c.set)) {
        std::string appended = "<";
        hs::append_escaped(appended, c.text, c.set);
        EXPECT_EQ(appended.front(), '<');
        EXPECT_EQ(std::string_view(appended).substr(1), c.expected);
    }
}

// In "ab\x01z" with room 5, "ab" leaves 3 bytes and \x01 needs 4, so output stops there; the z is
// not written, though it would fit.
INSTANTIATE_TEST_SUITE_P(
    Text, EscapeInto,
    testing::Values(
        BoundedCase{"BackslashInLongForm", kFailureLine, "a\\b\"c", 32, "a\\x5cb\"c"},
        BoundedCase{"QuoteAndBackslashInShortForm", kLogField, "\"\\", 32, "\\\"\\\\"},
        BoundedCase{"SpaceOnlyWhenAsked", {.space = true}, "a b", 32, "a\\x20b"},
        BoundedCase{"ExactRoom", kFailureLine, "ab\x01", 6, "ab\\x01"},
        BoundedCase{"EscapeThatDoesNotFitEndsTheText", kFailureLine, "ab\x01z", 5, "ab"},
        BoundedCase{"ShortFormThatDoesNotFit", kLogField, "a\"b", 2, "a"},
        BoundedCase{"NoRoom", kFailureLine, "abc", 0, ""}),
    [](const testing::TestParamInfo<BoundedCase>& info) { return info.param.name; });

// Decimal digits alone, within 64 bits: no sign, no space, no empty text.
TEST(Text, DecimalValueTakesDigitsAloneWithin64Bits) {
    EXPECT_EQ(hs::decimal_value("0"), 0u);
    EXPECT_EQ(hs::decimal_value("007"), 7u);
    EXPECT_EQ(hs::decimal_value("18446744073709551615"), UINT64_MAX);
    // The last entry is UINT64_MAX + 1, the smallest value that overflows.
    for (const char* refused : {"", "+5", "-1", " 5", "5 ", "5a", "0x10", "18446744073709551616"}) {
        EXPECT_FALSE(hs::decimal_value(refused).has_value()) << '"' << refused << '"';
    }
}

}  // namespace
