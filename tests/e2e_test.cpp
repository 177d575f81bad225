// End-to-end tests of the server binary, in raw bytes on the wire.

#include "e2e_harness.h"
#include "json_reader.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Expected answers

std::string answer(std::string_view status, std::string_view type, std::string_view body,
                   bool close = false) {
    // Tests compare this text byte for byte, so the header order, the spelling and the single
    // space after each colon are part of what is checked. Content-Length counts bytes, not
    // characters, and comes from the body passed in.
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += type;
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::string json_ok(std::string_view body, bool close = false) {
    return answer("200 OK", "application/json", body, close);
}

// `received` is the JSON-escaped text the server is expected to echo.
std::string created(std::string_view received, bool close = false) {
    // The text is pasted in as it stands. A caller whose body holds quotes must pass the escaped
    // form, as the CreateUser row does: a body of {"name":"Al"} is passed with a backslash before
    // each of its four quotes.
    return answer("201 Created", "application/json",
                  R"({"message":"User created","received":")" + std::string(received) + "\"}",
                  close);
}

std::string hello(bool close = false) {
    return answer("200 OK", "text/plain", "Hello, World! HTTP Server with Router\n", close);
}

std::string api_status() {
    return json_ok(R"({"status":"running","version":"1.0"})");
}

std::string not_found() {
    return answer("404 Not Found", "text/plain", "Not Found");
}

std::string request_info(std::string_view query, int headers, size_t body_length) {
    // Method is fixed at 0 because the rows that use this helper all send GET. The header count is
    // of distinct names: Host, X-Dup twice and Accept make 3, not 4. The body length is taken
    // after chunk decoding, so a chunked "abc" counts 3.
    return answer("200 OK", "text/plain",
                  "Method: 0\nPath: /request-info\nQuery: " + std::string(query) +
                      "\nHeaders: " + std::to_string(headers) +
                      "\nBody length: " + std::to_string(body_length) + "\n");
}

// A closing refusal: `status` is "<code> <reason>", and the body is the reason.
std::string refusal(std::string_view status) {
    // Dropping four characters removes the three-digit code and its space, so "400 Bad Request"
    // gives the body "Bad Request". A status shorter than four characters would make substr throw.
    return answer(status, "text/plain", status.substr(4), true);
}

std::string bad_request() { return refusal("400 Bad Request"); }

// A GET / request whose header block (through CR LF CR LF) is exactly `size` bytes long.
std::string head_of_size(size_t size, bool terminated = true) {
    // The padding fills whatever the fixed parts leave. The start is 23 bytes and the ending 4, so
    // a size of 8192 gets 8165 letters. A size below 27 (23 when unterminated) would wrap the
    // unsigned subtraction and ask for a huge string.
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    const size_t tail = terminated ? 4 : 0;
    return start + std::string(size - start.size() - tail, 'p') + (terminated ? "\r\n\r\n" : "");
}

