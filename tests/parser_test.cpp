/*
 * Feeds whole request texts to parse_request and compares the HttpRequest it fills, mostly through
 * tables of named cases. Each test copies its text into an ExactBuffer, parses the buffer's view
 * and checks the request while the buffer is still alive, because the request's fields are views
 * into that text. The tables pin down a lenient parser: the text fails when its request line is
 * broken, while odd header lines, unknown methods and unreadable lengths still parse. Separate
 * tables cover the Content-Length value and the keep-alive decision, and the last test cuts one
 * request at every byte.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>
#include <string>

#include "exact_buffer.h"
#include "http/request_parser.h"

using namespace hs;

namespace {

struct MalformedCase {
    const char* name;
    std::string text;
};

// GoogleTest finds this by the argument's type and prints the case's name in its messages, not the
// raw bytes of the struct.
void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedRequestLine : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedRequestLine, IsRejected) {
    // Declared before the request, so it is destroyed after it: the parsed views must not outlive
    // the text.
    ExactBuffer text(GetParam().text);
    HttpRequest request;
    EXPECT_FALSE(parse_request(text.view(), request));
}

// A request line needs a first space, a second space and then CR LF; the rows each lack one of
// these. "GET / " fails for want of the CR LF, whereas "GET / \r\n\r\n" is accepted in the next
// table with an empty version.
INSTANTIATE_TEST_SUITE_P(
    Parser, MalformedRequestLine,
    testing::Values(MalformedCase{"Empty", ""},
                    MalformedCase{"OnlyTerminator", "\r\n\r\n"},
                    MalformedCase{"NoSpace", "GET/\r\n\r\n"},
                    MalformedCase{"SpaceAtEnd", "GET "},
                    MalformedCase{"NoSecondSpace", "GET /\r\n\r\n"},
                    MalformedCase{"SecondSpaceAtEnd", "GET / "},
                    MalformedCase{"NoCarriageReturn", "GET / HTTP/1.1\n\n"},
                    MalformedCase{"CarriageReturnLast", "GET / HTTP/1.1\r"},
                    MalformedCase{"CarriageReturnWithoutLineFeed", "GET / HTTP/1.1\rX\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields a well-formed text gives; headers as an ordered map so that a row reads easily.
struct ParsedCase {
    const char* name;
    std::string text;
    // Names match in full and in upper case: "get", "GETS" and an empty method all give UNKNOWN,
    // yet the parse succeeds, so a caller has to check for UNKNOWN itself.
    HttpMethod method;
    // What lies between the first two spaces, up to the first '?', with nothing decoded. The
    // spaces are sought without regard to line ends: "GET /\r\nHost: a b" gives the path
    // "/\r\nHost:" and the version "a b".
    std::string path;
    // What follows the first '?', later ones included: "/a?b?c" gives "b?c". It is empty both for
    // "/a?" and for a target without '?'.
    std::string query;
    // Everything from the second space to the first CR LF, unchecked. A bare LF does not end it,
    // so "HTTP/1.1\nHost: a" is taken as one version.
    std::string version;
    // Pairs in a vector, since names may repeat and keep their case: X, Y, X, x stay four entries.
    // Spaces before a value are dropped, but tabs and trailing spaces are kept, and a line without
    // a colon leaves no entry.
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    // All that follows the header lines, not cut to Content-Length: a length of 10 with "abc"
    // gives "abc", and a length of 0 with "hello" gives "hello". A second request in the same text
    // therefore ends up here, and cutting is left to the caller.
    std::string body;
    // Zero unless a row says otherwise, so rows without a Content-Length line leave it out.
    std::uint64_t content_length = 0;
};

void PrintTo(const ParsedCase& c, std::ostream* os) {
    *os << c.name;
}

class WellFormedRequest : public testing::TestWithParam<ParsedCase> {};

TEST_P(WellFormedRequest, FillsEveryField) {
    const ParsedCase& expected = GetParam();
    ExactBuffer text(expected.text);
    HttpRequest request;
    // Must hold before the fields mean anything, so a failed parse ends the test here.
    ASSERT_TRUE(parse_request(text.view(), request));
    EXPECT_EQ(request.method, expected.method);
    EXPECT_EQ(request.path, expected.path);
    EXPECT_EQ(request.query, expected.query);
    EXPECT_EQ(request.version, expected.version);
    EXPECT_EQ(request.body, expected.body);
    EXPECT_EQ(request.content_length, expected.content_length);
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    for (const auto& [name, value] : request.headers) {
        // Copies the views into strings, so that the list can be compared with the expected one in
        // a single step that checks order, case and repeats.
        headers.emplace_back(std::string(name), std::string(value));
    }
    EXPECT_EQ(headers, expected.headers);
    // Every view points into the text.
    for (std::string_view field : {request.path, request.query, request.version, request.body}) {
        // Empty fields are skipped because an empty view may have a null pointer or point
        // elsewhere. For the others, both ends must lie within the text, which shows that nothing
        // was copied.
        if (!field.empty()) {
            EXPECT_GE(field.data(), text.view().data());
            EXPECT_LE(field.data() + field.size(), text.view().data() + text.view().size());
        }
    }
}

using M = HttpMethod;

// The last rows show where the header section ends. A CR without LF inside a line ends it, and
// that whole line becomes the body: "X: a\rb\r\n\r\n". A text that stops after a header line, with
// no blank line, still parses, so success does not mean that the head is complete.
INSTANTIATE_TEST_SUITE_P(
    Parser, WellFormedRequest,
    testing::Values(
        ParsedCase{"Minimal", "GET / HTTP/1.1\r\n\r\n", M::GET, "/", "", "HTTP/1.1", {}, ""},
        ParsedCase{"AllMethods", "DELETE /x HTTP/1.1\r\n\r\n", M::DELETE, "/x", "", "HTTP/1.1",
                   {}, ""},
        ParsedCase{"Post", "POST /x HTTP/1.1\r\n\r\n", M::POST, "/x", "", "HTTP/1.1", {}, ""},
        ParsedCase{"Put", "PUT /x HTTP/1.1\r\n\r\n", M::PUT, "/x", "", "HTTP/1.1", {}, ""},
        ParsedCase{"Patch", "PATCH /x HTTP/1.1\r\n\r\n", M::PATCH, "/x", "", "HTTP/1.1", {}, ""},
        ParsedCase{"Head", "HEAD /x HTTP/1.1\r\n\r\n", M::HEAD, "/x", "", "HTTP/1.1", {}, ""},
        ParsedCase{"Options", "OPTIONS * HTTP/1.1\r\n\r\n", M::OPTIONS, "*", "", "HTTP/1.1", {},
                   ""},
        ParsedCase{"LowerCaseMethod", "get / HTTP/1.1\r\n\r\n", M::UNKNOWN, "/", "", "HTTP/1.1",
                   {}, ""},
        ParsedCase{"MixedCaseMethod", "Get / HTTP/1.1\r\n\r\n", M::UNKNOWN, "/", "", "HTTP/1.1",
                   {}, ""},
        ParsedCase{"LongerMethod", "GETS / HTTP/1.1\r\n\r\n", M::UNKNOWN, "/", "", "HTTP/1.1",
                   {}, ""},
        ParsedCase{"EmptyMethod", " / HTTP/1.1\r\n\r\n", M::UNKNOWN, "/", "", "HTTP/1.1", {}, ""},
        ParsedCase{"BareLineFeedInVersion", "GET / HTTP/1.1\nHost: a\r\n\r\n", M::GET, "/", "",
                   "HTTP/1.1\nHost: a", {}, ""},
        ParsedCase{"EmptyTarget", "GET  /x HTTP/1.1\r\n\r\n", M::GET, "", "", "/x HTTP/1.1", {},
                   ""},
        ParsedCase{"TargetRunsIntoHeaderLine", "GET /\r\nHost: a b\r\n\r\n", M::GET,
                   "/\r\nHost:", "", "a b", {}, ""},
        ParsedCase{"EmptyVersion", "GET / \r\n\r\n", M::GET, "/", "", "", {}, ""},
        ParsedCase{"QueryKeepsLaterQuestionMarks", "GET /a?b?c HTTP/1.1\r\n\r\n", M::GET, "/a",
                   "b?c", "HTTP/1.1", {}, ""},
        ParsedCase{"EmptyQuery", "GET /a? HTTP/1.1\r\n\r\n", M::GET, "/a", "", "HTTP/1.1", {},
                   ""},
        ParsedCase{"NothingDecoded", "GET /a%20b?x=%41 HTTP/1.1\r\n\r\n", M::GET, "/a%20b",
                   "x=%41", "HTTP/1.1", {}, ""},
        ParsedCase{"HeaderValueSpacing",
                   "GET / HTTP/1.1\r\nHost:example\r\nA:   two  \r\nB:\tx\r\nC:\r\n\r\n", M::GET,
                   "/", "", "HTTP/1.1",
                   {{"Host", "example"}, {"A", "two  "}, {"B", "\tx"}, {"C", ""}}, ""},
        ParsedCase{"SpaceBeforeColonBelongsToName", "GET / HTTP/1.1\r\nName : v\r\n\r\n", M::GET,
                   "/", "", "HTTP/1.1", {{"Name ", "v"}}, ""},
        ParsedCase{"EmptyName", "GET / HTTP/1.1\r\n: v\r\n\r\n", M::GET, "/", "", "HTTP/1.1",
                   {{"", "v"}}, ""},
        ParsedCase{"LineWithoutColonSkipped", "GET / HTTP/1.1\r\ngarbage\r\nX: 1\r\n\r\n", M::GET,
                   "/", "", "HTTP/1.1", {{"X", "1"}}, ""},
        ParsedCase{"RepeatedNamesKeptInOrder",
                   "GET / HTTP/1.1\r\nX: 1\r\nY: y\r\nX: 2\r\nx: 3\r\n\r\n", M::GET, "/", "",
                   "HTTP/1.1", {{"X", "1"}, {"Y", "y"}, {"X", "2"}, {"x", "3"}}, ""},
        ParsedCase{"LoneCarriageReturnStartsBody",
                   "GET / HTTP/1.1\r\nA: 1\r\nX: a\rb\r\n\r\n", M::GET, "/", "", "HTTP/1.1",
                   {{"A", "1"}}, "X: a\rb\r\n\r\n"},
        ParsedCase{"BodyNotCutToContentLength",
                   "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", M::POST, "/", "",
                   "HTTP/1.1", {{"Content-Length", "10"}}, "abc", 10},
        ParsedCase{"BodyBeyondZeroContentLength",
                   "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nhello", M::POST, "/", "",
                   "HTTP/1.1", {{"Content-Length", "0"}}, "hello", 0},
        ParsedCase{"SecondRequestIsBody", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
                   M::GET, "/a", "", "HTTP/1.1", {}, "GET /b HTTP/1.1\r\n\r\n"},
        ParsedCase{"EndsAfterHeaderLine", "GET / HTTP/1.1\r\nA: 1\r\n", M::GET, "/", "",
                   "HTTP/1.1", {{"A", "1"}}, ""},
        ParsedCase{"OneByteAfterHeaderLine", "GET / HTTP/1.1\r\nA: 1\r\nz", M::GET, "/", "",
                   "HTTP/1.1", {{"A", "1"}}, "z"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LengthCase {
    const char* name;
    std::string lines;  // header lines, each ended by CR LF
    // Zero stands for a missing field as well as for a value without leading digits; the parse
    // succeeds either way.
    std::uint64_t content_length;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class ContentLengthValue : public testing::TestWithParam<LengthCase> {};

TEST_P(ContentLengthValue, TakesLeadingDigitsOfLastLine) {
    // The fixed request line and the closing blank line are added here, so a row holds just its
    // header lines.
    ExactBuffer text("POST / HTTP/1.1\r\n" + GetParam().lines + "\r\n");
    HttpRequest request;
    ASSERT_TRUE(parse_request(text.view(), request));
    EXPECT_EQ(request.content_length, GetParam().content_length);
}

// Spaces before the value are skipped and digits are read up to the first other character: "
// 7abc" gives 7. A minus sign or a tab in front leaves no leading digit, hence 0. With 3 and then
// 8 on two lines the later one counts, whatever the case of the names.
INSTANTIATE_TEST_SUITE_P(
    Parser, ContentLengthValue,
    testing::Values(LengthCase{"Plain", "Content-Length: 42\r\n", 42},
                    LengthCase{"AnyCaseDigitsThenLetters", "CONTENT-LENGTH:  7abc\r\n", 7},
                    LengthCase{"Negative", "Content-Length: -5\r\n", 0},
                    LengthCase{"Empty", "Content-Length:\r\n", 0},
                    LengthCase{"TabFirst", "Content-Length:\t5\r\n", 0},
                    LengthCase{"SpaceBeforeColonIsOtherName", "Content-Length : 9\r\n", 0},
                    LengthCase{"LastLineCounts", "content-length: 3\r\nContent-Length: 8\r\n", 8},
                    LengthCase{"None", "Host: a\r\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct PersistenceCase {
    const char* name;
    std::string version;
    // May be empty, or hold several lines, each with its own CR LF.
    std::string lines;
    bool keep_alive;
};

void PrintTo(const PersistenceCase& c, std::ostream* os) {
    *os << c.name;
}

class KeepAlive : public testing::TestWithParam<PersistenceCase> {};

TEST_P(KeepAlive, FollowsVersionAndConnectionTokens) {
    // The version comes from the row because the default depends on it; the Connection lines can
    // then change that default.
    ExactBuffer text("GET / " + GetParam().version + "\r\n" + GetParam().lines + "\r\n");
    HttpRequest request;
    ASSERT_TRUE(parse_request(text.view(), request));
    EXPECT_EQ(request.keep_alive, GetParam().keep_alive);
}

// Without a token HTTP/1.0 closes and the other versions here persist, HTTP/2.0 included. Tokens
// are compared whole and in any case, with spaces and tabs around them dropped, across all
// Connection lines: "closed" is not "close", and "Upgrade ,\t CLOSE " is. A close wins over
// keep-alive wherever it stands.
INSTANTIATE_TEST_SUITE_P(
    Parser, KeepAlive,
    testing::Values(
        PersistenceCase{"Http11Default", "HTTP/1.1", "", true},
        PersistenceCase{"Http11Close", "HTTP/1.1", "Connection: close\r\n", false},
        PersistenceCase{"Http11CloseAnyCaseInList", "HTTP/1.1",
                        "connection: Upgrade ,\t CLOSE \r\n", false},
        PersistenceCase{"Http11CloseInSecondLine", "HTTP/1.1",
                        "Connection: keep-alive\r\nCONNECTION: close\r\n", false},
        PersistenceCase{"Http11CloseMustBeWholeToken", "HTTP/1.1", "Connection: closed\r\n",
                        true},
        PersistenceCase{"Http11KeepAlive", "HTTP/1.1", "Connection: keep-alive\r\n", true},
        PersistenceCase{"Http10Default", "HTTP/1.0", "", false},
        PersistenceCase{"Http10KeepAlive", "HTTP/1.0", "Connection: Keep-Alive\r\n", true},
        PersistenceCase{"Http10KeepAliveInList", "HTTP/1.0", "Connection: foo, keep-alive\r\n",
                        true},
        PersistenceCase{"Http10CloseWins", "HTTP/1.0", "Connection: keep-alive, close\r\n",
                        false},
        PersistenceCase{"Http10OtherHeaderIgnored", "HTTP/1.0", "Keep-Alive: timeout=5\r\n",
                        false},
        PersistenceCase{"OtherVersionLikeHttp11", "HTTP/2.0", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parser, FreshRequestHasConstructionValues) {
    HttpRequest request;
    EXPECT_EQ(request.method, HttpMethod::UNKNOWN);
    // Pins the numbers of the first and the last enumerator, so a method added or removed between
    // them shows up here.
    EXPECT_EQ(static_cast<int>(HttpMethod::GET), 0);
    EXPECT_EQ(static_cast<int>(HttpMethod::UNKNOWN), 7);
    EXPECT_TRUE(request.path.empty() && request.query.empty() && request.version.empty());
    EXPECT_TRUE(request.body.empty() && request.headers.empty() && request.params.empty());
    EXPECT_EQ(request.content_length, 0u);
    // False until a parse decides, even though a parsed HTTP/1.1 request without a Connection line
    // gets true.
    EXPECT_FALSE(request.keep_alive);
}

// Every prefix of a request is parsed within its own bytes (the exact buffer catches any read
// past the end) and, once the request line is whole, with the same request line.
TEST(Parser, EveryPrefixStaysInsideItsText) {
    const std::string full =
        "POST /users?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nX:\r\n\r\nabc";
    // Runs from the empty text to the full one, both included. Each round gets a fresh buffer of
    // just that size, so a read of even one byte too many leaves it.
    for (std::size_t size = 0; size <= full.size(); ++size) {
        ExactBuffer text(std::string_view(full).substr(0, size));
        HttpRequest request;
        bool parsed = parse_request(text.view(), request);
        // The request line with its CR LF is 26 bytes: 5 for "POST ", 10 for the target, 1 space,
        // 8 for the version and 2 for the line end. From there on every prefix parses, even one
        // cut inside a header line.
        EXPECT_EQ(parsed, size >= 26) << size;
        if (parsed) {
            EXPECT_EQ(request.path, "/users");
            EXPECT_EQ(request.version, "HTTP/1.1");
        }
    }
}

}  // namespace
