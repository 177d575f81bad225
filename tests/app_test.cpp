/*
 * Checks the sample application's JSON helpers, request handlers and route table with
 * value-parameterised tests. Data flows one way: a named row supplies input bytes, the test body
 * builds a request or calls a helper, and the result is compared with the text, length or handler
 * stored in the row. The JSON validator is tested first because later tests use it to judge
 * handler output for awkward input. The escaping, integer and prefix-length rows pin down rules
 * that reappear in the handler rows, so a change to one helper normally shows up in several
 * suites. Only the route-matching suite shares state, a router that must be filled before its
 * first lookup.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hs/http/http_types.h>
#include <hs/routing/router.h>
#include "app/json.h"
#include "app/sample_routes.h"
#include "json_reader.h"

using namespace hs;

using namespace std::string_literals;

namespace {

using HandlerFunction = void (*)(const HttpRequest&, HttpResponse&);

// Supplies the readable suffix of a parameterised test's name from the row itself, for any row
// type with a name member. GoogleTest accepts only letters, digits and underscores there and needs
// the names within one instantiation to be distinct, so a new row must follow both rules.
template <typename Row>
std::string row_name(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// One strict JSON value and nothing after it (the tests' shared reader).
bool is_valid_json(std::string_view text) {
    return test_json::parse_json(text).has_value();
}

// The request's parameter is a view: `id` must outlive it, as the path does in the server.
HttpRequest request_with_id(std::string_view id) {
    HttpRequest request;
    request.params.insert_or_assign("id", id);
    return request;
}

// Sets the declared length to the real one, so the two agree for handlers tested through this
// helper. The BodyLengthNotContentLength row further down builds its own request because it needs
// them to differ: 5 bytes against a declared 100.
HttpRequest request_with_body(std::string_view body) {
    HttpRequest request;
    request.method = HttpMethod::POST;
    request.body = body;
    request.content_length = body.size();
    return request;
}

// ---------------------------------------------------------------------------------------------
// The validator itself must reject what the unescaped answers used to be.

struct ValidatorRow {
    const char* name;
    std::string text;
    bool valid;
};

class JsonValidatorTest : public testing::TestWithParam<ValidatorRow> {};

TEST_P(JsonValidatorTest, RecognisesStrictJson) {
    // The text is streamed into the failure message because a mismatch alone would show just two
    // booleans.
    EXPECT_EQ(is_valid_json(GetParam().text), GetParam().valid) << GetParam().text;
}

// Accepting rows keep the validator from passing by rejecting everything; the others break one
// rule or more. The malformed UTF-8 rows cover separate range checks: C0 AF is an overlong form of
// a one-byte character, ED A0 80 would encode the surrogate U+D800, and F4 90 80 80 would encode
// U+110000, one past the last code point. RawControlByte holds a real newline between the quotes,
// whereas NestedValues holds the two characters backslash and n, which JSON permits.
const ValidatorRow kValidatorRows[] = {
    {"NestedValues", R"({"a":[1,-2.5e3,0,true,false,null,"\u00e9\n"],"b":{}})", true},
    {"Utf8InString", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", true},
    {"BareWord", R"({"id":abc,"name":"Userabc"})", false},
    {"LeadingZero", R"({"id":007})", false},
    {"StrayQuote", R"({"id":a"b,"name":"Usera"b"})", false},
    {"InjectedMemberUnbalanced", R"({"message":"User 1","admin":true updated"})", false},
    {"RawControlByte", "\"a\nb\"", false},
    {"UnknownEscape", R"("\x41")", false},
    {"ShortUnicodeEscape", R"("\u12")", false},
    {"Unterminated", R"({"a":"b)", false},
    {"TrailingText", R"({"a":1}x)", false},
    {"MissingValue", R"({"id":,"name":"User"})", false},
    {"InvalidUtf8", "\"\x80\"", false},
    {"NeverValidByte", "{\"a\":\"x\xFFy\"}", false},
    {"OverlongUtf8", "\"\xC0\xAF\"", false},
    {"SurrogateUtf8", "\"\xED\xA0\x80\"", false},
    {"AboveMaxUtf8", "\"\xF4\x90\x80\x80\"", false},
    {"TruncatedUtf8", "\"\xE2\x82\"", false},
    {"AllEscapesAndUtf8", "{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00 caf\xC3\xA9\"}",
     true},
    {"LoneSurrogateEscape", R"({"a":"\ud800"})", false},
    {"TrailingComma", R"({"a":1,})", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonValidatorTest, testing::ValuesIn(kValidatorRows),
                         row_name<ValidatorRow>);

// ---------------------------------------------------------------------------------------------
// JSON helpers

struct EscapeRow {
    const char* name;
    std::string input;
    std::string expected;
};

class JsonEscapeTest : public testing::TestWithParam<EscapeRow> {};

TEST_P(JsonEscapeTest, AppendsEscapedText) {
    // Starting from a non-empty string shows that the helper appends: an implementation that
    // assigned to its output would lose the prefix and fail even the Empty row.
    std::string out = "prefix:";
    append_json_escaped(out, GetParam().input);
    EXPECT_EQ(out, "prefix:" + GetParam().expected);
}

// The UTF-8 bytes of U+FFFD, the replacement character. It has to stay above the row tables that
// concatenate it, because namespace-scope objects in one source file are initialised in the order
// of their definitions.
const std::string kFffd = "\xEF\xBF\xBD";

// The number of replacement characters depends on how far a sequence was still possible. E2 82 is
// a correct start that stops early, so it yields one. In ED A0 80 the byte A0 may not follow ED,
// so ED is replaced alone and A0 and 80 follow as strays, giving three. Rows containing a zero
// byte need the s suffix, since a plain literal converted to std::string would end there. Literals
// such as "a\x80" "b" are split because b is a hex digit and would be read into the escape.
const EscapeRow kEscapeRows[] = {
    {"Empty", "", ""},
    {"PlainAsciiUnchanged", "abc /<>'{}[]:,~\x7F", "abc /<>'{}[]:,~\x7F"},
    {"QuoteAndBackslash", R"(a"b\c)", R"(a\"b\\c)"},
    {"TrailingBackslash", R"(ab\)", R"(ab\\)"},
    {"ShortControlEscapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
    {"OtherControlsAsLowerHex", "\x00\x01\x0B\x1B\x1F"s, R"(\u0000\u0001\u000b\u001b\u001f)"},
    {"EmbeddedNul", "a\0b"s, R"(a\u0000b)"},
    {"InjectionStaysInsideString", R"(1,"admin":true)", R"(1,\"admin\":true)"},
    {"ValidUtf8Unchanged",
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
     "\xF4\x8F\xBF\xBF",
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
     "\xF4\x8F\xBF\xBF"},
    {"ReplacementCharacterItselfUnchanged", kFffd, kFffd},
    {"StrayContinuation", "a\x80" "b", "a" + kFffd + "b"},
    {"TwoStrayContinuations", "\x80\xBF", kFffd + kFffd},
    {"LeadAtEnd", "a\xC3", "a" + kFffd},
    {"LeadBeforeAscii", "\xC3" "A", kFffd + "A"},
    {"LeadBeforeQuote", "\xC3\"", kFffd + "\\\""},
    {"TruncatedThreeByte", "\xE2\x82", kFffd},
    {"TruncatedFourByteBeforeAscii", "\xF0\x9F\x98" "x", kFffd + "x"},
    {"OverlongTwoByte", "\xC0\xAF", kFffd + kFffd},
    {"OverlongTwoByteC1", "\xC1\xBF", kFffd + kFffd},
    {"OverlongThreeByte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
    {"OverlongFourByte", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd},
    {"SurrogateLow", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"SurrogateHigh", "\xED\xBF\xBF", kFffd + kFffd + kFffd},
    {"AboveMaxCodePoint", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"LeadF5", "\xF5\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"BytesFEandFF", "\xFE\xFF", kFffd + kFffd},
    {"InvalidBetweenValid", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + kFffd + "\xC3\xA9"},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonEscapeTest, testing::ValuesIn(kEscapeRows),
                         row_name<EscapeRow>);

struct IntegerRow {
    const char* name;
    std::string_view text;
    bool integer;
};

class JsonIntegerTest : public testing::TestWithParam<IntegerRow> {};

TEST_P(JsonIntegerTest, AcceptsOnlyPlainDigits) {
    // This answer matters to the item handler: text accepted here can stand as a bare JSON number,
    // while anything else has to be quoted. Compare the ids 123 and 007 in the user item rows.
    EXPECT_EQ(is_json_integer(GetParam().text), GetParam().integer);
}

// The accepted form is a lone 0, or digits that do not begin with 0. The thirty-digit row rules
// out converting to a machine integer, which would overflow. Colon and slash are the ASCII
// neighbours of 9 and 0, so they catch a range check that is off by one, and D9 A3 is a digit in
// Unicode but not in JSON.
const IntegerRow kIntegerRows[] = {
    {"Zero", "0", true},
    {"OneDigit", "7", true},
    {"SeveralDigits", "123", true},
    {"LongerThanAnyMachineInteger", "123456789012345678901234567890", true},
    {"Empty", "", false},
    {"LeadingZero", "007", false},
    {"DoubleZero", "00", false},
    {"Negative", "-1", false},
    {"PlusSign", "+1", false},
    {"Fraction", "1.5", false},
    {"Exponent", "1e3", false},
    {"LeadingSpace", " 1", false},
    {"TrailingLetter", "12a", false},
    {"ColonAfterDigit", "1:", false},
    {"SlashBeforeDigit", "/1", false},
    {"NonAsciiDigit", "\xD9\xA3", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonIntegerTest, testing::ValuesIn(kIntegerRows),
                         row_name<IntegerRow>);

struct PrefixRow {
    const char* name;
    std::string text;
    // Counted in bytes, not characters, as is the expected length.
    std::size_t limit;
    std::size_t expected;
};

class Utf8PrefixTest : public testing::TestWithParam<PrefixRow> {};

TEST_P(Utf8PrefixTest, CutsBeforeAStraddlingCharacter) {
    EXPECT_EQ(utf8_safe_prefix_length(GetParam().text, GetParam().limit), GetParam().expected);
}

// The cut moves back only when it would split a well-formed character. With "abc" followed by E2
// 82 AC and a limit of 4, the first four bytes would end in a lone E2, so the answer is 3. With C0
// AF in the same place the answer stays 4, because those bytes form no character worth keeping
// whole. An incomplete sequence at the end of the text is treated the same way. A character wider
// than the limit at the very start leaves 0.
const PrefixRow kPrefixRows[] = {
    {"ShorterThanLimit", "abc", 5, 3},
    {"EqualToLimitEndsInCharacter", "ab\xC3\xA9", 4, 4},
    {"AsciiCut", "abcdef", 4, 4},
    {"ZeroLimit", "\xC3\xA9", 0, 0},
    {"CharacterEndsAtLimit", "ab\xC3\xA9" "cd", 4, 4},
    {"TwoByteStraddles", "abc\xC3\xA9", 4, 3},
    {"ThreeByteAfterOne", "abc\xE2\x82\xAC", 4, 3},
    {"ThreeByteAfterTwo", "ab\xE2\x82\xAC", 4, 2},
    {"FourByteAfterOne", "abc\xF0\x9F\x98\x80", 4, 3},
    {"FourByteAfterTwo", "ab\xF0\x9F\x98\x80", 4, 2},
    {"FourByteAfterThree", "a\xF0\x9F\x98\x80", 4, 1},
    {"FourByteAtStart", "\xF0\x9F\x98\x80", 3, 0},
    {"LeadWithoutContinuation", "abc\xC3" "d", 4, 4},
    {"TruncatedAtEndOfText", "abc\xE2\x82", 4, 4},
    {"OverlongStraddles", "abc\xC0\xAF", 4, 4},
    {"SurrogateStraddles", "ab\xED\xA0\x80", 4, 4},
    {"AboveMaxStraddles", "ab\xF4\x90\x80\x80", 4, 4},
    {"StrayContinuationsBeforeLimit", "a\x80\x80\x80\x80", 4, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, Utf8PrefixTest, testing::ValuesIn(kPrefixRows),
                         row_name<PrefixRow>);

// ---------------------------------------------------------------------------------------------
// Handlers with fixed answers

struct FixedRow {
    const char* name;
    // A plain function pointer lets the tables name handlers directly, and it is also the type the
    // route tests ask for when they compare a registered handler with the expected one.
    HandlerFunction handler;
    const char* content_type;
    std::string_view body;
};

class FixedHandlerTest : public testing::TestWithParam<FixedRow> {};

// The request carries a query, headers and a body that the answers must ignore; the second call on
// the same response shows that the body is replaced, not appended to.
TEST_P(FixedHandlerTest, AnswersFixedText) {
    HttpRequest request;
    request.method = HttpMethod::GET;
    request.path = "/anything";
    request.query = "name=x&page=2";
    request.headers.push_back({"Content-Type", "text/html"});
    request.body = "ignored";
    HttpResponse response;
    for (int call = 0; call < 2; ++call) {
        GetParam().handler(request, response);
        EXPECT_EQ(response.status_code, 200);
        EXPECT_EQ(response.content_type, GetParam().content_type);
        EXPECT_EQ(response.body, GetParam().body);
        // The handlers report the content type through its own field, so nothing may be added to
        // the header list.
        EXPECT_TRUE(response.headers.empty());
    }
}

const FixedRow kFixedRows[] = {
    {"Root", handle_root, "text/plain", "Hello, World! HTTP Server with Router\n"},
    {"Status", handle_status, "application/json", R"({"status":"running","version":"1.0"})"},
    {"ListUsers", handle_list_users, "application/json",
     R"({"users":[{"id":1,"name":"Alice"},{"id":2,"name":"Bob"}]})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FixedHandlerTest, testing::ValuesIn(kFixedRows),
                         row_name<FixedRow>);

// ---------------------------------------------------------------------------------------------
// Request echo

struct RequestInfoRow {
    const char* name;
    HttpMethod method;
    std::string_view path;
    std::string_view query;
    // A list of pairs rather than a map, so that a row can repeat a header name and fix the order
    // of arrival.
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string_view body;
    // Kept apart from the body so that a row can make the declared length disagree with the bytes
    // present.
    std::uint64_t content_length;
    std::string_view expected;
};

class RequestInfoTest : public testing::TestWithParam<RequestInfoRow> {};

TEST_P(RequestInfoTest, SummarisesParsedRequest) {
    const RequestInfoRow& row = GetParam();
    HttpRequest request;
    request.method = row.method;
    request.path = row.path;
    request.query = row.query;
    request.version = "HTTP/1.1";
    for (const auto& [name, value] : row.headers) {
        request.headers.push_back({name, value});
    }
    request.body = row.body;
    request.content_length = row.content_length;
    // The summary has no line for route parameters, so this entry must leave the expected text
    // unchanged.
    request.params.insert_or_assign("id", "9");
    HttpResponse response;
    // Both fields start with wrong values. If the handler appended to the body, or relied on the
    // default content type, the comparisons below would fail.
    response.body = "stale";
    response.content_type = "application/json";
    handle_request_info(request, response);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.body, row.expected);
}

// The method is printed as its enum value: 0 for GET, 1 for POST, 3 for DELETE and 7 for UNKNOWN,
// so reordering the enum changes this output. The header line counts distinct names compared byte
// for byte: Host, host, Host gives 2, since the repeat collapses but the lower-case spelling does
// not. Path and query are echoed raw, so %41 is not turned into A.
const RequestInfoRow kRequestInfoRows[] = {
    {"WorkedExample", HttpMethod::GET, "/request-info", "x=1",
     {{"Host", "h"}, {"Accept", "*/*"}}, "", 0,
     "Method: 0\nPath: /request-info\nQuery: x=1\nHeaders: 2\nBody length: 0\n"},
    {"NoQueryNoHeaders", HttpMethod::GET, "/request-info", "", {}, "", 0,
     "Method: 0\nPath: /request-info\nQuery: \nHeaders: 0\nBody length: 0\n"},
    {"QueryAndPathNotDecoded", HttpMethod::GET, "/request-info/%41", "a=1&b=%20\"", {}, "", 0,
     "Method: 0\nPath: /request-info/%41\nQuery: a=1&b=%20\"\nHeaders: 0\nBody length: 0\n"},
    {"HeaderNamesCountByExactBytes", HttpMethod::GET, "/request-info", "",
     {{"Host", "a"}, {"host", "b"}, {"Host", "c"}}, "", 0,
     "Method: 0\nPath: /request-info\nQuery: \nHeaders: 2\nBody length: 0\n"},
    {"BodyLengthNotContentLength", HttpMethod::POST, "/request-info", "", {}, "hello", 100,
     "Method: 1\nPath: /request-info\nQuery: \nHeaders: 0\nBody length: 5\n"},
    {"MethodCodeIsNumeric", HttpMethod::DELETE, "/", "", {}, "", 0,
     "Method: 3\nPath: /\nQuery: \nHeaders: 0\nBody length: 0\n"},
    {"UnknownMethodCode", HttpMethod::UNKNOWN, "/", "", {}, "", 0,
     "Method: 7\nPath: /\nQuery: \nHeaders: 0\nBody length: 0\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RequestInfoTest, testing::ValuesIn(kRequestInfoRows),
                         row_name<RequestInfoRow>);