std::string post_users(std::string_view body, std::string_view extra_headers = "") {
    // Extra headers go in front of Content-Length unchanged, so each must bring its own CR LF, as
    // in "Connection: close\r\n".
    return "POST /users HTTP/1.1\r\n" + std::string(extra_headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string body_of(const std::string& answer) {
    // The first blank line ends the head, so a later CR LF CR LF inside the body does no harm.
    // Without a blank line this returns nothing while head_of returns the whole text, so printing
    // both shows malformed data once.
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

std::string head_of(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? answer : answer.substr(0, at + 4);
}

// ---------------------------------------------------------------------------------------------
// The members of a JSON answer, decoded by the tests' strict reader so that tests compare values
// whatever escape style the server picks.

struct JsonMember {
    // Tells the string "7" from the number 7, which would otherwise hold the same text.
    bool is_string = false;
    std::string text;  // decoded UTF-8 for a string, the text of a number
};
using JsonObject = std::map<std::string, JsonMember>;

// ---------------------------------------------------------------------------------------------
// Lifecycle

struct StopSignalRow {
    std::string name;
    int signal;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the row type. It makes failure messages show the row's name instead of a dump of its bytes.
void PrintTo(const StopSignalRow& row, std::ostream* os) { *os << row.name; }

// Built on ServerTest because the test body starts the server itself, twice, and has to control
// when the first instance ends.
class StopSignalTest : public ServerTest, public testing::WithParamInterface<StopSignalRow> {};

TEST_P(StopSignalTest, PrintsBannerStopsCleanlyAndFreesThePort) {
    // A fatal failure inside a helper returns from the helper alone. The macro ends this test as
    // well, so that it does not go on without a server.
    ASSERT_NO_FATAL_FAILURE(start_server());
    ServerProcess& first = server();
    // The pause gives any unwanted extra output time to appear, so the equality below checks that
    // the banner is all that was printed.
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(first.out(), kBanner);
    {
        // An exchange the server closes leaves its side of port 8080 in TIME_WAIT, which must
        // not keep the next instance from listening.
        Client closing;
        ASSERT_CONNECTED(closing);
        ASSERT_TRUE(closing.send_all("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(closing.read_answer(), hello(true));
        // Waiting for the end of stream before the client is destroyed makes the server the side
        // that closes first, and TIME_WAIT stays with that side.
        EXPECT_EQ(closing.wait_eof(), "EOF");
    }
    // An idle open connection must not hold up the stop.
    Client idle;
    ASSERT_CONNECTED(idle);
    ASSERT_TRUE(idle.send_all("GET /api/status HTTP/1.1\r\n\r\n"));
    // Reading the answer proves that the connection was accepted and served, so it is truly open
    // and idle when the signal arrives, not still waiting in the listen queue.
    EXPECT_EQ(idle.read_answer(), api_status());

    first.send_signal(GetParam().signal);
    // An empty result means the timeout passed with the process still running. The assertion after
    // it must therefore come before the status is dereferenced.
    const auto status = first.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value()) << "the server did not exit after the signal";
    // WEXITSTATUS has a meaning only after WIFEXITED holds. A process killed by the signal's
    // default action fails the first half, so the server has to handle the signal and exit with 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    EXPECT_TRUE(std::string_view(first.out()).starts_with(kBanner)) << first.out();
    // Start and end are checked separately, which leaves room for other output between the banner
    // and the shutdown line.
    EXPECT_TRUE(std::string_view(first.out()).ends_with(kShutdownLine)) << first.out();

    // The second instance binds the same port while the client end of the idle connection is still
    // open, and it must then answer a request to prove that it really listens.
    ASSERT_NO_FATAL_FAILURE(start_server());
    Client next;
    ASSERT_CONNECTED(next);
    ASSERT_TRUE(next.send_all("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(next.read_answer(), hello());
}

// The last argument generates a name for each row. GoogleTest requires these names to be unique
// within a suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         testing::ValuesIn(std::vector<StopSignalRow>{{"SIGINT", SIGINT},
                                                                      {"SIGTERM", SIGTERM}}),
                         row_name<StopSignalRow>);

TEST_F(ServerTest, ReportsFailureWhenThePortIsTaken) {
    // The port is taken before the server is spawned, so the server's bind meets a listening
    // socket and not merely an old connection.
    const int holder = listen_on_port(kPort);
    ASSERT_GE(holder, 0) << std::strerror(errno);

    ServerProcess& blocked = spawn_server();
    const auto status = blocked.wait_exit(kProcessTimeout);
    // Released before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the port taken for the tests that follow.
    close(holder);
    ASSERT_TRUE(status.has_value()) << "the server kept running; stdout:\n" << blocked.out();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    // The first line as it always was; the second names the call, the address and the error.
    EXPECT_EQ(blocked.err(), "Failed to start server\nbind *:8080: Address already in use\n");
    // The banner must not be printed before the port is secured, so standard output stays empty on
    // this path.
    EXPECT_EQ(blocked.out(), "");
}

// ---------------------------------------------------------------------------------------------
// One request, one exact answer

struct Exchange {
    // A row holds complete wire data: the request is sent unchanged and the expected text covers
    // the answer from status line to last body byte. The closes flag must agree with the
    // Connection header inside the expected text, since nothing derives one from the other.
    std::string name;
    std::string request;
    std::string expected;
    bool closes = false;  // the answer closes the connection
};
void PrintTo(const Exchange& row, std::ostream* os) { *os << row.name; }

class ExchangeTest : public RunningServerTest, public testing::WithParamInterface<Exchange> {};

// Checks the answer bytes, then either EOF or that the connection still frames the next request.
TEST_P(ExchangeTest, AnswersExactly) {
    const Exchange& row = GetParam();
    Client client;
    ASSERT_CONNECTED(client);
    ASSERT_TRUE(client.send_all(row.request));
    EXPECT_EQ(client.read_answer(), row.expected);
    // A non-closing answer is followed by a second request on the same connection. If the server
    // left body bytes unread, they would be parsed as the start of that request. For
    // NotFoundPostWithBody this shows that "abc" is consumed although no route matched.
    if (row.closes) {
        EXPECT_EQ(client.wait_eof(), "EOF");
    } else {
        ASSERT_TRUE(client.send_all("GET /api/status HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.read_answer(), api_status());
    }
}

// Ids of digits without a leading zero come back as JSON numbers; others, such as 007, -5 and abc,
// come back as strings. The 30-digit id exceeds a 64-bit integer and must keep all its digits. A
// created user's echo stops at 100 bytes, so 150 letters return 100. Rows without a fourth value
// leave the connection open.
const std::vector<Exchange> kRoutes = {
    {"Root", "GET / HTTP/1.1\r\n\r\n", hello()},
    {"ApiStatus", "GET /api/status HTTP/1.1\r\nHost: a\r\n\r\n", api_status()},
    {"UserList", "GET /users HTTP/1.1\r\n\r\n",
     json_ok(R"({"users":[{"id":1,"name":"Alice"},{"id":2,"name":"Bob"}]})")},
    {"UserNumericId", "GET /users/123 HTTP/1.1\r\n\r\n", json_ok(R"({"id":123,"name":"User123"})")},
    {"UserIdBeforeQuery", "GET /users/7?x=1 HTTP/1.1\r\n\r\n",
     json_ok(R"({"id":7,"name":"User7"})")},
    {"UserLongDigitId", "GET /users/123456789012345678901234567890 HTTP/1.1\r\n\r\n",
     json_ok(R"({"id":123456789012345678901234567890,)"
             R"("name":"User123456789012345678901234567890"})")},
    {"UserAlphaId", "GET /users/abc HTTP/1.1\r\n\r\n",
     json_ok(R"({"id":"abc","name":"Userabc"})")},
    {"UserLeadingZeroId", "GET /users/007 HTTP/1.1\r\n\r\n",
     json_ok(R"({"id":"007","name":"User007"})")},
    {"UserNegativeId", "GET /users/-5 HTTP/1.1\r\n\r\n", json_ok(R"({"id":"-5","name":"User-5"})")},
    {"UserPut", "PUT /users/123 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
     json_ok(R"({"message":"User 123 updated"})")},
    {"UserPutAlpha", "PUT /users/abc HTTP/1.1\r\n\r\n", json_ok(R"({"message":"User abc updated"})")},
    {"UserDelete", "DELETE /users/123 HTTP/1.1\r\n\r\n",
     json_ok(R"({"message":"User 123 deleted"})")},
    {"CreateUser", post_users(R"({"name":"Al"})"), created(R"({\"name\":\"Al\"})")},
    {"CreateUserWithoutBody", "POST /users HTTP/1.1\r\n\r\n", created("")},
    {"CreateUserKeepsFirst100Bytes", post_users(std::string(150, 'x')),
     created(std::string(100, 'x'))},
    {"RequestInfoPlain", "GET /request-info HTTP/1.1\r\nHost: a\r\n\r\n", request_info("", 1, 0)},
    {"RequestInfoQueryAndRepeatedHeader",
     "GET /request-info?x=1&y=2 HTTP/1.1\r\nHost: a\r\nX-Dup: 1\r\nX-Dup: 2\r\nAccept: */*\r\n\r\n",
     request_info("x=1&y=2", 3, 0)},
    {"RequestInfoBody", "GET /request-info?q HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
     request_info("q", 1, 5)},
    {"RequestInfoChunkedBody",
     "GET /request-info HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     request_info("", 1, 3)},
    {"NotFoundPath", "GET /nope HTTP/1.1\r\n\r\n", not_found()},
    {"NotFoundDeepPath", "GET /users/1/extra HTTP/1.1\r\n\r\n", not_found()},
    {"NotFoundOptions", "OPTIONS /users HTTP/1.1\r\n\r\n", not_found()},
    {"NotFoundPatch", "PATCH /users/1 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", not_found()},
    {"NotFoundPostWithBody", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", not_found()},
    {"NotFoundDeleteList", "DELETE /users HTTP/1.1\r\n\r\n", not_found()},
    {"EmptyLinesBeforeRequest", "\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", hello()},
    {"MalformedRequestLine", "GET/\r\n\r\n", bad_request(), true},
};
// The same test body runs for two tables. The prefix, Routes here and Refusals below, keeps the
// generated test names apart.
INSTANTIATE_TEST_SUITE_P(Routes, ExchangeTest, testing::ValuesIn(kRoutes), row_name<Exchange>);

// Every row closes, since after a refusal the start of the next request is not reliably known.
// Nineteen nines parse as a number that is too large, giving 413, while twenty digits give 400
// although their value is 5. Chunk size 100001 is hexadecimal for 1048577, one over the limit, and
// is refused before any chunk data arrives. In ChunkDataUnended the size is 2, so the "c" of "abc"
// stands where CR LF is due.
const std::vector<Exchange> kRefusals = {
    {"HeaderBlockOverLimit", head_of_size(8193), refusal("431 Request Header Fields Too Large"),
     true},
    {"HeaderBlockOverLimitUnterminated", head_of_size(9000, false),
     refusal("431 Request Header Fields Too Large"), true},
    {"ContentLengthOverLimit", "POST /users HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
     refusal("413 Content Too Large"), true},
    {"ContentLength19Digits", "POST /users HTTP/1.1\r\nContent-Length: 9999999999999999999\r\n\r\n",
     refusal("413 Content Too Large"), true},
    {"ContentLength20Digits",
     "POST /users HTTP/1.1\r\nContent-Length: 00000000000000000005\r\n\r\nhello", bad_request(),
     true},
    {"ContentLengthLetters", "POST /users HTTP/1.1\r\nContent-Length: abc\r\n\r\n", bad_request(),
     true},
    {"ContentLengthNegative", "POST /users HTTP/1.1\r\nContent-Length: -1\r\n\r\n", bad_request(),
     true},
    {"ContentLengthPlusSign", "POST /users HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello",
     bad_request(), true},
    {"ContentLengthEmpty", "POST /users HTTP/1.1\r\nContent-Length: \r\n\r\n", bad_request(), true},
    {"ContentLengthLowercaseName", "POST /users HTTP/1.1\r\ncontent-length: 5x\r\n\r\nhello",
     bad_request(), true},
    {"ContentLengthConflict",
     "POST /users HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", bad_request(),
     true},
    {"LoneCarriageReturn", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", bad_request(), true},
    {"BareLineFeedInHeaders", "GET / HTTP/1.1\r\nHost: a\nX-B: b\r\n\r\n", bad_request(), true},
    {"BareLineFeedAfterRequestLine", "GET / HTTP/1.1\nHost: a\r\n\r\n", bad_request(), true},
    {"HeaderLineStartsWithSpace", "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", bad_request(),
     true},
    {"HeaderLineStartsWithTab", "GET / HTTP/1.1\r\nHost: a\r\n\tfolded\r\n\r\n", bad_request(),
     true},
    {"SpaceBeforeColonContentLength", "POST /users HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello",
     bad_request(), true},
    {"TabBeforeColonContentLength", "POST /users HTTP/1.1\r\nContent-Length\t: 5\r\n\r\nhello",
     bad_request(), true},
    {"SpaceBeforeColonTransferEncoding",
     "POST /users HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", bad_request(), true},
    {"TransferEncodingWithContentLength",
     "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
     bad_request(), true},
    {"TransferEncodingHttp10", "POST /users HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
     bad_request(), true},
    {"TransferEncodingNotChunked", "POST /users HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     bad_request(), true},
    {"TransferEncodingBeforeChunked",
     "POST /users HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     refusal("501 Not Implemented"), true},
    {"TransferEncodingTwoLines",
     "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     bad_request(), true},
    {"ChunkSizeNotHex", "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
     bad_request(), true},
    {"ChunkDataUnended",
     "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", bad_request(),
     true},
    {"ChunkedBodyOverLimit",
     "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
     refusal("413 Content Too Large"), true},
};
INSTANTIATE_TEST_SUITE_P(Refusals, ExchangeTest, testing::ValuesIn(kRefusals),
                         row_name<Exchange>);

// Values right at the limits are accepted, on one persistent connection.
TEST_F(RunningServerTest, AcceptsValuesAtTheLimits) {
    Client client;
    ASSERT_CONNECTED(client);
    // 8192 bytes is the largest header block accepted; the HeaderBlockOverLimit row sends one byte
    // more and gets 431.
    ASSERT_TRUE(client.send_all(head_of_size(8192)));
    EXPECT_EQ(client.read_answer(), hello());

    // 1048576 bytes is 1024 times 1024, the largest body accepted. The first three bytes differ
    // from the rest, so the echo of "big" and 97 letters b proves that it was taken from the start
    // of the body.
    std::string body(1048576, 'b');
    body.replace(0, 3, "big");
    // A body of this size takes many socket writes, so it gets a longer time limit than the small
    // requests.
    ASSERT_TRUE(client.send_all(post_users(body), 30s));
    EXPECT_EQ(client.read_answer(), created(body.substr(0, 100)));

    // Repeated Content-Length lines are accepted when their values agree. The
    // ContentLengthConflict row shows that 5 and 6 together are refused.
    ASSERT_TRUE(client.send_all(
        "POST /users HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_EQ(client.read_answer(), created("abc"));
    // Leftover bytes from any of the three bodies would be parsed as a further request and draw
    // another answer, which this wait would catch.
    EXPECT_EQ(client.silence_for(), "");
}

// ---------------------------------------------------------------------------------------------
// Framing across writes and pipelining

struct SplitRow {
    std::string name;
    std::string request;
    std::string expected;
};
void PrintTo(const SplitRow& row, std::ostream* os) { *os << row.name; }

class SplitRequestTest : public RunningServerTest, public testing::WithParamInterface<SplitRow> {};

// One connection per split point, each with the two parts in separate writes.
TEST_P(SplitRequestTest, AnswersOnceCompleteWhateverTheSplitPoint) {
    const SplitRow& row = GetParam();
    const std::string_view request = row.request;
    // Starting at 1 and stopping before the size keeps both parts non-empty. The cuts fall at
    // every place inside the request, including between CR and LF, within a header name and within
    // a chunk-size line.
    for (size_t split = 1; split < request.size(); ++split) {
        Client client;
        ASSERT_CONNECTED(client);
        // The pause between the writes makes it likely that the server reads the first part alone
        // and has to resume parsing; without it both parts could arrive in one read.
        ASSERT_TRUE(client.send_in_pieces({request.substr(0, split), request.substr(split)}, 5ms));
        EXPECT_EQ(client.read_answer(), row.expected) << "split after byte " << split;
    }
}

// Every byte in a write of its own, twice on one connection.
TEST_P(SplitRequestTest, AnswersARequestSentOneByteAtATime) {
    const SplitRow& row = GetParam();
    const std::string_view request = row.request;
    std::vector<std::string_view> bytes;
    // The views point into the row's request, which outlives the test body, so no bytes are
    // copied.
    for (size_t i = 0; i < request.size(); ++i) {
        bytes.push_back(request.substr(i, 1));
    }
    Client client;
    ASSERT_CONNECTED(client);
    // The second round checks that the parser starts afresh after an answer; state left over from
    // the first request would spoil it.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.send_in_pieces(bytes, 1ms));
        EXPECT_EQ(client.read_answer(), row.expected) << "round " << round;
    }
    EXPECT_EQ(client.silence_for(), "");
}

// RequestInfoWithBody counts Host, X-Long-Name and Content-Length, hence 3 headers. In the chunked
// row the extension "x=y" and the trailer must be dropped: the chunks "hello" (5 bytes) and "
// world" (6 bytes, with its space) join to the 11 bytes of "hello world".
INSTANTIATE_TEST_SUITE_P(
    Requests, SplitRequestTest,
    testing::ValuesIn(std::vector<SplitRow>{
        {"RequestInfoWithBody",
         "GET /request-info?a=1 HTTP/1.1\r\nHost: h\r\nX-Long-Name: value\r\n"
         "Content-Length: 5\r\n\r\nhello",
         request_info("a=1", 3, 5)},
        {"CreateUser", post_users("hello world"), created("hello world")},
        {"CreateUserChunked",
         "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
         created("hello world")},
    }),
    row_name<SplitRow>);

// A header block that does not complete in time: the server closes the connection silently,
// about ten seconds after its first byte, and serves others meanwhile.
TEST_F(RunningServerTest, ClosesAHeaderBlockThatTakesTooLong) {
    Client slow;
    ASSERT_CONNECTED(slow);
    // A valid request line and one header without the final blank line, so the server has no error
    // to report and can only wait for more.
    ASSERT_TRUE(slow.send_all("GET / HTTP/1.1\r\nHost: a\r\n"));
    // Eight quiet seconds rule out an early close. The five-second wait at the end then sets the
    // upper bound, so together they bracket the ten-second limit without needing exact timing.
    EXPECT_EQ(slow.silence_for(8s), "");
    Client other;
    ASSERT_CONNECTED(other);
    ASSERT_TRUE(other.send_all("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(other.read_answer(), hello());
    EXPECT_EQ(slow.wait_eof(5s), "EOF");
}

// HEAD gets the 404's head and no body: the answer pipelined behind it starts right after.
TEST_F(RunningServerTest, HeadAnswerHasNoBody) {
    Client client;
    ASSERT_CONNECTED(client);
    ASSERT_TRUE(client.send_all("HEAD / HTTP/1.1\r\n\r\nGET /api/status HTTP/1.1\r\n\r\n"));
    // Content-Length stays 9, the length of "Not Found", although no body follows.
    const std::string head =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
        "Connection: keep-alive\r\n\r\n";
    // Reads a fixed number of bytes, because a reader that trusted Content-Length here would take
    // the first nine bytes of the next answer for the body.
    EXPECT_EQ(client.read_bytes(head.size() + api_status().size()), head + api_status());
    EXPECT_EQ(client.silence_for(), "");
}

// A close that arrives together with the last request is seen: the requests are answered, then
// the server closes its side too, whether the end of stream came in the same segment as the
// bytes or just after.
TEST_F(RunningServerTest, AnswersThenClosesWhenThePeerFinishesSending) {
    for (const auto gap : {0ms, 20ms}) {
        Client client;
        ASSERT_CONNECTED(client);
        ASSERT_TRUE(client.send_all("GET / HTTP/1.1\r\n\r\nGET /api/status HTTP/1.1\r\n\r\n"));
        std::this_thread::sleep_for(gap);
        // Ends the client's sending direction while it keeps receiving, so the server sees the end
        // of stream with both answers still to be delivered.
        ASSERT_TRUE(client.finish_sending());
        EXPECT_EQ(client.read_answer(), hello());
        EXPECT_EQ(client.read_answer(), api_status());
        EXPECT_EQ(client.wait_eof(), "EOF");
    }
}

TEST_F(RunningServerTest, AnswersTenPipelinedRequestsInOrder) {
    // GET, PUT and POST (with bodies) mixed, with stray empty lines between some of them.
    std::string stream = "\r\n";
    std::vector<std::string> expected;
    // The remainder picks the method: 1, 4, 7 and 10 are GET, 2, 5 and 8 are PUT, 3, 6 and 9 are
    // POST. The id appears in each expected answer, so a swapped, lost or repeated answer shows up
    // as a mismatch.
    for (int i = 1; i <= 10; ++i) {
        const std::string id = std::to_string(i);
        if (i % 3 == 1) {
            stream += "GET /users/" + id + " HTTP/1.1\r\n\r\n";
            expected.push_back(json_ok(R"({"id":)" + id + R"(,"name":"User)" + id + "\"}"));
        } else if (i % 3 == 2) {
            // Taking one character of the id keeps the body at three bytes, matching the fixed
            // Content-Length; for 8 it is "v=8".
            stream += "PUT /users/" + id + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nv=" + id.back();
            expected.push_back(json_ok(R"({"message":"User )" + id + " updated\"}"));
        } else {
            // The CR LF added here lies outside the declared body. The server has to skip it
            // before the next request line, as it does with the one that opens the stream.
            stream += post_users("n" + id) + "\r\n";
            expected.push_back(created("n" + id));
        }
    }
    Client client;
    ASSERT_CONNECTED(client);
    // The whole stream is sent before any answer is read, so the server must frame the requests by
    // itself and cannot rely on the client's pace.
    ASSERT_TRUE(client.send_all(stream));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(client.read_answer(), expected[i]) << "answer " << i + 1;
    }
    EXPECT_EQ(client.silence_for(), "");
}

// ---------------------------------------------------------------------------------------------
// Persistence

class PersistenceTest : public RunningServerTest, public testing::WithParamInterface<Exchange> {};

// A closing answer ends the stream even with another request pipelined behind it; a persistent
// one leaves the connection open for the same request again.
TEST_P(PersistenceTest, ClosesOnlyWhenTheRequestAsks) {
    const Exchange& row = GetParam();
    Client client;
    ASSERT_CONNECTED(client);
    if (row.closes) {
        // The second request is sent in the same call as the first. An answer to it would arrive
        // before the end of stream and fail the check below.
        ASSERT_TRUE(client.send_all(row.request + "GET /api/status HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.read_answer(), row.expected);
        EXPECT_EQ(client.wait_eof(), "EOF");
    } else {
        ASSERT_TRUE(client.send_all(row.request));
        EXPECT_EQ(client.read_answer(), row.expected);
        // Waiting before the repeat shows that the connection stays idle after its answer; only
        // then is the same request sent again.
        EXPECT_EQ(client.silence_for(), "");
        ASSERT_TRUE(client.send_all(row.request));
        EXPECT_EQ(client.read_answer(), row.expected);
    }
}

// The protocol version sets the default: 1.1 stays open unless asked to close, 1.0 closes unless
// asked to stay open. The answer's Connection header has to state the outcome, which is why the
// closing rows expect hello(true).
INSTANTIATE_TEST_SUITE_P(
    Connections, PersistenceTest,
    testing::ValuesIn(std::vector<Exchange>{
        {"Http11Default", "GET / HTTP/1.1\r\n\r\n", hello(), false},
        {"Http11Close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", hello(true), true},
        {"Http11CloseLowercaseName", "GET / HTTP/1.1\r\nconnection: close\r\n\r\n", hello(true),
         true},
        {"Http11CloseWithBody", post_users("abc", "Connection: close\r\n"), created("abc", true),
         true},
        {"Http10Default", "GET / HTTP/1.0\r\n\r\n", hello(true), true},
        {"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", hello(), false},
        {"Http10KeepAliveWithBody",
         "POST /users HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi",
         created("hi"), false},
    }),
    row_name<Exchange>);

// ---------------------------------------------------------------------------------------------
// Expect: 100-continue

struct ContinueRow {
    // The expected text includes the interim answer where one is due, so a missing or unwanted one
    // changes the bytes compared.
    std::string name;
    std::string head;       // sent first
    std::string late_body;  // sent after a pause, in two writes
    std::string expected;   // every byte the server sends
    bool closes = false;
};
void PrintTo(const ContinueRow& row, std::ostream* os) { *os << row.name; }

class ContinueTest : public RunningServerTest, public testing::WithParamInterface<ContinueRow> {};

TEST_P(ContinueTest, SendsTheInterimAnswerOnlyWhileTheBodyIsAwaited) {
    const ContinueRow& row = GetParam();
    Client client;
    ASSERT_CONNECTED(client);
    ASSERT_TRUE(client.send_all(row.head));
    // Gives the server time to handle the head alone and decide on the interim answer. If the body
    // followed at once, the server might already have it and rightly send none.
    std::this_thread::sleep_for(100ms);
    if (!row.late_body.empty()) {
        const std::string_view body = row.late_body;
        // For "hello" the half is 2, so "he" and "llo" go separately. The server must not send a
        // second interim answer while it waits for the rest.
        const size_t half = body.size() / 2;
        ASSERT_TRUE(client.send_in_pieces({body.substr(0, half), body.substr(half)}, 50ms));
    }
    EXPECT_EQ(client.read_bytes(row.expected.size()), row.expected);
    // A closing row must reach the end of stream right after the expected bytes; for the others,
    // silence shows that no extra interim or final answer follows.
    EXPECT_EQ(row.closes ? client.wait_eof() : client.silence_for(), row.closes ? "EOF" : "");
}

// BodyAfterHead is the one row that gets an interim answer. The others have no reason for it: the
// body came with the head, its length is 0, the client speaks HTTP/1.0, or the declared length is
// refused outright.
INSTANTIATE_TEST_SUITE_P(
    Expect, ContinueTest,
    testing::ValuesIn(std::vector<ContinueRow>{
        {"BodyAfterHead",
         "POST /users HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello",
         std::string(kContinue) + created("hello")},
        {"BodyWithHead",
         "POST /users HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", "",
         created("hello")},
        {"EmptyBody", "POST /users HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
         "", created("")},
        {"Http10", "POST /users HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         "hello", created("hello", true), true},
        {"BodyOverLimit",
         "POST /users HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n", "",
         refusal("413 Content Too Large"), true},
    }),
    row_name<ContinueRow>);

// Each request awaiting its body gets its own interim answer, on a persistent connection.
TEST_F(RunningServerTest, SendsTheInterimAnswerForEachRequest) {
    Client client;
    ASSERT_CONNECTED(client);
    // The loop variable is a std::string, so each literal is converted and its size is the body
    // length.
    for (const std::string body : {"first", "second"}) {
        ASSERT_TRUE(client.send_all("POST /users HTTP/1.1\r\nExpect: 100-continue\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
        // The body is held back until the interim answer has been read, as a client that honours
        // the expectation would do.
        EXPECT_EQ(client.read_answer(), kContinue);
        ASSERT_TRUE(client.send_all(body));
        EXPECT_EQ(client.read_answer(), created(body));
    }
    EXPECT_EQ(client.silence_for(), "");
}

// ---------------------------------------------------------------------------------------------
// JSON answers stay valid whatever the input

// Checks that an answer is `status` with a JSON object body, and returns the object's members.
JsonObject json_members(const std::string& got, std::string_view status) {
    // The checks here are non-fatal so that the function can return a value. After a failure the
    // map may be empty or partial, and the caller's own checks then report further differences.
    EXPECT_TRUE(std::string_view(got).starts_with(
        "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\n"))
        << got;
    const auto value = test_json::parse_json(body_of(got));
    // False when parsing failed or gave another kind of value. The loop tests it first, so the
    // value is not dereferenced in that case.
    const bool object = value && value->kind == test_json::JsonValue::Kind::OBJECT;
    EXPECT_TRUE(object) << "not a JSON object: " << body_of(got);
    JsonObject members;
    for (std::size_t i = 0; object && i < value->keys.size(); ++i) {
        // Keys and items are parallel: the item at an index belongs to the key at the same index.
        const test_json::JsonValue& item = value->items[i];
        const bool is_string = item.kind == test_json::JsonValue::Kind::STRING;
        // Inserting into a map would silently drop a repeated key. Checking the result turns a
        // duplicate, such as one smuggled in through an unescaped quote, into a failure.
        EXPECT_TRUE(members.emplace(value->keys[i], JsonMember{is_string, item.text}).second)
            << "duplicate key " << value->keys[i] << " in " << body_of(got);
    }
    return members;
}

std::string string_member(const JsonObject& members, const std::string& key) {
    // Returns a marker text in place of an error, so the caller's comparison fails with the reason
    // in view. A member holding the number 12 gives "<not a string: 12>".
    const auto it = members.find(key);
    if (it == members.end()) {
        return "<no member " + key + ">";
    }
    return it->second.is_string ? it->second.text : "<not a string: " + it->second.text + ">";
}

struct HostileIdRow {
    std::string name;
    std::string id;           // raw bytes of the path segment
    std::string decoded;      // the id the JSON string must decode to
    std::string exact_body;   // when set, the exact GET answer body
};
void PrintTo(const HostileIdRow& row, std::ostream* os) { *os << row.name; }

class HostileIdTest : public RunningServerTest, public testing::WithParamInterface<HostileIdRow> {};

TEST_P(HostileIdTest, EchoesTheIdAsAValidJsonString) {
    const HostileIdRow& row = GetParam();
    Client client;
    ASSERT_CONNECTED(client);
    ASSERT_TRUE(client.send_all("GET /users/" + row.id + " HTTP/1.1\r\n\r\n"));
    const std::string got = client.read_answer();
    const JsonObject user = json_members(got, "200 OK");
    // Exactly two members are allowed. An id whose quote was not escaped could end the string
    // early and add members of its own.
    EXPECT_EQ(user.size(), 2u) << body_of(got);
    EXPECT_EQ(string_member(user, "id"), row.decoded);
    EXPECT_EQ(string_member(user, "name"), "User" + row.decoded);
    if (!row.exact_body.empty()) {
        EXPECT_EQ(body_of(got), row.exact_body);
    }
    // The same id then goes through PUT and DELETE on the same connection, since those answers
    // place it inside a longer message.
    for (const auto& [method, verb] : {std::pair{"PUT", "updated"}, std::pair{"DELETE", "deleted"}}) {
        ASSERT_TRUE(client.send_all(std::string(method) + " /users/" + row.id +
                                    " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
        const std::string changed = client.read_answer();
        const JsonObject message = json_members(changed, "200 OK");
        EXPECT_EQ(message.size(), 1u) << body_of(changed);
        EXPECT_EQ(string_member(message, "message"),
                  "User " + row.decoded + " " + verb) << method;
    }
}

// No id here is made of digits alone, because such an id would come back as a number and
// string_member would report it. The percent-encoded row shows that %22 is echoed literally and
// not decoded to a quote. An empty last field leaves the escape style open and checks the decoded
// value alone.
INSTANTIATE_TEST_SUITE_P(
    Ids, HostileIdTest,
    testing::ValuesIn(std::vector<HostileIdRow>{
        {"PercentEncodedQuote", "a%22b", "a%22b", R"({"id":"a%22b","name":"Usera%22b"})"},
        {"RawQuote", "a\"b", "a\"b", R"({"id":"a\"b","name":"Usera\"b"})"},
        {"Backslash", "a\\b", "a\\b", R"({"id":"a\\b","name":"Usera\\b"})"},
        {"QuoteAndBraces", "\"}{\"", "\"}{\"", ""},
        {"DigitsThenLetter", "12a", "12a", R"({"id":"12a","name":"User12a"})"},
    }),
    row_name<HostileIdRow>);

// A target holds only bytes from '!' to '~' on the wire: ids with control bytes, DEL or bytes of
// UTF-8, valid or not, are refused with 400 and a close before any handler sees them (their
// escaping in JSON is the handlers' own test's).
TEST_F(RunningServerTest, RefusesIdsOutsideVisibleAscii) {
    // The literals are split after the escapes because \x takes every hexadecimal digit that
    // follows: written as one piece, "a\x01b" would be "a" and the single byte 0x1B.
    for (const std::string id : {"a\x01" "b", "a\x7f", "a\xFF" "b", "a\xC3", "caf\xC3\xA9", "\xC0\x80",
                                 "\xED\xA0\x80", "\xF0\x9F\x98"}) {
        // A fresh connection for each id, as a refusal closes the one it was sent on.
        Client client;
        ASSERT_CONNECTED(client);
        ASSERT_TRUE(client.send_all("GET /users/" + id + " HTTP/1.1\r\n\r\n"));
        // Compares the status line without its CR LF: "HTTP/1.1 " is 9 characters, "400 " is 4 and
        // "Bad Request" is 11, making 24.
        EXPECT_EQ(client.read_answer().substr(0, 24), "HTTP/1.1 400 Bad Request") << "id of " << id.size() << " bytes: " << testing::PrintToString(id);
    }
}

struct HostileBodyRow {
    std::string name;
    std::string body;
    // Left empty for malformed sequences that decoders may replace with differing numbers of
    // U+FFFD. Such rows still require an answer that parses as strict JSON with exactly two
    // members.
    std::optional<std::string> decoded;  // what "received" must decode to, when unambiguous
    std::string exact_received;          // when set, the exact escaped text in the answer
};
void PrintTo(const HostileBodyRow& row, std::ostream* os) { *os << row.name; }

class HostileBodyTest : public RunningServerTest,
                        public testing::WithParamInterface<HostileBodyRow> {};

TEST_P(HostileBodyTest, EchoesTheBodyAsAValidJsonString) {
    const HostileBodyRow& row = GetParam();
    Client client;
    ASSERT_CONNECTED(client);
    ASSERT_TRUE(client.send_all(post_users(row.body)));
    const std::string got = client.read_answer();
    const JsonObject members = json_members(got, "201 Created");
    EXPECT_EQ(members.size(), 2u) << body_of(got);
    EXPECT_EQ(string_member(members, "message"), "User created");
    const std::string received = string_member(members, "received");
    if (row.decoded) {
        EXPECT_EQ(received, *row.decoded);
    }
    if (!row.exact_received.empty()) {
        // Compares the entire answer, so the escape style and the Content-Length of the escaped
        // text are checked along with the value.
        EXPECT_EQ(got, created(row.exact_received));
    }
}

// With 99 bytes in front, the next byte of a body is the hundredth, the last one that can be
// echoed.
const std::string k99 = std::string(99, 'a');

// The cut is at 100 raw bytes, before escaping, so a quote at byte 100 is kept and its escaped
// form is 101 bytes. A character that would cross the cut is dropped whole: 98 + 2 bytes fit, but
// 99 + 2 leave 99. An invalid byte at 100 is kept and becomes the three bytes of U+FFFD. The
// NulByte row passes a length, because a plain C string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HostileBodyTest,
    testing::ValuesIn(std::vector<HostileBodyRow>{
        {"Quotes", "say \"hi\"", "say \"hi\"", R"(say \"hi\")"},
        {"BackslashAndNewline", "a\\b\nc\td", "a\\b\nc\td", ""},
        {"NulByte", std::string("a\0b", 3), std::string("a\0b", 3), ""},
        {"ControlBytes", "\x01\x1f\x7f", "\x01\x1f\x7f", ""},
        {"InvalidByteFF", "x\xFFy", "x\xEF\xBF\xBDy", ""},
        {"TruncatedSequenceBeforeAscii", "x\xC3(", "x\xEF\xBF\xBD(", ""},
        {"OverlongNul", "x\xC0\x80y", std::nullopt, ""},
        {"EncodedSurrogate", "x\xED\xA0\x80y", std::nullopt, ""},
        {"AboveUnicodeRange", "x\xF4\x90\x80\x80y", std::nullopt, ""},
        {"LoneContinuationBytes", "\x80\xBF", std::nullopt, ""},
        {"TwoByteCharacterFitsAt100", std::string(98, 'a') + "\xC3\xA9" + "zz",
         std::string(98, 'a') + "\xC3\xA9", ""},
        {"TwoByteCharacterAcross100", k99 + "\xC3\xA9", k99, ""},
        {"ThreeByteCharacterAcross100", std::string(98, 'a') + "\xE2\x82\xAC",
         std::string(98, 'a'), ""},
        {"FourByteCharacterAcross100", std::string(97, 'a') + "\xF0\x9F\x98\x80",
         std::string(97, 'a'), ""},
        {"FourByteCharacterStartsAt100", k99 + "\xF0\x9F\x98\x80", k99, ""},
        {"QuoteAt100", k99 + "\"\"\"", k99 + "\"", k99 + "\\\""},
        {"BackslashAt100", k99 + "\\zz", k99 + "\\", k99 + "\\\\"},
        {"ControlByteAt100", k99 + "\x01zz", k99 + "\x01", ""},
        {"InvalidByteAt100", k99 + "\xFFzz", k99 + "\xEF\xBF\xBD", ""},
    }),
    row_name<HostileBodyRow>);

// ---------------------------------------------------------------------------------------------
// A client that never reads its answers must not stall anyone else

TEST_F(RunningServerTest, KeepsServingOthersWhileAClientDoesNotRead) {
    // At 1043 bytes a request this is about 20.9 million bytes, meant to exceed what the socket
    // buffers and the server will take while no answer is read.
    constexpr int kRequests = 20000;
    const std::string pad(1000, 'p');
    const auto request_for = [&](int i) {
        char index[8];
        // Five digits cover 0 to 19999 at a fixed width, which gives all requests the same size;
        // the division of the sent bytes further down depends on that. The index also makes each
        // answer distinct.
        std::snprintf(index, sizeof index, "%05d", i);
        return "i=" + std::string(index) + "&pad=" + pad;
    };
    std::string stream;
    const size_t request_size = ("GET /request-info?" + request_for(0) + " HTTP/1.1\r\n\r\n").size();
    stream.reserve(request_size * kRequests);
    for (int i = 0; i < kRequests; ++i) {
        stream += "GET /request-info?" + request_for(i) + " HTTP/1.1\r\n\r\n";
    }

    Client hog;
    ASSERT_CONNECTED(hog);
    // Sends until the server stops taking more (its answers back up) or everything is sent.
    const size_t sent = hog.send_until_stalled(stream, 1s, 30s);
    // Rounds down, so a request cut off by the stall is not counted; no answer to it can be
    // expected. For example, 2000000 bytes sent make 1917 complete requests.
    const size_t complete = sent / request_size;
    // Without this, a server that took no full request would skip the loop below and pass
    // unnoticed.
    ASSERT_GT(complete, 0u);

    Client other;
    ASSERT_CONNECTED(other);
    // The first client still has not read anything. The short limits here turn a server blocked on
    // that client into a failure instead of a long wait.
    ASSERT_TRUE(other.send_all("GET /api/status HTTP/1.1\r\n\r\n", 2s));
    EXPECT_EQ(other.read_answer(2s), api_status());

    // The unread answers were kept, and come in order.
    for (size_t i = 0; i < complete; ++i) {
        const std::string got = hog.read_answer();
        // The requests carry no headers and no body, hence the two zeros. The echoed index ties
        // each answer to its place in the stream.
        const std::string expected = request_info(request_for(static_cast<int>(i)), 0, 0);
        // Compared by hand so that the first mismatch ends the loop. One lost answer would shift
        // all the later ones and print thousands of failures, and the excerpt leaves out most of
        // the padding.
        if (got != expected) {
            ADD_FAILURE() << "answer " << i << " of " << complete << " complete requests:\n"
                          << head_of(got) << body_of(got).substr(0, 80);
            break;
        }
    }
}

}  // namespace
