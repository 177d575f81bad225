/*
 * Feeds HTTP byte streams to a RequestStream and checks which requests, interim answers and
 * refusals come out, and that the result does not depend on how the bytes are cut into reads. Most
 * cases go through frame_stream, which hands one stream its pieces in turn while a Recorder turns
 * the callbacks into a list of events. expect_same_however_cut repeats that for several cuts of
 * the same bytes and compares each list with the expected one. BothParses listens to the same
 * callbacks to compare two ways of parsing a framed request. One RequestStream serves all pieces
 * of a stream, because an unfinished request carries over from one piece to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exact_buffer.h"
#include "http/fixed_answers.h"
#include "http/request_framer.h"
#include "http/request_parser.h"
#include "http/request_stream.h"

using namespace hs;

namespace {

// Lists what the request stream finds: each complete request's text (a chunked body decoded),
// "100" for an interim answer, and the fixed answer of a refusal.
struct Recorder {
    // Belongs to the caller, so the list must outlive the recorder. Entries are added in callback
    // order, and the comparisons rely on that order as well as on the text.
    std::vector<std::string>& events;
    // Set by the first refusal and never cleared. frame_stream reads it to stop feeding, and
    // stopped() reports it to the stream.
    bool refused_one = false;

    bool stopped() const { return refused_one; }
    bool full() const { return false; }
    // Admits every body, so a refusal in the list comes from the framing rules and not from a
    // decision of the recorder. body_refused accordingly adds no event.
    bool admits_body(std::span<char>, const FrameState&) const { return true; }
    void body_refused(std::string_view) {}
    void interim_continue() { events.emplace_back("100"); }
    // Keeps the answer's text alone, so a case can tell a 400 from a 413 or a 501 but does not
    // check the second argument.
    void refused(std::string_view answer, std::string_view) {
        events.emplace_back(answer);
        refused_one = true;
    }
    // Copies the text into a string of its own, so the event stays valid after the piece that
    // completed the request is freed. The framer's findings are ignored here; BothParses is the
    // one that uses them.
    void request(std::string_view text, const FrameState&, const HeadIndex&, bool) { events.emplace_back(text); }
};

// Frames a byte stream that arrives in `pieces` through the server's request stream, each piece
// in a buffer of exactly its size, and lists what comes out, with "pending" when a request is
// left incomplete at the end.
std::vector<std::string> frame_stream(const std::vector<std::string>& pieces) {
    // Lists the events of one connection's worth of bytes. Requests that were complete before a
    // refusal stay in the list ahead of it: RefusalAfterAnsweredRequest gives the text of kGet,
    // then the 400 answer.
    std::vector<std::string> events;
    Recorder recorder{events};
    RequestStream stream;
    for (const std::string& piece : pieces) {
        // Lives for one round of the loop. A request spread over several pieces therefore has to
        // be kept by the stream itself: reading an earlier piece later would touch freed memory,
        // which AddressSanitizer reports just like a read past the end.
        ExactBuffer bytes(piece);
        stream.feed(bytes.span(), FrameLimits{}, recorder);
        // Nothing is fed after a refusal, and "pending" is not added whatever the stream still
        // holds. A refusal that came too late would show as a "pending" in its place.
        if (recorder.refused_one) {
            return events;
        }
    }
    // Bytes left over mean an unfinished request. With Content-Length: 5 and only "ab" after the
    // head, no request callback comes and the list is just "pending".
    if (!stream.empty()) {
        events.emplace_back("pending");
    }
    return events;
}

std::vector<std::string> byte_by_byte(const std::string& stream) {
    std::vector<std::string> pieces;
    for (char c : stream) {
        // Count first, then character: a string of length one. This also keeps a NUL byte, which
        // the NulInValue case needs.
        pieces.emplace_back(1, c);
    }
    return pieces;
}

// One stream and the events it must give, in order. For a chunked request the expected text is the
// head as sent followed by the decoded body, without chunk sizes or trailers.
struct StreamCase {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StreamCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds nothing to the base but a name: both TEST_P bodies on it run over the same list of cases,
// so a new StreamCase is checked for its events and for equal parses at once.
class Framing : public testing::TestWithParam<StreamCase> {};

// The same requests come out whether the stream arrives whole, a byte at a time, or in two
// pieces split anywhere (for long streams, at 64 points spread over them).
void expect_same_however_cut(const std::string& stream, const std::vector<std::string>& events) {
    // The uncut stream goes first: if this fails, the framing itself is wrong, while a failure
    // only further down points to state lost between pieces.
    EXPECT_EQ(frame_stream({stream}), events);
    const bool short_stream = stream.size() <= 10000;
    if (short_stream) {
        EXPECT_EQ(frame_stream(byte_by_byte(stream)), events);
    }
    // The largest chunked case has 1048651 bytes, which gives a step of 16385 and cuts at 1,
    // 16386, 32771 and so on. The step cannot be 0, since a stream that is not short has more than
    // 10000 bytes.
    const std::size_t step = short_stream ? 1 : stream.size() / 64;
    // Starts at 1 and ends before the size, so neither piece is empty. A stream of one byte or
    // none has no cut to try.
    for (std::size_t cut = 1; cut < stream.size(); cut += step) {
        EXPECT_EQ(frame_stream({stream.substr(0, cut), stream.substr(cut)}), events)
            << "cut at " << cut;
    }
}

TEST_P(Framing, SameRequestsHoweverTheStreamIsCut) {
    expect_same_however_cut(GetParam().stream, GetParam().events);
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
// The body is "ab", two line breaks and "cd": 2 + 4 + 2 = 8 bytes. It contains the blank line that
// ends a head, so a framer that searched for it instead of counting the length would split the
// request in two.
const std::string kPost = "POST /users HTTP/1.1\r\nContent-Length: 8\r\n\r\nab\r\n\r\ncd";

// Ends the last field line and the head, so `line` comes without its final line break. It may hold
// several fields joined by line breaks, and callers append the body themselves.
std::string with_header(const std::string& line) {
    return "POST /users HTTP/1.1\r\n" + line + "\r\n\r\n";
}

// Parses every complete request twice, as a request text alone and from what the framer found in
// it, and counts the requests on which the two disagree.
struct BothParses : Recorder {
    std::size_t parsed = 0;
    std::vector<std::string> differences;

    // Hides the recorder's request() rather than overriding it, as nothing here is virtual. It is
    // reached because feed() is handed the BothParses object under its own type; through a
    // Recorder reference the base version would run.
    void request(std::string_view text, const FrameState& state, const HeadIndex& index, bool) {
        ++parsed;
        HttpRequest alone(std::pmr::new_delete_resource());
        HttpRequest framed(std::pmr::new_delete_resource());
        const bool parsed_alone = parse_request(text, alone);
        const bool parsed_framed = parse_framed_request(text, state, index, framed);
        // The two results are compared along with the fields, so a request that both parsers
        // reject is no difference as long as they leave the same fields behind.
        const bool same = parsed_alone == parsed_framed && alone.method == framed.method &&
                          alone.path == framed.path && alone.query == framed.query &&
                          alone.version == framed.version && alone.body == framed.body &&
                          alone.headers == framed.headers &&
                          alone.content_length == framed.content_length &&
                          alone.keep_alive == framed.keep_alive;
        if (!same) {
            differences.emplace_back(text);
        }
    }
};

// The server's path builds each request from what the framer found; it must give what the parser
// gives from the text alone, on every request the framer lets through, however the stream is cut.
TEST_P(Framing, FramedParseIsTheParsersOwn) {
    const StreamCase& c = GetParam();
    // The two extreme cuts are enough here, as the test above already tries those in between.
    for (const std::vector<std::string>& pieces :
         {std::vector<std::string>{c.stream}, byte_by_byte(c.stream)}) {
        // Skips only the byte-by-byte round of a stream longer than 10000 bytes, to keep the run
        // short. The uncut stream is a single piece, so that round always takes place.
        if (pieces.size() > 10000) {
            continue;
        }
        std::vector<std::string> events;
        // The inner braces initialise the Recorder base with the event list and leave refused_one
        // at its default; the 0 and the empty braces are `parsed` and `differences`.
        BothParses both{{events}, 0, {}};
        RequestStream stream;
        for (const std::string& piece : pieces) {
            ExactBuffer bytes(piece);
            stream.feed(bytes.span(), FrameLimits{}, both);
        }
        // front() is evaluated only when the check fails, because the macro builds its message on
        // that branch alone. On an empty list it would be undefined behaviour.
        EXPECT_TRUE(both.differences.empty()) << c.name << ": " << both.differences.front();
    }
}

const std::string kChunkedHead = "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// Takes the body in wire form, with sizes, data and the closing zero chunk. Cases expect
// kChunkedHead plus the decoded bytes: chunks of 5 and 6 bytes come out as "hello world".
std::string chunked(const std::string& body) {
    return kChunkedHead + body;
}

// The limits are tried on both sides. Request line, "X: " and the final line breaks take 16 + 3 +
// 4 = 23 bytes, so 8192 - 23 letters make a head of exactly 8192 bytes, and one more is refused.
// Two chunks of hex 80000 add up to 1048576 bytes, the largest body, which Content-Length may
// announce too. Case names become part of the test names, so each must be unique and use only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Framer, Framing,
    testing::Values(
        StreamCase{"OneRequest", kGet, {kGet}},
        StreamCase{"BodyHoldsTerminator", kPost, {kPost}},
        StreamCase{"Pipelined", kGet + kPost + kGet, {kGet, kPost, kGet}},
        StreamCase{"EmptyLinesSkipped", "\r\n\r\n" + kGet + "\r\n" + kGet, {kGet, kGet}},
        StreamCase{"ConnectionTokens",
                   "GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n"
                   "GET / HTTP/1.0\r\nconnection: x\r\nConnection: keep-alive\r\n"
                   "CONNECTION: close\r\n\r\n",
                   {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n",
                    "GET / HTTP/1.0\r\nconnection: x\r\nConnection: keep-alive\r\n"
                    "CONNECTION: close\r\n\r\n"}},
        // The strict request and field lines still take every token method, every visible
        // ASCII target, HTAB, SP and bytes from 0x80 in values, and empty values.
        StreamCase{"AnyTokenMethodAndVisibleTarget",
                   "M-SEARCH * HTTP/1.1\r\n\r\nGET /a?b=\"c\"&d=[e]~%20 HTTP/1.1\r\n\r\n",
                   {"M-SEARCH * HTTP/1.1\r\n\r\n", "GET /a?b=\"c\"&d=[e]~%20 HTTP/1.1\r\n\r\n"}},
        StreamCase{"ValueBytesAndEmptyValue",
                   "GET / HTTP/1.1\r\nX-A: a\tb c \x80\xff\t\r\nX-B:\r\n!#$%&'*+-.^_`|~09: z\r\n\r\n",
                   {"GET / HTTP/1.1\r\nX-A: a\tb c \x80\xff\t\r\nX-B:\r\n!#$%&'*+-.^_`|~09: z\r\n\r\n"}},
        // A later minor version is served as 1.1: chunked is decoded, which 1.0 would refuse.
        StreamCase{"MinorVersionAboveOneIsServedAs11",
                   "POST / HTTP/1.9\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
                   {"POST / HTTP/1.9\r\nTransfer-Encoding: chunked\r\n\r\nz"}},
        StreamCase{"IncompleteBodyWaits",
                   "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
                   {"pending"}},
        StreamCase{"IncompleteHeadWaits", "GET / HTTP/1.1\r\nHo", {"pending"}},
        StreamCase{"SameLengthTwice", with_header("Content-Length: 2\r\ncontent-length: 2") + "ok",
                   {with_header("Content-Length: 2\r\ncontent-length: 2") + "ok"}},
        StreamCase{"LengthWithSurroundingSpace", with_header("Content-Length:  2 \t") + "ok",
                   {with_header("Content-Length:  2 \t") + "ok"}},
        StreamCase{"LargestBodyAccepted", with_header("Content-Length: 1048576"),
                   {"pending"}},
        StreamCase{"MalformedRequestLineRefusedAtOnce", "GET/\r\nContent-Length: 2\r\n\r\nok",
                   {std::string(kBadRequestAnswer)}},
        // Lines another reader could take for a length: refused rather than skipped.
        StreamCase{"LengthWithoutColonRefused", with_header("Content-Length 1") + "x",
                   {std::string(kBadRequestAnswer)}},
        StreamCase{"LengthWithAControlByteInItsNameRefused",
                   with_header("Conte\x0cnt-Length: 1") + "x", {std::string(kBadRequestAnswer)}},
        StreamCase{"EncodingWithoutColonRefused", with_header("Transfer-Encoding chunked"),
                   {std::string(kBadRequestAnswer)}},
        StreamCase{"HeadOfExactlyTheLimit",
                   "GET / HTTP/1.1\r\nX: " + std::string(8192 - 23, 'a') + "\r\n\r\n",
                   {"GET / HTTP/1.1\r\nX: " + std::string(8192 - 23, 'a') + "\r\n\r\n"}},
        StreamCase{"HeadOneByteOverTheLimit",
                   "GET / HTTP/1.1\r\nX: " + std::string(8192 - 22, 'a') + "\r\n\r\n",
                   {std::string(kHeaderFieldsTooLargeAnswer)}},
        StreamCase{"UnendedHeadAtTheLimit", "GET / HTTP/1.1\r\nX: " + std::string(8200, 'a'),
                   {std::string(kHeaderFieldsTooLargeAnswer)}},
        StreamCase{"RefusalAfterAnsweredRequest", kGet + with_header("Content-Length: x"),
                   {kGet, std::string(kBadRequestAnswer)}},
        StreamCase{"ChunkedDecoded",
                   chunked("5\r\nhello\r\n6;name=\"v\"\r\n world\r\n0\r\n\r\n") + kGet,
                   {kChunkedHead + "hello world", kGet}},
        StreamCase{"ChunkedHexAndExtensionSpacing",
                   chunked("00A \t;x\r\n0123456789\r\n1;\r\n!\r\n0;last\r\n\r\n"),
                   {kChunkedHead + "0123456789!"}},
        StreamCase{"ChunkedTrailersDropped",
                   chunked("3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n") + kPost,
                   {kChunkedHead + "abc", kPost}},
        StreamCase{"ChunkedDataHoldsFraming",
                   chunked("7\r\n0\r\n\r\n\r\n\r\n0\r\n\r\n"), {kChunkedHead + "0\r\n\r\n\r\n"}},
        StreamCase{"ChunkedEmptyBody", chunked("0\r\n\r\n"), {kChunkedHead}},
        StreamCase{"ChunkedAnyCase", "POST / HTTP/1.1\r\ntransfer-encoding:  CHUNKED \r\n\r\n"
                   "1\r\nz\r\n0\r\n\r\n",
                   {"POST / HTTP/1.1\r\ntransfer-encoding:  CHUNKED \r\n\r\nz"}},
        StreamCase{"ChunkedIncomplete", chunked("5\r\nhel"), {"pending"}},
        StreamCase{"ChunkedLargestBody",
                   chunked("80000\r\n" + std::string(0x80000, 'a') + "\r\n80000\r\n" +
                           std::string(0x80000, 'b') + "\r\n0\r\n\r\n"),
                   {kChunkedHead + std::string(0x80000, 'a') + std::string(0x80000, 'b')}}),
    [](const auto& info) { return std::string(info.param.name); });

// `head` may run on into chunk lines or trailers, up to the point where the refusal is due.
// `answer` is only a view, so it must refer to text that outlives the case, as the fixed answers
// do.
struct RefusalCase {
    const char* name;
    std::string head;
    std::string_view answer;
};

// Keeps failure output to the case's name, as for StreamCase.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusal : public testing::TestWithParam<RefusalCase> {};

// However the head is cut, and before the rest of the stream comes.
TEST_P(Refusal, AnswersAsSoonAsTheHeadIsIn) {
    // The answer must be the only event. A request let through first, an interim answer or a
    // "pending" makes the lists differ, so this also checks that nothing was announced before the
    // refusal.
    expect_same_however_cut(GetParam().head, {std::string(GetParam().answer)});
}

// For cases where the request line itself is at fault: the rest is a valid head, so the refusal
// can only come from that line.
std::string get_with_line(const std::string& request_line) {
    return request_line + "\r\nHost: a\r\n\r\n";
}

const std::string_view k400 = kBadRequestAnswer;

// Some cases are about form, not value: a length of twenty digits and a chunk size of seventeen
// are refused although both mean 1. Hex 100001 is 1048577, one byte over the largest body, and
// 80000 plus 80001 reach the same sum over two chunks, which shows that the limit covers the
// decoded body as a whole. NulInValue passes its length of 6 because a plain literal would end at
// the NUL. ChunkLineTooLong and TrailersTooLarge have no line end, so the refusal must not wait
// for one.
INSTANTIATE_TEST_SUITE_P(
    Framer, Refusal,
    testing::Values(
        RefusalCase{"BodyTooLarge", with_header("Content-Length: 1048577"), kContentTooLargeAnswer},
        RefusalCase{"BodyTooLargeDespiteExpect",
                    with_header("Expect: 100-continue\r\nContent-Length: 99999999"),
                    kContentTooLargeAnswer},
        RefusalCase{"LengthNotDigits", with_header("Content-Length: abc"), k400},
        RefusalCase{"LengthDigitsThenLetters", with_header("Content-Length: 7abc"), k400},
        RefusalCase{"LengthNegative", with_header("Content-Length: -1"), k400},
        RefusalCase{"LengthPlus", with_header("Content-Length: +5"), k400},
        RefusalCase{"LengthEmpty", with_header("Content-Length:"), k400},
        RefusalCase{"LengthList", with_header("Content-Length: 5, 5"), k400},
        RefusalCase{"LengthInnerSpace", with_header("Content-Length: 1 2"), k400},
        RefusalCase{"LengthLeadingTab", with_header("Content-Length:\t5"), k400},
        RefusalCase{"LengthTwentyDigits", with_header("Content-Length: 00000000000000000001"),
                    k400},
        RefusalCase{"LengthsDiffer", with_header("Content-Length: 1\r\nCONTENT-LENGTH: 2"), k400},
        RefusalCase{"SpaceBeforeColonLength", with_header("Content-Length : 0"), k400},
        RefusalCase{"TabBeforeColonEncoding", with_header("Transfer-Encoding\t: chunked"), k400},
        RefusalCase{"LoneCarriageReturn", with_header("X: a\rb"), k400},
        RefusalCase{"BareLineFeedInHeader", with_header("X: a\nContent-Length: 5"), k400},
        RefusalCase{"BareLineFeedInRequestLine", "GET / HTTP/1.1\nContent-Length: 5\r\n\r\n",
                    k400},
        RefusalCase{"FoldedLine", with_header("X: a\r\n b"), k400},
        RefusalCase{"FirstLineIndented", with_header(" Content-Length: 5"), k400},
        RefusalCase{"TabIndentedWithoutColon", with_header("\tjunk"), k400},
        RefusalCase{"TargetRunsOverLineBreak", "GET /\r\nContent-Length: 5\r\n\r\n", k400},
        RefusalCase{"EncodingWithLength",
                    with_header("Transfer-Encoding: chunked\r\nContent-Length: 3"), k400},
        RefusalCase{"EncodingFromHttp10",
                    "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", k400},
        RefusalCase{"EncodingTwoLines",
                    with_header("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"), k400},
        RefusalCase{"EncodingNotChunked", with_header("Transfer-Encoding: gzip"), k400},
        RefusalCase{"EncodingChunkedNotLast", with_header("Transfer-Encoding: chunked, gzip"),
                    k400},
        RefusalCase{"EncodingEmpty", with_header("Transfer-Encoding: "), k400},
        RefusalCase{"EncodingBeforeChunked", with_header("Transfer-Encoding: gzip, Chunked"),
                    kNotImplementedAnswer},
        RefusalCase{"EncodingChunkedTwice", with_header("Transfer-Encoding: chunked,chunked"),
                    kNotImplementedAnswer},
        RefusalCase{"ChunkSizeNotHex", chunked("zz\r\n"), k400},
        RefusalCase{"ChunkSizeEmpty", chunked("\r\n"), k400},
        RefusalCase{"ChunkSizeSigned", chunked("+5\r\nhello\r\n"), k400},
        RefusalCase{"ChunkSizePrefixed", chunked("0x5\r\nhello\r\n"), k400},
        RefusalCase{"ChunkSizeTooLong", chunked("00000000000000001\r\nx\r\n"), k400},
        RefusalCase{"ChunkSizeThenJunk", chunked("5 x\r\nhello\r\n"), k400},
        RefusalCase{"ChunkSizeBareLineFeed", chunked("5\nhello\r\n0\r\n\r\n"), k400},
        RefusalCase{"ChunkDataUnended", chunked("5\r\nhelloX\r\n"), k400},
        RefusalCase{"ChunkLineTooLong", chunked("5;" + std::string(kMaxChunkLineBytes, 'e')), k400},
        RefusalCase{"ChunkTooLarge", chunked("100001\r\n"), kContentTooLargeAnswer},
        RefusalCase{"ChunksTooLargeTogether", chunked("80000\r\n" + std::string(0x80000, 'a') +
                                                      "\r\n80001\r\n"),
                    kContentTooLargeAnswer},
        RefusalCase{"TrailerBareLineFeed", chunked("0\r\nX: a\nb\r\n\r\n"), k400},
        // The request line on the wire is method SP target SP HTTP/D.D, exactly.
        RefusalCase{"SpaceAfterVersion",
                    "POST /users HTTP/1.0 \r\nTransfer-Encoding: chunked\r\n\r\n", k400},
        RefusalCase{"WordAfterVersion", get_with_line("GET /users/1 HTTP/1.1 extra"), k400},
        RefusalCase{"VersionNotHttp", get_with_line("GET /users/1 FOO"), k400},
        RefusalCase{"VersionLowerCase", get_with_line("GET / http/1.1"), k400},
        RefusalCase{"VersionTwoMinorDigits", get_with_line("GET / HTTP/1.10"), k400},
        RefusalCase{"VersionTwoMajorDigits", get_with_line("GET / HTTP/11.1"), k400},
        RefusalCase{"VersionWithoutMinor", get_with_line("GET / HTTP/1"), k400},
        RefusalCase{"VersionEmpty", get_with_line("GET / "), k400},
        RefusalCase{"TwoSpacesAfterMethod", get_with_line("GET  /users/1 HTTP/1.1"), k400},
        RefusalCase{"TwoSpacesAfterTarget", get_with_line("GET /users/1  HTTP/1.1"), k400},
        RefusalCase{"NoTarget", get_with_line("GET HTTP/1.1"), k400},
        RefusalCase{"TabForSpace", get_with_line("GET\t/ HTTP/1.1"), k400},
        RefusalCase{"EmptyMethod", get_with_line(" / HTTP/1.1"), k400},
        RefusalCase{"MethodNotToken", get_with_line("GE(T / HTTP/1.1"), k400},
        RefusalCase{"DeleteByteInTarget", get_with_line("GET /users/1\x7f HTTP/1.1"), k400},
        RefusalCase{"ControlByteInTarget", get_with_line("GET /a\x01b HTTP/1.1"), k400},
        RefusalCase{"HighByteInTarget", get_with_line("GET /caf\xc3\xa9 HTTP/1.1"), k400},
        RefusalCase{"MajorVersionNine", get_with_line("GET /users/1 HTTP/9.9"),
                    kVersionNotSupportedAnswer},
        RefusalCase{"MajorVersionTwo", get_with_line("GET / HTTP/2.0"), kVersionNotSupportedAnswer},
        RefusalCase{"MajorVersionZero", get_with_line("GET / HTTP/0.9"), kVersionNotSupportedAnswer},
        // Field lines on the wire: a token name, a colon, value bytes; one Host.
        RefusalCase{"SpaceBeforeColonHost", with_header("Host : x"), k400},
        RefusalCase{"EmptyName", with_header(": x"), k400},
        RefusalCase{"LineWithoutColon", with_header("garbage\r\nContent-Length: 1") + "x", k400},
        RefusalCase{"NameNotToken", with_header("X(Y): 1"), k400},
        RefusalCase{"NulInValue", with_header(std::string("X: a\0b", 6)), k400},
        RefusalCase{"DeleteByteInValue", with_header("X: a\x7f"), k400},
        RefusalCase{"EscapeByteInValue", with_header("User-Agent: \x1b[2J"), k400},
        RefusalCase{"TwoHostLines", with_header("Host: a\r\nhost: a"), k400},
        RefusalCase{"TrailersTooLarge", chunked("0\r\nX: " + std::string(FrameLimits{}.max_header_bytes, 'a')),
                    kHeaderFieldsTooLargeAnswer}),
    [](const auto& info) { return std::string(info.param.name); });

// Each piece stands for one read, so where the first piece ends decides whether the client still
// has to be told to go on.
TEST(Framer, ContinueOnlyWhileBodyIsMissing) {
    // The mixed case and the trailing space belong to the test: the expectation has to be
    // recognised in spite of both.
    const std::string head =
        "POST /users HTTP/1.1\r\nExpect: 100-Continue \r\nContent-Length: 3\r\n\r\n";
    EXPECT_EQ(frame_stream({head, "abc"}), (std::vector<std::string>{"100", head + "abc"}));
    // Announced once, however many pieces the body takes.
    EXPECT_EQ(frame_stream({head, "a", "b", "c"}), (std::vector<std::string>{"100", head + "abc"}));
    // The body came along with the head, so there is nothing to wait for and no "100".
    EXPECT_EQ(frame_stream({head + "abc"}), std::vector<std::string>{head + "abc"});

    // An HTTP/1.0 client gets no interim answer, even though its body is still missing at the end
    // of the first piece.
    const std::string http10 = "POST /users HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    EXPECT_EQ(frame_stream({http10, "abc"}), std::vector<std::string>{http10 + "abc"});
    // One letter too many: the value must match as a whole, not by its beginning. The request is
    // still served, just without a "100".
    const std::string other = "POST /users HTTP/1.1\r\nExpect: 100-continuez\r\nContent-Length: 3\r\n\r\n";
    EXPECT_EQ(frame_stream({other, "abc"}), std::vector<std::string>{other + "abc"});
    // With neither a length nor chunks the request is complete at the end of its head, so the
    // expectation has no effect.
    const std::string no_body = "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n";
    EXPECT_EQ(frame_stream({no_body}), std::vector<std::string>{no_body});

    // For chunked bodies "missing" means that the closing zero chunk has not come. Sent in pieces
    // the request gives "100" once and then the decoded "ok"; sent whole it gives only the
    // request.
    const std::string chunked_head =
        "POST / HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_EQ(frame_stream({chunked_head, "2\r\nok\r\n", "0\r\n\r\n"}),
              (std::vector<std::string>{"100", chunked_head + "ok"}));
    EXPECT_EQ(frame_stream({chunked_head + "2\r\nok\r\n0\r\n\r\n"}),
              std::vector<std::string>{chunked_head + "ok"});
    // A chunk too large in the same read as the head is refused with no interim answer first.
    EXPECT_EQ(frame_stream({chunked_head + "fffffff\r\n"}),
              std::vector<std::string>{std::string(kContentTooLargeAnswer)});
}

}  // namespace