// Apart from the body the request keeps its defaults, which also fixes how they print: method 7,
// empty path and query, no headers. The six-digit length must appear in full and without grouping.
TEST(RequestInfo, LongBodyLengthInDecimal) {
    const std::string body(123456, 'x');
    HttpRequest request;
    request.body = body;
    HttpResponse response;
    handle_request_info(request, response);
    EXPECT_EQ(response.body, "Method: 7\nPath: \nQuery: \nHeaders: 0\nBody length: 123456\n");
}

// ---------------------------------------------------------------------------------------------
// User collection: creation acknowledgement

struct CreateRow {
    const char* name;
    std::string body;
    // Already in escaped form, because the test places it between fixed JSON fragments without
    // further processing.
    std::string expected_excerpt;
};

class CreateUserTest : public testing::TestWithParam<CreateRow> {};

TEST_P(CreateUserTest, AcknowledgesWithEscapedExcerpt) {
    const HttpRequest request = request_with_body(GetParam().body);
    HttpResponse response;
    handle_create_user(request, response);
    EXPECT_EQ(response.status_code, 201);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body,
              R"({"message":"User created","received":")" + GetParam().expected_excerpt + R"("})");
    EXPECT_TRUE(response.headers.empty());
}

// Exactly as long as the excerpt limit, so it passes whole, and one more byte would be cut. The
// table below copies it during initialisation, so it must be defined first.
const std::string kHundred(100, 'x');

