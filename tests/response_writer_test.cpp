/*
 * Pins down, byte for byte, what append_response adds to a string for a given HttpResponse and
 * WriteSettings. Small helpers build the two inputs, and the result is compared with literal text
 * or with the constants of http/fixed_answers.h. Three tables run one test body over many rows:
 * status lines, the fields a handler may set, and bodies framed apart from their head. Bytes
 * accepted in the handler table also go through read_answer, so that a second reader agrees with
 * them. The value check, the date line and the header container have short tests of their own. As
 * append_response adds to its string, a test that reuses one clears it first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/date_line.h"
#include "http/field_rules.h"
#include "http/fixed_answers.h"
#include "http/response_writer.h"
#include "response_reader.h"

using namespace hs;

namespace {

// Leaves framing and length at their defaults; HeadAloneWithItsFramingLine sets those two itself
// after the call.
WriteSettings settings_of(bool with_body, bool closes, std::string_view date_line = {}) {
    WriteSettings settings;
    settings.with_body = with_body;
    settings.closes = closes;
    settings.date_line = date_line;
    return settings;
}

// Drops the HeadFault that append_response returns. A refused response adds nothing, so it shows
// up here as an empty string and fails a comparison with any real answer.
std::string bytes_of(const HttpResponse& response, const WriteSettings& settings = {}) {
    std::string out;
    append_response(out, response, settings);
    return out;
}

// Does not check the status: values such as 0 or 1000 go in as they are, and it is append_response
// that has to refuse them. The default type is the one a default HttpResponse is written with.
HttpResponse response_with(std::int32_t status, std::string body, std::string type = "text/plain") {
    HttpResponse response;
    response.status_code = status;
    response.body = std::move(body);
    response.content_type = std::move(type);
    return response;
}

TEST(ResponseWriter, DefaultResponse) {
    EXPECT_EQ(bytes_of(HttpResponse{}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Connection: keep-alive\r\n\r\n");
}

TEST(ResponseWriter, NotFoundAnswer) {
    EXPECT_EQ(bytes_of(response_with(404, "Not Found")),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
              "Connection: keep-alive\r\n\r\nNot Found");
}

// The Connection line is the writer's, and says what the server does; a Connection entry of the
// handler's is not written a second time.
TEST(ResponseWriter, ConnectionLineSaysWhatTheServerDoes) {
    // The response has no Connection entry, so the "close" in the expected bytes can come only
    // from the settings. Comparing with the constant ties the two together: changing the wording
    // of one alone fails here.
    HttpResponse bad = response_with(400, "Bad Request");
    std::string out;
    append_response(out, bad, settings_of(true, true));
    EXPECT_EQ(out, kBadRequestAnswer);

    HttpResponse lower = HttpResponse{};
    // The entry is a list, with the name in lower case and "Close" capitalised, so announces_close
    // has to search the list members and ignore letter case. The line written afterwards is a
    // plain "close": neither the "Upgrade" nor the handler's spelling gets through.
    lower.headers["connection"] = "Upgrade, Close";
    EXPECT_TRUE(announces_close(lower));
    // Without this the second answer would stand behind the first and the comparison would fail.
    out.clear();
    append_response(out, lower, settings_of(true, announces_close(lower)));
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_FALSE(announces_close(HttpResponse{}));
}

TEST(ResponseWriter, FixedRefusalsMatchTheWriter) {
    // reason_text is used as the body, while the reason in the status line comes from the writer.
    // A row therefore passes only when the constant holds the same words in both places.
    struct Row {
        std::int32_t status;
        std::string_view reason_text;
        std::string_view answer;
    };
    // These answers are compared with closes set, so the constants must carry "Connection: close".
    for (const Row& row : {Row{413, "Content Too Large", kContentTooLargeAnswer},
                           Row{431, "Request Header Fields Too Large", kHeaderFieldsTooLargeAnswer},
                           Row{501, "Not Implemented", kNotImplementedAnswer}}) {
        std::string out;
        append_response(out, response_with(row.status, std::string(row.reason_text)),
                        settings_of(true, true));
        EXPECT_EQ(out, row.answer);
    }
    std::string out;
    // With default settings the connection stays open. The constants for a 500 come in pieces, and
    // joining head, keep-alive end and body in that order must give the writer's bytes.
    append_response(out, response_with(500, "Internal Server Error"));
    EXPECT_EQ(out, std::string(kInternalErrorHead) + std::string(kKeepAliveEnd) +
                       std::string(kInternalErrorBody));
}

// 204 and 304 have no body and no Content-Length, 205 no body and "Content-Length: 0"; HEAD
// keeps Content-Length without the body.
TEST(ResponseWriter, BodylessAnswers) {
    // The handler's seven-byte body must vanish: the bytes have to stop at the empty line, and
    // carried_body_size has to report 0 instead of 7.
    for (std::int32_t status : {204, 304}) {
        std::string out;
        append_response(out, response_with(status, "dropped"));
        EXPECT_EQ(out.find("Content-Length"), std::string::npos) << status;
        EXPECT_TRUE(out.ends_with("Connection: keep-alive\r\n\r\n")) << status;
        EXPECT_EQ(carried_body_size(response_with(status, "dropped"), true), 0u);
    }
    // The length is that of what is sent, 0, and not the 7 bytes the handler set.
    EXPECT_TRUE(bytes_of(response_with(205, "dropped"))
                    .ends_with("Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"));
    std::string head;
    // The 3 counts "abc", although the bytes end at the empty line: an answer to HEAD states the
    // length that the body would have had.
    append_response(head, response_with(200, "abc"), settings_of(false, false));
    EXPECT_TRUE(head.ends_with("Content-Length: 3\r\nConnection: keep-alive\r\n\r\n"));
}

// status_line is the whole first line without its CR LF, so version, code and reason are compared
// in one go.
struct StatusCase {
    std::int32_t status;
    const char* status_line;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatusCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.status;
}

class StatusLine : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, CodeAndReason) {
    // A refused status would give empty bytes; find then returns npos, substr gives "", and the
    // row fails instead of passing unnoticed.
    std::string bytes = bytes_of(response_with(GetParam().status, ""));
    EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), GetParam().status_line);
}

// Codes from 200 to 599 that the writer has no reason for are still written, with "Unknown", as
// 299, 306, 418 and 599 show. Codes outside that range are refused, which the HandlerFields rows
// cover.
INSTANTIATE_TEST_SUITE_P(
    ResponseWriter, StatusLine,
    testing::Values(StatusCase{200, "HTTP/1.1 200 OK"},
                    StatusCase{201, "HTTP/1.1 201 Created"},
                    StatusCase{400, "HTTP/1.1 400 Bad Request"},
                    StatusCase{404, "HTTP/1.1 404 Not Found"},
                    StatusCase{413, "HTTP/1.1 413 Content Too Large"},
                    StatusCase{431, "HTTP/1.1 431 Request Header Fields Too Large"},
                    StatusCase{500, "HTTP/1.1 500 Internal Server Error"},
                    StatusCase{501, "HTTP/1.1 501 Not Implemented"},
                    StatusCase{204, "HTTP/1.1 204 No Content"},
                    StatusCase{301, "HTTP/1.1 301 Moved Permanently"},
                    StatusCase{401, "HTTP/1.1 401 Unauthorized"},
                    StatusCase{405, "HTTP/1.1 405 Method Not Allowed"},
                    StatusCase{422, "HTTP/1.1 422 Unprocessable Content"},
                    StatusCase{503, "HTTP/1.1 503 Service Unavailable"},
                    StatusCase{505, "HTTP/1.1 505 HTTP Version Not Supported"},
                    StatusCase{306, "HTTP/1.1 306 Unknown"}, StatusCase{418, "HTTP/1.1 418 Unknown"},
                    StatusCase{299, "HTTP/1.1 299 Unknown"},
                    StatusCase{599, "HTTP/1.1 599 Unknown"}));

TEST(ResponseWriter, BinaryBodySentUnchanged) {
    std::string body(1000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        // The cast keeps the low eight bits, so i = 37 gives 259 and is stored as 3. As 7 is odd,
        // 256 steps in a row hit all byte values, and 1000 bytes thus include NUL, CR and LF,
        // which a writer that stopped at NUL or altered line ends would damage.
        body[i] = static_cast<char>(i * 7);
    }
    std::string bytes = bytes_of(response_with(200, body, "application/octet-stream"));
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Length: 1000\r\nConnection: keep-alive\r\n\r\n";
    EXPECT_EQ(bytes, head + body);
}

// What a handler may set, and the bytes each setting gives: the answer as written, or nothing and
// the field at fault, which the dispatch answers with a 500.
struct FieldCase {
    // The defaults let a row for an accepted answer stop after its bytes. In a refused row an
    // empty fault_field is still compared: the fault must then name no field, as for a bad status,
    // or name the empty one, as for an empty field name.
    FieldCase(const char* name, std::function<void(HttpResponse&)> set, std::string bytes,
              std::string fault_field = "", WriteSettings settings = {})
        : name(name), set(std::move(set)), bytes(std::move(bytes)),
          fault_field(std::move(fault_field)), settings(settings) {}

    // Also becomes the test's name suffix, so it must be unique in the table and made of letters
    // and digits.
    const char* name;
    // Changes a fresh 200 response with the body "ok", which is why a Content-Length of 2 is the
    // one that fits.
    std::function<void(HttpResponse&)> set;
    std::string bytes;        // the whole answer; empty: a handler error
    std::string fault_field;  // for a handler error, the field it names
    // with_body false stands for an answer to HEAD; the test passes it on, negated, to check_head
    // and read_answer.
    WriteSettings settings;
};

void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class HandlerFields : public testing::TestWithParam<FieldCase> {};

TEST_P(HandlerFields, WrittenOrRefused) {
    const FieldCase& row = GetParam();
    HttpResponse response = response_with(200, "ok");
    row.set(response);
    // Starts with bytes already in the string, so a refusal that left half a head behind, or wiped
    // what was waiting, would show.
    std::string out = "queued";
    const HeadFault fault = append_response(out, response, row.settings);
    // check_head judges the head without writing it and must reach the same verdict as the writer,
    // for accepted rows as well as refused ones.
    EXPECT_EQ(check_head(response, !row.settings.with_body).what, fault.what);
    if (row.bytes.empty()) {
        EXPECT_TRUE(fault) << out;
        EXPECT_EQ(fault.field, row.fault_field);
        EXPECT_EQ(out, "queued");
    } else {
        EXPECT_FALSE(fault) << fault.what;
        EXPECT_EQ(out, "queued" + row.bytes);
        // Reads the table's own text, so a wrong expectation is caught too. The length check then
        // shows that nothing is left over: for the HEAD row with Content-Length 1234 the reader
        // must count no body bytes at all.
        const testing_reader::ReadAnswer read =
            testing_reader::read_answer(row.bytes, !row.settings.with_body);
        EXPECT_EQ(read.fault, "");
        EXPECT_EQ(read.length, row.bytes.size());
    }
}

// Stops after Content-Length, because the handler's fields and the date line come between it and
// the Connection line. A row is built as kHead, its extra lines, then kEnd.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n";
const std::string kEnd = "Connection: keep-alive\r\n\r\nok";
// The same end without the body, for HEAD, 205 and 304.
const std::string kHeadEnd = "Connection: keep-alive\r\n\r\n";
constexpr std::string_view kDate = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// Captures copies, since the lambda runs long after the parameters are gone. It uses add, so the
// name is kept exactly as the row spells it.
auto header(std::string name, std::string value) {
    return [name, value](HttpResponse& response) { response.headers.add(name, value); };
}
auto status(std::int32_t code) {
    return [code](HttpResponse& response) { response.status_code = code; };
}

// The explicit size 3 keeps the NUL in "a\0b"; from a plain literal the string would end at "a".
// 18446744073709551616 is 2^64, one more than 64 bits hold. ConnectionValueChecked shows that an
// entry is checked even when the writer would leave it out. On HEAD, a handler's length need not
// match the two-byte body, but it must still be a number.
INSTANTIATE_TEST_SUITE_P(
    ResponseWriter, HandlerFields,
    testing::Values(
        FieldCase{"ValueWithCrLf", header("Location", "/x\r\nSet-Cookie: evil=1"), "", "Location"},
        FieldCase{"ValueWithLf", header("X-A", "a\nb"), "", "X-A"},
        FieldCase{"ValueWithCr", header("X-A", "a\rb"), "", "X-A"},
        FieldCase{"ValueWithNul", header("X-A", std::string("a\0b", 3)), "", "X-A"},
        FieldCase{"ValueWithDel", header("X-A", "a\x7f"), "", "X-A"},
        FieldCase{"ValueWithTabAndHighBytes", header("X-A", "a\tb \x80\xff"),
                  kHead + "X-A: a\tb \x80\xff\r\n" + kEnd},
        FieldCase{"EmptyValue", header("X-Empty", ""), kHead + "X-Empty: \r\n" + kEnd},
        FieldCase{"NameWithSpace", header("X A", "1"), "", "X A"},
        FieldCase{"NameWithColon", header("X:A", "1"), "", "X:A"},
        FieldCase{"NameWithCrLf", header("X\r\nA", "1"), "", "X\r\nA"},
        FieldCase{"EmptyName", header("", "1"), "", ""},
        FieldCase{"ConnectionValueChecked", header("Connection", "close\r\nX: 1"), "",
                  "Connection"},
        FieldCase{"TypeWithCrLf",
                  [](HttpResponse& r) { r.content_type = "text/html\r\nHTTP/1.1 200 OK"; }, "",
                  "Content-Type"},
        FieldCase{"EmptyTypeWritesNoLine", [](HttpResponse& r) { r.content_type.clear(); },
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kEnd},
        FieldCase{"LengthEqualWrittenOnce", header("content-length", "2"), kHead + kEnd},
        FieldCase{"LengthDiffers", header("Content-Length", "999"), "", "Content-Length"},
        FieldCase{"LengthNotDigits", header("Content-Length", "+2"), "", "Content-Length"},
        FieldCase{"LengthTwice",
                  [](HttpResponse& r) {
                      // Both values equal the body size, so it is the repetition alone that is
                      // refused. The fault names the second entry in its own spelling.
                      r.headers.add("Content-Length", "2");
                      r.headers.add("CONTENT-LENGTH", "2");
                  },
                  "", "CONTENT-LENGTH"},
        FieldCase{"LengthOnHeadAsGiven", header("Content-Length", "1234"),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1234\r\n" +
                      kHeadEnd,
                  "", settings_of(false, false)},
        FieldCase{"LengthOnHeadStillDigits", header("Content-Length", "12 34"), "",
                  "Content-Length", settings_of(false, false)},
        FieldCase{"LengthOnHeadFitsIn64Bits", header("Content-Length", "18446744073709551616"),
                  "", "Content-Length", settings_of(false, false)},
        FieldCase{"LengthOn304AsGiven",
                  [](HttpResponse& r) {
                      // A 304 sends no body, so the 1234 is not held against the two bytes of "ok"
                      // and goes out as given.
                      r.status_code = 304;
                      r.headers.add("Content-Length", "1234");
                  },
                  "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 1234\r\n" + kHeadEnd},
        FieldCase{"LengthOn204",
                  [](HttpResponse& r) {
                      // Even a true "0" is refused, as a 204 may not carry the line.
                      r.status_code = 204;
                      r.headers.add("Content-Length", "0");
                  },
                  "", "Content-Length"},
        FieldCase{"TransferEncoding", header("Transfer-Encoding", "chunked"), "",
                  "Transfer-Encoding"},
        FieldCase{"TransferEncodingAnyCase", header("TRANSFER-encoding", "gzip"), "",
                  "TRANSFER-encoding"},
        FieldCase{"Status199", status(199), "", ""},
        FieldCase{"Status100", status(100), "", ""},
        FieldCase{"Status0", status(0), "", ""},
        FieldCase{"StatusNegative", status(-1), "", ""},
        FieldCase{"Status200", status(200), kHead + kEnd},
        FieldCase{"Status205",
                  status(205),
                  "HTTP/1.1 205 Reset Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n" +
                      kHeadEnd},
        FieldCase{"Status599", status(599),
                  "HTTP/1.1 599 Unknown\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n" +
                      kEnd},
        FieldCase{"Status600", status(600), "", ""},
        FieldCase{"Status1000", status(1000), "", ""},
        FieldCase{"TwoSetCookieLinesInOrder",
                  [](HttpResponse& r) {
                      // The entry in between shows that lines of the same name are neither joined
                      // nor moved together.
                      r.headers.add("Set-Cookie", "a=1");
                      r.headers["X-Between"] = "x";
                      r.headers.add("Set-Cookie", "b=2");
                  },
                  kHead + "Set-Cookie: a=1\r\nX-Between: x\r\nSet-Cookie: b=2\r\n" + kEnd},
        FieldCase{"IndexIgnoresLetterCase",
                  [](HttpResponse& r) {
                      // The third assignment finds the first entry: X-B takes the value 3 but
                      // keeps its place and its first spelling.
                      r.headers["X-B"] = "1";
                      r.headers["X-A"] = "2";
                      r.headers["x-b"] = "3";
                  },
                  kHead + "X-B: 3\r\nX-A: 2\r\n" + kEnd},
        FieldCase{"DateLineOfTheServer", [](HttpResponse&) {},
                  kHead + std::string(kDate) + kEnd, "", settings_of(true, false, kDate)},
        FieldCase{"DateEntryReplacesTheServers", header("date", "Mon, 07 Nov 1994 08:49:37 GMT"),
                  kHead + "date: Mon, 07 Nov 1994 08:49:37 GMT\r\n" + kEnd, "",
                  settings_of(true, false, kDate)}),
    [](const auto& info) { return std::string(info.param.name); });

// The value check reads eight bytes at a time: each byte, at each place of a word and of the tail,
// must get the answer of the byte rule (HTAB, SP, 0x21-0x7E, 0x80-0xFF).
TEST(FieldRules, ValueCheckAgreesWithTheByteRule) {
    // Being a static_assert, this also requires the check to work at compile time. In the refused
    // strings the bad byte lies past the first eight: CR is the eleventh byte, and 0x7f the ninth,
    // alone in the tail.
    static_assert(is_field_value("text/html; charset=\"utf-8\"\t\x80") &&
                  !is_field_value("0123456789\r\n") && !is_field_value("01234567\x7f"));
    // An int, because a counter of one byte would wrap to 0 and never reach 256.
    for (int byte = 0; byte < 256; ++byte) {
        const bool allowed = byte == '\t' || (byte >= 0x20 && byte != 0x7f);
        ASSERT_EQ(is_field_value_byte(static_cast<char>(byte)), allowed) << byte;
        // 19 bytes are two words of eight and a tail of three: places 0-7 and 8-15 fall in the
        // words, 16-18 in the tail. The other bytes are all allowed, so the one placed here
        // decides the result.
        for (std::size_t at = 0; at < 19; ++at) {
            std::string value(19, 'a');
            value[at] = static_cast<char>(byte);
            ASSERT_EQ(is_field_value(value), allowed) << byte << " at " << at;
        }
    }
}

// IMF-fixdate (RFC 9110 section 5.6.7), formatted once for each second.
TEST(DateLine, FormatsTheSecondOnce) {
    // One object serves all the calls, so a text kept from an earlier second would show. The times
    // also go backwards, from 1994 to 1970, which has to give a new text as well.
    DateLine date;
    EXPECT_EQ(date.at(784111777), "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(date.at(0), "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n");
    // The last second of a leap day: 2000 is a leap year because 400 divides it, and one second
    // more would be 1 March.
    EXPECT_EQ(date.at(951868799), "Date: Tue, 29 Feb 2000 23:59:59 GMT\r\n");
    const std::string_view first = date.at(4102444800);
    EXPECT_EQ(first, "Date: Fri, 01 Jan 2100 00:00:00 GMT\r\n");
    // The same address shows that a repeated second is answered from the same storage.
    EXPECT_EQ(date.at(4102444800).data(), first.data());
    // The clock's text cannot be known here, but its size can: days and hours are padded to two
    // digits, so a date line has 37 bytes at any of these times.
    EXPECT_EQ(date.now().size(), first.size());
}

// The map-like access of the ordered lines.
TEST(ResponseHeaders, MapLikeAccessKeepsOrder) {
    ResponseHeaders headers;
    headers["Vary"] = "Accept";
    // add keeps both entries although the names differ only in letter case.
    headers.add("Set-Cookie", "a=1");
    headers.add("set-cookie", "b=2");
    EXPECT_TRUE(headers.contains("VARY"));
    // An ASSERT, since the next line dereferences the iterator.
    ASSERT_NE(headers.find("SET-COOKIE"), headers.end());
    EXPECT_EQ(headers.find("SET-COOKIE")->second, "a=1");
    // false means that an entry was there already. The first Set-Cookie takes the new value in its
    // place, and the second one is removed, which is why three lines are left below and "b=2" is
    // not among them.
    EXPECT_FALSE(headers.insert_or_assign("Set-Cookie", "c=3").second);
    EXPECT_TRUE(headers.insert_or_assign("X-New", "n").second);
    std::vector<std::pair<std::string, std::string>> lines(headers.begin(), headers.end());
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                         {"Vary", "Accept"}, {"Set-Cookie", "c=3"}, {"X-New", "n"}}));
    headers.add("x-new", "m");
    // Removes both spellings and returns how many entries went, which leaves Vary and Set-Cookie.
    EXPECT_EQ(headers.erase("X-NEW"), 2u);
    EXPECT_EQ(headers.erase("absent"), 0u);
    EXPECT_EQ(headers.size(), 2u);
}

TEST(ResponseWriter, AppendsAfterWhatIsQueued) {
    std::string out = "previous";
    append_response(out, response_with(200, "a"));
    EXPECT_EQ(out.substr(0, 8), "previous");
    EXPECT_EQ(out.substr(8, 15), "HTTP/1.1 200 OK");
}

}  // namespace

// A body framed apart from its head (a file, a stream): the head alone, with the framing line of
// its settings, and a handler's Content-Length held to the length it frames.
struct FramingCase {
    const char* name;
    BodyFraming framing;
    // Counts only with LENGTH framing. On the 304 row the 99 must not appear in the head.
    std::uint64_t length;
    std::int32_t status;
    bool with_body;
    const char* length_entry;  // the handler's Content-Length, or null
    // Null and "" mean different things here, so the test looks for null before it makes a
    // string_view of this.
    const char* framing_line;  // the line the head carries, "" for none; null: a handler error
};

class BodyFramingHead : public testing::TestWithParam<FramingCase> {};

TEST_P(BodyFramingHead, HeadAloneWithItsFramingLine) {
    const FramingCase& row = GetParam();
    // A marker that must not turn up in the output. It is 8 bytes long, so the row with the entry
    // "8" and a framed length of 10 shows that the entry is held to the framed length and not to
    // this body.
    HttpResponse response = response_with(row.status, "not sent");
    // Assigning a null pointer to a std::string is undefined, so rows without an entry skip this.
    if (row.length_entry != nullptr) {
        response.headers["Content-Length"] = row.length_entry;
    }
    WriteSettings settings = settings_of(row.with_body, false);
    settings.framing = row.framing;
    settings.length = row.length;
    std::string out;
    const HeadFault fault = append_response(out, response, settings);
    if (row.framing_line == nullptr) {
        EXPECT_TRUE(fault) << out;
        EXPECT_EQ(out, "");
        // Has to return here: the string_view built from framing_line below must not get a null
        // pointer.
        return;
    }
    ASSERT_FALSE(fault) << fault.what;
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
    EXPECT_EQ(out.find("not sent"), std::string::npos) << out;
    const bool has_length = out.find("Content-Length") != std::string::npos;
    const bool chunked = out.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
    const std::string_view line = row.framing_line;
    // Searching for an empty string succeeds at once, so rows that expect no framing line need a
    // test of their own.
    if (line.empty()) {
        EXPECT_FALSE(has_length || chunked) << out;
    } else {
        EXPECT_NE(out.find(line), std::string::npos) << out;
        // The two bools add up as integers; 1 means exactly one framing line, since a head with
        // both could be read in two ways.
        EXPECT_EQ(has_length + chunked, 1) << out;
    }
}

// The status outranks the framing asked for: 204 and 304 carry no framing line, and a chunked 205
// gets "Content-Length: 0". HEAD keeps the line that the same answer with a body would have.
INSTANTIATE_TEST_SUITE_P(
    ResponseWriter, BodyFramingHead,
    testing::Values(
        FramingCase{"LengthOfARange", BodyFraming::LENGTH, 12345, 200, true, nullptr,
                    "Content-Length: 12345\r\n"},
        FramingCase{"LengthOnHead", BodyFraming::LENGTH, 12345, 200, false, nullptr,
                    "Content-Length: 12345\r\n"},
        FramingCase{"LengthEntryThatMatches", BodyFraming::LENGTH, 10, 200, true, "10",
                    "Content-Length: 10\r\n"},
        FramingCase{"LengthEntryThatDiffers", BodyFraming::LENGTH, 10, 200, true, "8", nullptr},
        FramingCase{"Chunked", BodyFraming::CHUNKED, 0, 200, true, nullptr,
                    "Transfer-Encoding: chunked\r\n"},
        FramingCase{"ChunkedOnHead", BodyFraming::CHUNKED, 0, 200, false, nullptr,
                    "Transfer-Encoding: chunked\r\n"},
        FramingCase{"ChunkedWithALengthEntry", BodyFraming::CHUNKED, 0, 200, true, "5", nullptr},
        FramingCase{"EndedByClose", BodyFraming::CLOSE, 0, 200, true, nullptr, ""},
        FramingCase{"NoContentHasNoFraming", BodyFraming::CHUNKED, 0, 204, true, nullptr, ""},
        FramingCase{"NotModifiedHasNoFraming", BodyFraming::LENGTH, 99, 304, true, nullptr, ""},
        FramingCase{"ResetContentHasZero", BodyFraming::CHUNKED, 0, 205, true, nullptr,
                    "Content-Length: 0\r\n"}),
    [](const testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

// The plain answer (its own body, no extra fields, a status that carries a body) has a short
// path of its own; an entry the server writes itself (Connection) sends the same answer down the
// full path, which must give the same bytes for every status, type, body and setting.
TEST(ResponseWriter, PlainAnswerPathMatchesTheFullPath) {
    const std::string date = "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n";
    // 204, 205 and 304 are left out, as they carry no body and so do not take the short path. The
    // loops make 9 * 3 * 5 * 2 * 2 * 2 = 1080 combinations.
    for (std::int32_t status : {200, 201, 299, 302, 404, 418, 500, 503, 599}) {
        for (const char* type : {"text/plain", "", "application/json; charset=utf-8"}) {
            // 9 and 10 stand on either side of the step from one digit to two in Content-Length,
            // and 12345 takes five.
            for (std::size_t body_size : {0u, 1u, 9u, 10u, 12345u}) {
                for (bool with_body : {true, false}) {
                    for (bool closes : {false, true}) {
                        for (bool dated : {false, true}) {
                            HttpResponse plain =
                                response_with(status, std::string(body_size, 'b'), type);
                            // Both branches become a string_view, so the settings refer to the
                            // date string above, which outlives the loops, and not to a temporary.
                            const WriteSettings settings =
                                settings_of(with_body, closes, dated ? date : std::string_view{});
                            HttpResponse full = plain;
                            // The value follows closes, so the entry agrees with the line the
                            // writer adds itself and only the path taken differs.
                            full.headers["Connection"] = closes ? "close" : "keep-alive";
                            std::string plain_bytes;
                            std::string full_bytes;
                            // Two refused answers would both be empty and compare equal, so the
                            // faults are ruled out first.
                            ASSERT_FALSE(append_response(plain_bytes, plain, settings));
                            ASSERT_FALSE(append_response(full_bytes, full, settings));
                            EXPECT_EQ(plain_bytes, full_bytes)
                                << status << " '" << type << "' " << body_size << with_body
                                << closes << dated;
                        }
                    }
                }
            }
        }
    }
}
