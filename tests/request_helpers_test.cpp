/*
 * Runs tables of named rows against the request helpers: percent decoding, lookup of a query
 * parameter and lookup of headers without regard to letter case. The parameterized tests hand a
 * row's input to the helper as views into ExactBuffer objects, which must stay alive while a
 * request or a result refers to them. The requests are built by hand, with just the query or just
 * the headers set, so no HTTP parsing takes part. A header row goes through HeaderRequest, which
 * owns the bytes, and is checked with three helpers at once. Two plain tests add what rows express
 * badly: all pairs of bytes after a percent sign, and whether a header value points into the
 * request itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hs/http/request_helpers.h>
#include "exact_buffer.h"

namespace {

using namespace std::string_literals;
using hs::Decoded;
using hs::HttpRequest;
using Status = Decoded::Status;

// Statuses compared by name, so that a failure reads.
const char* status_name(Status status) {
    // Whatever is neither OK nor MISSING reads as BAD_ESCAPE, so a status added to the enum needs
    // its own branch here, or its failures would carry the wrong name and could even pass as a bad
    // escape.
    return status == Status::OK ? "OK" : status == Status::MISSING ? "MISSING" : "BAD_ESCAPE";
}

struct DecodeCase {
    // Also becomes the test's name through the lambda at the instantiation, so it has to be unique
    // within its table and made of characters that GoogleTest accepts in a name.
    const char* name;
    std::string text;
    Status status;
    // A std::string, because decoded bytes may include NUL: the row "Nul" expects three bytes, and
    // its literal needs the s suffix, without which the value would end after "a".
    std::string value;  // empty unless OK
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type. Without it, a failure would show the row as a dump of raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class PercentDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecode, GivesBytesOrBadEscape) {
    ExactBuffer text(GetParam().text);
    const Decoded decoded = hs::percent_decode(text.view());
    // EXPECT_STREQ compares the characters of the two names; EXPECT_EQ on const char* would
    // compare addresses.
    EXPECT_STREQ(status_name(decoded.status), status_name(GetParam().status));
    EXPECT_EQ(decoded.value, GetParam().value);
    // The conversion to bool must be true for OK alone. An OK result with an empty value, as in
    // the row "Empty", still counts as true.
    EXPECT_EQ(static_cast<bool>(decoded), GetParam().status == Status::OK);
}

// The rows fix three rules: hex digits count in either case, decoding happens once ("%2541" gives
// "%41", not "A"), and '+' is left as it is. One bad escape spoils the whole text: "%41%4" gives
// no value, although its first escape is good.
INSTANTIATE_TEST_SUITE_P(
    RequestHelpers, PercentDecode,
    testing::Values(
        DecodeCase{"Empty", "", Status::OK, ""},
        DecodeCase{"NoEscapes", "users", Status::OK, "users"},
        DecodeCase{"UpperHex", "%4A%4F", Status::OK, "JO"},
        DecodeCase{"LowerHex", "%4a%4f", Status::OK, "JO"},
        DecodeCase{"MixedCaseHex", "%aF%Fa", Status::OK, "\xAF\xFA"},
        DecodeCase{"EscapesBetweenText", "a%20b%2Fc", Status::OK, "a b/c"},
        DecodeCase{"Nul", "a%00b", Status::OK, "a\0b"s},
        DecodeCase{"HighBytesNotUtf8", "%FF%C0%80", Status::OK, "\xFF\xC0\x80"},
        DecodeCase{"EncodedSlashAndDots", "%2E%2E%2Fetc", Status::OK, "../etc"},
        DecodeCase{"PlusStaysPlus", "a+b", Status::OK, "a+b"},
        DecodeCase{"EncodedPlus", "a%2Bb", Status::OK, "a+b"},
        DecodeCase{"DecodedOnce", "%2541", Status::OK, "%41"},
        DecodeCase{"LonePercent", "%", Status::BAD_ESCAPE, ""},
        DecodeCase{"PercentAtEnd", "abc%", Status::BAD_ESCAPE, ""},
        DecodeCase{"OneDigitAtEnd", "abc%2", Status::BAD_ESCAPE, ""},
        DecodeCase{"NonHexFirst", "%G1", Status::BAD_ESCAPE, ""},
        DecodeCase{"NonHexSecond", "%1g", Status::BAD_ESCAPE, ""},
        DecodeCase{"OneDigitThenText", "%2x", Status::BAD_ESCAPE, ""},
        DecodeCase{"SignBeforeDigit", "%+1", Status::BAD_ESCAPE, ""},
        DecodeCase{"MinusBeforeDigit", "%-1", Status::BAD_ESCAPE, ""},
        DecodeCase{"SpaceBeforeDigit", "% 1", Status::BAD_ESCAPE, ""},
        DecodeCase{"HexPrefix", "%0x41", Status::BAD_ESCAPE, ""},
        DecodeCase{"PercentPercent", "%%41", Status::BAD_ESCAPE, ""},
        DecodeCase{"BadAfterGood", "%41%4", Status::BAD_ESCAPE, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each two bytes after a '%' make an escape exactly when both are hex digits, and the escape is
// the byte they spell; anything else, ':' and 'G' just past the digit ranges among them, is a
// bad escape.
TEST(PercentDecode, EveryTwoBytesAfterPercent) {
    constexpr std::string_view kHex = "0123456789abcdefABCDEF";
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            // The braces build a string of exactly these two bytes, including when one is NUL;
            // with parentheses the first would be taken as a repeat count.
            const std::string digits{static_cast<char>(first), static_cast<char>(second)};
            ExactBuffer text("%" + digits);
            const Decoded decoded = hs::percent_decode(text.view());
            // Decided by the digit list and not by std::stoi, which would also accept a leading
            // sign or space, as in "+1" or " 1". Of the 65,536 pairs, 22 * 22 = 484 are valid.
            const bool hex = kHex.find(digits[0]) != std::string_view::npos &&
                             kHex.find(digits[1]) != std::string_view::npos;
            if (hex) {
                ASSERT_STREQ(status_name(decoded.status), "OK") << first << " " << second;
                // Both characters are known to be hex digits here, so std::stoi cannot throw. For
                // '4' and '1' it gives 65, and the expected value is the single byte "A"; for "00"
                // it is one NUL byte, not an empty string.
                ASSERT_EQ(decoded.value, std::string(1, static_cast<char>(
                                                            std::stoi(digits, nullptr, 16))));
            } else {
                ASSERT_STREQ(status_name(decoded.status), "BAD_ESCAPE") << first << " " << second;
                ASSERT_TRUE(decoded.value.empty());
            }
        }
    }
}

struct QueryCase {
    const char* name;
    std::string query;
    // The plain name to look for. It is compared with the decoded names of the query and is not
    // decoded itself: asking for "%61" misses "%61=1" but finds "%2561=1".
    std::string asked;
    Status status;
    std::string value;  // empty unless OK
};

void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class QueryParam : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryParam, FindsFirstPairOfThatName) {
    // Both buffers are declared before the request and live to the end of the test, so the view
    // set in request.query stays valid through the lookup.
    ExactBuffer query(GetParam().query);
    ExactBuffer asked(GetParam().asked);
    HttpRequest request;
    request.query = query.view();
    const Decoded decoded = hs::query_param(request, asked.view());
    EXPECT_STREQ(status_name(decoded.status), status_name(GetParam().status));
    EXPECT_EQ(decoded.value, GetParam().value);
}

// The rows require splitting before decoding: in "a=x%26b%3D2" the encoded '&' and '=' stay inside
// the value, giving "x&b=2" for "a" and nothing for "b". A pair splits at its first '=', so
// "a=b=c" gives "b=c". Bad escapes count differently by place: a pair with a bad name is passed
// over and the search goes on, while a bad value in the first matching pair is the answer, even if
// a later pair of that name is good.
INSTANTIATE_TEST_SUITE_P(
    RequestHelpers, QueryParam,
    testing::Values(
        QueryCase{"OnlyPair", "a=1", "a", Status::OK, "1"},
        QueryCase{"LaterPair", "a=1&b=2&c=3", "b", Status::OK, "2"},
        QueryCase{"LastPair", "a=1&b=2", "b", Status::OK, "2"},
        QueryCase{"Absent", "a=1&b=2", "c", Status::MISSING, ""},
        QueryCase{"EmptyQuery", "", "a", Status::MISSING, ""},
        QueryCase{"EmptyQueryEmptyName", "", "", Status::MISSING, ""},
        QueryCase{"NamesCaseSensitive", "A=1", "a", Status::MISSING, ""},
        QueryCase{"AskedIsPrefixOfName", "ab=1", "a", Status::MISSING, ""},
        QueryCase{"NameIsPrefixOfAsked", "a=1", "ab", Status::MISSING, ""},
        QueryCase{"RepeatedFirstWins", "a=1&a=2", "a", Status::OK, "1"},
        QueryCase{"RepeatedFirstWinsWhenEmpty", "a&a=2", "a", Status::OK, ""},
        QueryCase{"NoEquals", "a&b=2", "a", Status::OK, ""},
        QueryCase{"NothingAfterEquals", "a=&b=2", "a", Status::OK, ""},
        QueryCase{"EqualsInsideValue", "a=b=c", "a", Status::OK, "b=c"},
        QueryCase{"EmptyPairsSkipped", "&&a=1&&b=2&", "b", Status::OK, "2"},
        QueryCase{"EmptyPairHoldsNoName", "a=1&&b=2", "", Status::MISSING, ""},
        QueryCase{"EmptyName", "a=1&=x", "", Status::OK, "x"},
        QueryCase{"PlusIsSpaceInValue", "q=a+b++c", "q", Status::OK, "a b  c"},
        QueryCase{"EncodedPlusIsPlus", "q=a%2Bb", "q", Status::OK, "a+b"},
        QueryCase{"EncodedSpace", "q=a%20b", "q", Status::OK, "a b"},
        QueryCase{"PlusIsSpaceInName", "first+name=x", "first name", Status::OK, "x"},
        QueryCase{"PlusInNameIsNotPlus", "a+b=x", "a+b", Status::MISSING, ""},
        QueryCase{"EncodedPlusInName", "a%2Bb=x", "a+b", Status::OK, "x"},
        QueryCase{"EncodedName", "%61%62=1", "ab", Status::OK, "1"},
        QueryCase{"AskedNameNotDecoded", "%61=1", "%61", Status::MISSING, ""},
        QueryCase{"EncodedPercentInName", "%2561=1", "%61", Status::OK, "1"},
        QueryCase{"EncodedSeparatorsInName", "a%26b%3Dc=1", "a&b=c", Status::OK, "1"},
        QueryCase{"EncodedAmpersandInValue", "a=x%26b%3D2", "a", Status::OK, "x&b=2"},
        QueryCase{"EncodedAmpersandMakesNoPair", "a=x%26b%3D2", "b", Status::MISSING, ""},
        QueryCase{"SemicolonSeparatesNothing", "a=1;b=2", "a", Status::OK, "1;b=2"},
        QueryCase{"QuestionMarkIsOrdinary", "a=?b", "a", Status::OK, "?b"},
        QueryCase{"NulInValue", "a=x%00y", "a", Status::OK, "x\0y"s},
        QueryCase{"BadEscapeInValue", "a=%G1", "a", Status::BAD_ESCAPE, ""},
        QueryCase{"TruncatedEscapeInValue", "b=2&a=1%2", "a", Status::BAD_ESCAPE, ""},
        QueryCase{"BadValueNotReplacedByLater", "a=%&a=2", "a", Status::BAD_ESCAPE, ""},
        QueryCase{"BadValueOfOtherPair", "a=%zz&b=2", "b", Status::OK, "2"},
        QueryCase{"BadNameSkipped", "a%G=1&a=2", "a", Status::OK, "2"},
        QueryCase{"BadNameMatchesNothing", "%=1", "%", Status::MISSING, ""},
        QueryCase{"TruncatedNameMatchesNothing", "a%4=1", "a%4", Status::MISSING, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeaderCase {
    // Members are initialized in the order they are declared, so `value` has to stay declared
    // before `list`. The default for `list` reads this->value because the parameter of that name
    // has already been moved from. The flag is separate so that a row can also expect an explicit
    // nullopt for the list, which would otherwise look like an argument left out.
    HeaderCase(const char* name, std::vector<std::pair<std::string, std::string>> headers,
               std::string asked, std::optional<std::string> value,
               std::optional<std::string> list = std::nullopt, bool list_given = false)
        : name(name), headers(std::move(headers)), asked(std::move(asked)),
          value(std::move(value)), list(list_given ? std::move(list) : this->value),
          list_given(list_given) {}

    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string asked;
    std::optional<std::string> value;
    std::optional<std::string> list;  // header_list; the same as `value` unless given
    bool list_given = false;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

// The headers of one request, each name and value in a buffer of its own.
struct HeaderRequest {
    explicit HeaderRequest(const std::vector<std::pair<std::string, std::string>>& headers) {
        for (const auto& [name, value] : headers) {
            // The view is taken while the vectors are still growing, so this relies on ExactBuffer
            // keeping its bytes at the same address when the object moves. One name and one value
            // are added per header, so index i in both vectors belongs to header i of the request.
            names.emplace_back(name);
            values.emplace_back(value);
            request.headers.push_back({names.back().view(), values.back().view()});
        }
    }

    std::vector<ExactBuffer> names;
    std::vector<ExactBuffer> values;
    HttpRequest request;
};

// Copies the view into a string so that it compares directly with the row's value. A missing
// header stays nullopt, distinct from a header that is present but empty, which gives "".
std::optional<std::string> lookup(const HeaderRequest& headers, std::string_view asked) {
    const std::optional<std::string_view> value = hs::header_value(headers.request, asked);
    if (!value) {
        return std::nullopt;
    }
    return std::string(*value);
}

class HeaderValue : public testing::TestWithParam<HeaderCase> {};

// header_value takes the first line of the name in the order received, header_values every one
// of them in that order, and header_list joins them.
TEST_P(HeaderValue, MatchesNameWithoutLetterCase) {
    const HeaderCase& row = GetParam();
    ExactBuffer asked(row.asked);
    const HeaderRequest headers(row.headers);
    EXPECT_EQ(lookup(headers, asked.view()), row.value);
    // The expected lines are worked out from the row itself, not listed in it. For "HOST" in the
    // row "FirstOfThreeSpellings" this collects c, b and d and passes over X.
    std::vector<std::string> expected_values;
    for (const auto& [name, value] : row.headers) {
        // The sizes must be compared first: std::equal gets no end for the asked name and would
        // read past it for a longer header name, such as "Hosts" against "host".
        if (name.size() == row.asked.size() &&
            std::equal(name.begin(), name.end(), row.asked.begin(), [](char a, char b) {
                // std::tolower is undefined for negative values other than EOF, and a plain char
                // such as '\xC4' can be negative, hence the casts.
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            expected_values.push_back(value);
        }
    }
    std::vector<std::string> values;
    for (std::string_view value : hs::header_values(headers.request, asked.view())) {
        values.emplace_back(value);
    }
    EXPECT_EQ(values, expected_values);
    EXPECT_EQ(hs::header_list(headers.request, asked.view()), row.list);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Rows that give a list show how it is joined: with ", " in general, with "; " for Cookie, and not
// at all for Set-Cookie, whose Expires date holds a comma itself, so only its first line comes
// back. An empty value keeps its separator, giving ", 1". In the last three rows the two names
// differ by 0x20, as upper and lower case letters do, so folding by that bit alone would match
// them wrongly.
INSTANTIATE_TEST_SUITE_P(
    RequestHelpers, HeaderValue,
    testing::Values(
        HeaderCase{"ExactSpelling", Headers{{"Host", "a"}}, "Host", "a"},
        HeaderCase{"AskedLower", Headers{{"Host", "a"}}, "host", "a"},
        HeaderCase{"AskedUpper", Headers{{"Host", "a"}}, "HOST", "a"},
        HeaderCase{"SentMixed", Headers{{"cOnTeNt-TyPe", "x"}}, "Content-Type", "x"},
        HeaderCase{"Absent", Headers{{"Host", "a"}}, "Accept", std::nullopt},
        HeaderCase{"NoHeaders", Headers{}, "Host", std::nullopt},
        HeaderCase{"LongerName", Headers{{"Hosts", "a"}}, "host", std::nullopt},
        HeaderCase{"ShorterName", Headers{{"Hos", "a"}}, "host", std::nullopt},
        HeaderCase{"EmptyValueIsPresent", Headers{{"X", ""}}, "x", ""},
        HeaderCase{"EmptyName", Headers{{"", "v"}, {"A", "1"}}, "", "v"},
        HeaderCase{"FirstInOrderWins", Headers{{"Host", "a"}, {"host", "b"}}, "host", "a",
                   "a, b", true},
        HeaderCase{"FirstOfThreeSpellings",
                   Headers{{"host", "c"}, {"X", "x"}, {"hOST", "b"}, {"HoSt", "d"}}, "HOST", "c",
                   "c, b, d", true},
        HeaderCase{"CookiesJoinWithSemicolons", Headers{{"Cookie", "a=1"}, {"cookie", "b=2"}},
                   "Cookie", "a=1", "a=1; b=2", true},
        HeaderCase{"SetCookieNeverJoined",
                   Headers{{"Set-Cookie", "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT"},
                           {"Set-Cookie", "b=2"}},
                   "set-cookie", "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
                   "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", true},
        HeaderCase{"EmptyValuesKeepTheirPlace", Headers{{"X", ""}, {"Y", "y"}, {"x", "1"}}, "x", "",
                   ", 1", true},
        HeaderCase{"BracketIsNotLetter", Headers{{"A[", "1"}}, "a{", std::nullopt},
        HeaderCase{"AtIsNotLetter", Headers{{"@", "1"}}, "`", std::nullopt},
        HeaderCase{"NonAsciiNotFolded", Headers{{"\xC4", "1"}}, "\xE4", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The value is the request's own bytes, not a copy that could dangle or be shared.
TEST(HeaderValue, ViewsTheRequestsBytes) {
    const HeaderRequest headers(Headers{{"host", "example"}, {"Accept", "*/*"}});
    const std::optional<std::string_view> host = hs::header_value(headers.request, "Host");
    const std::optional<std::string_view> accept = hs::header_value(headers.request, "accept");
    // Stops the test here if either header is missing, since the lines below dereference both.
    ASSERT_TRUE(host && accept);
    // EXPECT_EQ on two char pointers compares addresses, so an equal copy elsewhere would fail.
    // The names are asked for in another letter case than they were stored in, so the match goes
    // through case folding as well.
    EXPECT_EQ(host->data(), headers.values[0].view().data());
    EXPECT_EQ(host->size(), 7u);
    EXPECT_EQ(accept->data(), headers.values[1].view().data());
}

}  // namespace