// The excerpt is cut at 100 raw bytes first and escaped afterwards. Cutting respects whole
// characters: 99 x's and a two-byte character keep just the 99, while 96 x's and a four-byte
// character end exactly at 100 and stay complete. After 99 x's, C3 followed by A is not a
// character, so the cut stays at 100, keeps C3, and escaping turns it into U+FFFD. The answer can
// therefore be longer than 100 bytes.
const CreateRow kCreateRows[] = {
    {"EmptyBody", "", ""},
    {"PlainBody", "abc", "abc"},
    {"JsonBodyEscaped", R"({"a":1})", R"({\"a\":1})"},
    {"ControlsEscaped", "a\r\nb\x01", R"(a\r\nb\u0001)"},
    {"InvalidUtf8Replaced", "a\xFF" "b", "a" + kFffd + "b"},
    {"ExactlyHundredBytes", kHundred, kHundred},
    {"LongerBodyCutAtHundred", kHundred + "yz", kHundred},
    {"EscapingAfterCutCountsRawBytes", std::string(100, '"') + "x", [] {
         // One hundred quotes become one hundred backslash-quote pairs, 200 bytes in all. A limit
         // applied after escaping would keep only half of them. The trailing x is byte 101 of the
         // input and is dropped.
         std::string escaped;
         for (int i = 0; i < 100; ++i) {
             escaped += "\\\"";
         }
         return escaped;
     }()},
    {"TwoByteStraddlingCut", std::string(99, 'x') + "\xC3\xA9", std::string(99, 'x')},
    {"ThreeByteStraddlingCut", std::string(98, 'x') + "\xE2\x82\xAC", std::string(98, 'x')},
    {"FourByteStraddlingCut", std::string(97, 'x') + "\xF0\x9F\x98\x80" "z",
     std::string(97, 'x')},
    {"FourByteEndingAtCut", std::string(96, 'x') + "\xF0\x9F\x98\x80" "z",
     std::string(96, 'x') + "\xF0\x9F\x98\x80"},
    {"InvalidLeadAtCutKeptAndReplaced", std::string(99, 'x') + "\xC3" "A",
     std::string(99, 'x') + kFffd},
};

INSTANTIATE_TEST_SUITE_P(Cases, CreateUserTest, testing::ValuesIn(kCreateRows),
                         row_name<CreateRow>);

// A response that already holds an answer must end up with one JSON object, not two in a row.
TEST(CreateUser, RepeatedCallReplacesBody) {
    const HttpRequest request = request_with_body("abc");
    HttpResponse response;
    handle_create_user(request, response);
    handle_create_user(request, response);
    EXPECT_EQ(response.body, R"({"message":"User created","received":"abc"})");
}

// ---------------------------------------------------------------------------------------------
// User item handlers

struct UserItemRow {
    const char* name;
    std::string id;
    // The three bodies are complete expected answers rather than fragments, so quoting and spacing
    // around the id are compared as well.
    std::string get_body;
    std::string update_body;
    std::string delete_body;
};

class UserItemTest : public testing::TestWithParam<UserItemRow> {};

TEST_P(UserItemTest, BuildsAnswersFromId) {
    const UserItemRow& row = GetParam();
    HttpRequest request = request_with_id(row.id);
    // Neither the body nor the query may influence these answers: the name returned is built from
    // the id, not from the name sent here.
    request.body = R"({"name":"ignored"})";
    request.query = "x=1";
    // Pairs each handler with a pointer to its expected text in the row, which lives as long as
    // the test runs, so the strings need not be copied.
    const std::pair<HandlerFunction, const std::string*> cases[] = {
        {handle_get_user, &row.get_body},
        {handle_update_user, &row.update_body},
        {handle_delete_user, &row.delete_body},
    };
    for (const auto& [handler, expected] : cases) {
        // Declared inside the loop so that one handler's output cannot hide a field the next one
        // fails to set.
        HttpResponse response;
        handler(request, response);
        EXPECT_EQ(response.status_code, 200);
        EXPECT_EQ(response.content_type, "application/json");
        EXPECT_EQ(response.body, *expected);
        EXPECT_TRUE(response.headers.empty());
        handler(request, response);
        EXPECT_EQ(response.body, *expected) << "second call on the same response";
    }
}

// The id is written bare only when it is a plain JSON integer: 123 gives "id":123, but 007 gives
// "id":"007" because JSON forbids leading zeros. The name is a string in either case. An empty id
// still yields valid JSON, and the message then has two spaces, one from each side of the gap.
// There is no length cut here, unlike in creation: 300 nines come back whole in the three answers.
const UserItemRow kUserItemRows[] = {
    {"NumericId", "123", R"({"id":123,"name":"User123"})", R"({"message":"User 123 updated"})",
     R"({"message":"User 123 deleted"})"},
    {"ZeroId", "0", R"({"id":0,"name":"User0"})", R"({"message":"User 0 updated"})",
     R"({"message":"User 0 deleted"})"},
    {"LeadingZerosBecomeString", "007", R"({"id":"007","name":"User007"})",
     R"({"message":"User 007 updated"})", R"({"message":"User 007 deleted"})"},
    {"LettersBecomeString", "abc", R"({"id":"abc","name":"Userabc"})",
     R"({"message":"User abc updated"})", R"({"message":"User abc deleted"})"},
    {"NegativeBecomesString", "-1", R"({"id":"-1","name":"User-1"})",
     R"({"message":"User -1 updated"})", R"({"message":"User -1 deleted"})"},
    {"EmptyIdBecomesEmptyString", "", R"({"id":"","name":"User"})",
     R"({"message":"User  updated"})", R"({"message":"User  deleted"})"},
    {"QuoteEscaped", R"(a"b)", R"({"id":"a\"b","name":"Usera\"b"})",
     R"({"message":"User a\"b updated"})", R"({"message":"User a\"b deleted"})"},
    {"InjectedMemberStaysInString", R"(1,"admin":true)",
     R"({"id":"1,\"admin\":true","name":"User1,\"admin\":true"})",
     R"({"message":"User 1,\"admin\":true updated"})",
     R"({"message":"User 1,\"admin\":true deleted"})"},
    {"PercentEscapesNotDecoded", "a%20b", R"({"id":"a%20b","name":"Usera%20b"})",
     R"({"message":"User a%20b updated"})", R"({"message":"User a%20b deleted"})"},
    {"Utf8Unchanged", "\xC3\xA9", "{\"id\":\"\xC3\xA9\",\"name\":\"User\xC3\xA9\"}",
     "{\"message\":\"User \xC3\xA9 updated\"}", "{\"message\":\"User \xC3\xA9 deleted\"}"},
    {"InvalidUtf8Replaced", "\xC0\xAF",
     R"({"id":")" + kFffd + kFffd + R"(","name":"User)" + kFffd + kFffd + R"("})",
     R"({"message":"User )" + kFffd + kFffd + R"( updated"})",
     R"({"message":"User )" + kFffd + kFffd + R"( deleted"})"},
    {"LongNumericIdWhole", std::string(300, '9'),
     R"({"id":)" + std::string(300, '9') + R"(,"name":"User)" + std::string(300, '9') + R"("})",
     R"({"message":"User )" + std::string(300, '9') + R"( updated"})",
     R"({"message":"User )" + std::string(300, '9') + R"( deleted"})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UserItemTest, testing::ValuesIn(kUserItemRows),
                         row_name<UserItemRow>);

// The item handlers need the id parameter that routing supplies. Without it they throw
// std::out_of_range, and they must do so before writing anything: status 200, text/plain and an
// empty body are the values a new response starts with.
TEST(UserItem, MissingIdThrowsAndLeavesResponseUntouched) {
    const HttpRequest request;
    for (const HandlerFunction handler : {handle_get_user, handle_update_user, handle_delete_user}) {
        HttpResponse response;
        EXPECT_THROW(handler(request, response), std::out_of_range);
        EXPECT_EQ(response.status_code, 200);
        EXPECT_EQ(response.content_type, "text/plain");
        EXPECT_TRUE(response.body.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Every JSON answer stays valid JSON whatever the client sends.

struct HostileRow {
    const char* name;
    std::string text;
};

class HostileInputTest : public testing::TestWithParam<HostileRow> {};

// Checks only that the output parses, not its exact text, so the same input can go through the
// three item handlers as an id and through creation as a body. Rows with exact expectations are in
// the suites above.
TEST_P(HostileInputTest, JsonAnswersStayValid) {
    const std::string& text = GetParam().text;
    const HttpRequest item_request = request_with_id(text);
    for (const HandlerFunction handler : {handle_get_user, handle_update_user, handle_delete_user}) {
        HttpResponse response;
        handler(item_request, response);
        EXPECT_TRUE(is_valid_json(response.body)) << response.body;
    }
    HttpResponse created;
    handle_create_user(request_with_body(text), created);
    EXPECT_TRUE(is_valid_json(created.body)) << created.body;
}

// Inputs chosen to end a string early, leave an escape half finished or break UTF-8. The last two
// rows combine this with the creation cut: 98 quotes and a four-byte character must be cut back to
// 98 bytes, while 99 backslashes and an incomplete sequence are cut at 100, leaving a lone F0 that
// has to be replaced.
const HostileRow kHostileRows[] = {
    {"Quote", "\""},
    {"QuoteBrace", "\"}"},
    {"Backslash", "\\"},
    {"BackslashQuote", "\\\""},
    {"FakeUnicodeEscape", "\\u00"},
    {"InjectedMember", R"(1,"admin":true)"},
    {"InjectedObjectEnd", R"(1},{"admin":true)"},
    {"AllControlBytes",
     [] {
         // Built byte by byte because the first value is zero, which would end a plain literal.
         // 0x7F is added at the end as the one ASCII control character that JSON allows unescaped.
         std::string all;
         for (int byte = 0; byte < 0x20; ++byte) {
             all += static_cast<char>(byte);
         }
         return all + "\x7F";
     }()},
    {"AllHighBytes",
     [] {
         // In ascending order no two neighbours form a valid sequence: the continuation bytes 80
         // to BF come before any lead byte, and each later byte is followed by a larger one that
         // cannot continue it.
         std::string all;
         for (int byte = 0x80; byte < 0x100; ++byte) {
             all += static_cast<char>(byte);
         }
         return all;
     }()},
    {"TruncatedSequences", "\xC3\xE2\x82\xF0\x9F\x98"},
    {"Overlong", "\xC0\x80\xE0\x80\x80\xF0\x80\x80\x80"},
    {"Surrogates", "\xED\xA0\x80\xED\xBF\xBF"},
    {"AboveMax", "\xF4\x90\x80\x80\xF7\xBF\xBF\xBF"},
    {"LeadBeforeQuote", "\xE2\"\xE2\\"},
    {"MultiByteStraddlingHundred", std::string(98, '"') + "\xF0\x9F\x98\x80\""},
    {"InvalidStraddlingHundred", std::string(99, '\\') + "\xF0\x9F\x98"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileInputTest, testing::ValuesIn(kHostileRows),
                         row_name<HostileRow>);

TEST(HostileInput, FixedJsonAnswersAreValid) {
    for (const HandlerFunction handler : {handle_status, handle_list_users}) {
        HttpResponse response;
        // The braces create an empty request, which is enough because these two answers do not
        // depend on the client's input.
        handler({}, response);
        EXPECT_TRUE(is_valid_json(response.body)) << response.body;
    }
}

// ---------------------------------------------------------------------------------------------
// Route table

struct RouteRow {
    const char* name;
    HttpMethod method;
    std::string_view path;
    HandlerFunction expected;  // nullptr: no handler
    const char* captured_id;   // nullptr: not checked
};

// One router serves the whole suite. GoogleTest calls SetUpTestSuite once before the first row
// runs, so the routes are registered a single time and the rows then only perform lookups.
class SampleRoutesTest : public testing::TestWithParam<RouteRow> {
protected:
    static void SetUpTestSuite() { register_sample_routes(router); }
    static Router router;
};

Router SampleRoutesTest::router;

TEST_P(SampleRoutesTest, MatchesRegisteredHandler) {
    const RouteRow& row = GetParam();
    RouteParams params;
    const Handler* handler = router.match(row.path, row.method, params);
    // A null result covers two situations: a path that is not registered, such as /nope, and a
    // known path with another method, such as PUT on /users.
    if (row.expected == nullptr) {
        EXPECT_EQ(handler, nullptr);
        return;
    }
    ASSERT_NE(handler, nullptr);
    // This gives null unless the stored callable is exactly a plain function pointer of this type.
    // Registering a route through a lambda or another wrapper would therefore fail the next
    // assertion even if it called the right function.
    const HandlerFunction* target = handler->target<HandlerFunction>();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(*target, row.expected);
    if (row.captured_id != nullptr) {
        // The size is checked first so that an extra capture is noticed and the lookup of id
        // cannot be the first thing to fail.
        ASSERT_EQ(params.size(), 1u);
        EXPECT_EQ(params.at("id"), row.captured_id);
    } else {
        // For a matched row without an expected id, the route must capture nothing at all, as with
        // /users or /api/status.
        EXPECT_TRUE(params.empty());
    }
}

// A trailing slash reaches the same handler and is not part of the capture: /users/123/ still
// gives 123. Captures stay percent-encoded, so a%20b arrives unchanged. HEAD on the root finds
// nothing although GET is registered, and /api finds nothing because it is only a step on the way
// to /api/status.
const RouteRow kRouteRows[] = {
    {"GetRoot", HttpMethod::GET, "/", handle_root, nullptr},
    {"GetStatus", HttpMethod::GET, "/api/status", handle_status, nullptr},
    {"GetUsers", HttpMethod::GET, "/users", handle_list_users, nullptr},
    {"GetUsersTrailingSlash", HttpMethod::GET, "/users/", handle_list_users, nullptr},
    {"PostUsers", HttpMethod::POST, "/users", handle_create_user, nullptr},
    {"GetUser", HttpMethod::GET, "/users/123", handle_get_user, "123"},
    {"GetUserTrailingSlash", HttpMethod::GET, "/users/123/", handle_get_user, "123"},
    {"GetUserPercentKept", HttpMethod::GET, "/users/a%20b", handle_get_user, "a%20b"},
    {"PutUser", HttpMethod::PUT, "/users/7", handle_update_user, "7"},
    {"DeleteUser", HttpMethod::DELETE, "/users/7", handle_delete_user, "7"},
    {"GetRequestInfo", HttpMethod::GET, "/request-info", handle_request_info, nullptr},
    {"HeadRoot", HttpMethod::HEAD, "/", nullptr, nullptr},
    {"PostRoot", HttpMethod::POST, "/", nullptr, nullptr},
    {"PostRequestInfo", HttpMethod::POST, "/request-info", nullptr, nullptr},
    {"PutUsers", HttpMethod::PUT, "/users", nullptr, nullptr},
    {"DeleteUsers", HttpMethod::DELETE, "/users", nullptr, nullptr},
    {"PatchUser", HttpMethod::PATCH, "/users/7", nullptr, nullptr},
    {"PostUser", HttpMethod::POST, "/users/7", nullptr, nullptr},
    {"OptionsUser", HttpMethod::OPTIONS, "/users/7", nullptr, nullptr},
    {"GetApi", HttpMethod::GET, "/api", nullptr, nullptr},
    {"GetDeeperThanUser", HttpMethod::GET, "/users/123/x", nullptr, nullptr},
    {"GetUnknownPath", HttpMethod::GET, "/nope", nullptr, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, SampleRoutesTest, testing::ValuesIn(kRouteRows),
                         row_name<RouteRow>);

// Lookups can show that expected routes exist, but not that unexpected ones are absent, so this
// test walks the tree and counts. The handler counts add up to eight routes: one at the root, one
// for status, two for the user collection, three for a single user and one for request-info.
// Adding a route means updating these numbers as well as the table above.
TEST(SampleRoutesTrie, RegistersExactlyTheRouteTable) {
    Router router;
    register_sample_routes(router);
    const TrieNode& root = *router.root;
    ASSERT_EQ(root.children.size(), 3u);
    EXPECT_FALSE(root.param || root.wildcard);
    const TrieNode& api = *root.children.at("api");
    const TrieNode& users = *root.children.at("users");
    const TrieNode& request_info = *root.children.at("request-info");
    // Must be fatal, because the next line dereferences the parameter node.
    ASSERT_TRUE(users.param);
    const TrieNode& user = *users.param;
    for (HttpMethod method : {HttpMethod::GET, HttpMethod::PUT, HttpMethod::DELETE}) {
        // Stops before the following line follows the pointer. The name has to be id for each of
        // the three methods, since the item handlers look up their parameter under that key.
        ASSERT_NE(user.handlers.find(method), nullptr);
        EXPECT_EQ(user.handlers.find(method)->param_names, std::vector<std::string>{"id"});
    }
    // Both options must remain off after registration. This agrees with the HeadRoot row, where
    // HEAD does not fall back to the GET handler.
    EXPECT_FALSE(router.head_from_get || router.method_not_allowed);
    EXPECT_EQ(root.handlers.size(), 1u);
    EXPECT_TRUE(api.handlers.empty());
    EXPECT_EQ(api.children.at("status")->handlers.size(), 1u);
    EXPECT_EQ(users.handlers.size(), 2u);
    EXPECT_TRUE(users.children.empty());
    EXPECT_EQ(user.handlers.size(), 3u);
    // Nothing may hang below a single user, which is why /users/123/x has no match.
    EXPECT_TRUE(user.children.empty() && !user.param && !user.wildcard);
    EXPECT_EQ(request_info.handlers.size(), 1u);
}

}  // namespace
