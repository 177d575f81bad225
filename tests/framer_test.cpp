#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exact_buffer.h"
#include "http/fixed_answers.h"
#include "http/request_framer.h"

namespace {

// Frames a byte stream that arrives in `pieces` the way a connection does, and lists what comes
// out: each complete request's text, "100" for an interim answer, the fixed answer of a refusal,
// and "pending:" with what is left incomplete at the end.
std::vector<std::string> frame_stream(const std::vector<std::string>& pieces) {
    std::vector<std::string> events;
    std::string input;
    FrameState state;
    for (const std::string& piece : pieces) {
        input += piece;
        for (;;) {
            ExactBuffer bytes(input);
            Frame frame = frame_request(bytes.view(), state);
            input.erase(0, frame.start);
            if (frame.status == FrameStatus::INCOMPLETE) {
                if (frame.send_continue) {
                    events.emplace_back("100");
                }
                break;
            }
            if (frame.status == FrameStatus::REFUSED) {
                events.emplace_back(frame.answer);
                return events;
            }
            events.push_back(input.substr(0, frame.length));
            input.erase(0, frame.length);
            state = {};
        }
    }
    if (!input.empty()) {
        events.push_back("pending:" + input);
    }
    return events;
}

std::vector<std::string> byte_by_byte(const std::string& stream) {
    std::vector<std::string> pieces;
    for (char c : stream) {
        pieces.emplace_back(1, c);
    }
    return pieces;
}

struct StreamCase {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
};

class Framing : public testing::TestWithParam<StreamCase> {};

// The same requests come out whether the stream arrives whole, a byte at a time, or in two
// pieces split anywhere.
TEST_P(Framing, SameRequestsHoweverTheStreamIsCut) {
    const StreamCase& c = GetParam();
    EXPECT_EQ(frame_stream({c.stream}), c.events);
    EXPECT_EQ(frame_stream(byte_by_byte(c.stream)), c.events);
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
        EXPECT_EQ(frame_stream({c.stream.substr(0, cut), c.stream.substr(cut)}), c.events)
            << "cut at " << cut;
    }
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kPost = "POST /users HTTP/1.1\r\nContent-Length: 8\r\n\r\nab\r\n\r\ncd";

std::string with_header(const std::string& line) {
    return "POST /users HTTP/1.1\r\n" + line + "\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Framer, Framing,
    testing::Values(
        StreamCase{"OneRequest", kGet, {kGet}},
        StreamCase{"BodyHoldsTerminator", kPost, {kPost}},
        StreamCase{"Pipelined", kGet + kPost + kGet, {kGet, kPost, kGet}},
        StreamCase{"EmptyLinesSkipped", "\r\n\r\n" + kGet + "\r\n" + kGet, {kGet, kGet}},
        StreamCase{"IncompleteBodyWaits",
                   "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
                   {"pending:POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"}},
        StreamCase{"IncompleteHeadWaits", "GET / HTTP/1.1\r\nHo", {"pending:GET / HTTP/1.1\r\nHo"}},
        StreamCase{"SameLengthTwice", with_header("Content-Length: 2\r\ncontent-length: 2") + "ok",
                   {with_header("Content-Length: 2\r\ncontent-length: 2") + "ok"}},
        StreamCase{"LengthWithSurroundingSpace", with_header("Content-Length:  2 \t") + "ok",
                   {with_header("Content-Length:  2 \t") + "ok"}},
        StreamCase{"LargestBodyAccepted", with_header("Content-Length: 1048576"),
                   {"pending:" + with_header("Content-Length: 1048576")}},
        StreamCase{"MalformedRequestLineIsHeadOnly", "GET/\r\nContent-Length: 2\r\n\r\nok",
                   {"GET/\r\nContent-Length: 2\r\n\r\n", "pending:ok"}},
        StreamCase{"LineWithoutColonIgnored", with_header("garbage\r\nContent-Length: 1") + "x",
                   {with_header("garbage\r\nContent-Length: 1") + "x"}},
        StreamCase{"HeadOfExactlyTheLimit",
                   "GET / HTTP/1.1\r\nX: " + std::string(8192 - 23, 'a') + "\r\n\r\n",
                   {"GET / HTTP/1.1\r\nX: " + std::string(8192 - 23, 'a') + "\r\n\r\n"}},
        StreamCase{"HeadOneByteOverTheLimit",
                   "GET / HTTP/1.1\r\nX: " + std::string(8192 - 22, 'a') + "\r\n\r\n",
                   {std::string(kHeaderFieldsTooLargeAnswer)}},
        StreamCase{"UnendedHeadAtTheLimit", "GET / HTTP/1.1\r\nX: " + std::string(8200, 'a'),
                   {std::string(kHeaderFieldsTooLargeAnswer)}},
        StreamCase{"RefusalAfterAnsweredRequest", kGet + with_header("Content-Length: x"),
                   {kGet, std::string(kBadRequestAnswer)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::string head;
    std::string_view answer;
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, AnswersAsSoonAsTheHeadIsIn) {
    EXPECT_EQ(frame_stream({GetParam().head}), std::vector<std::string>{std::string(GetParam().answer)});
}

const std::string_view k400 = kBadRequestAnswer;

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
        RefusalCase{"EncodingAlone", with_header("transfer-encoding: chunked"),
                    kNotImplementedAnswer}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framer, ContinueOnlyWhileBodyIsMissing) {
    const std::string head =
        "POST /users HTTP/1.1\r\nExpect: 100-Continue \r\nContent-Length: 3\r\n\r\n";
    EXPECT_EQ(frame_stream({head, "abc"}), (std::vector<std::string>{"100", head + "abc"}));
    // Announced once, however many pieces the body takes.
    EXPECT_EQ(frame_stream({head, "a", "b", "c"}), (std::vector<std::string>{"100", head + "abc"}));
    EXPECT_EQ(frame_stream({head + "abc"}), std::vector<std::string>{head + "abc"});

    const std::string http10 = "POST /users HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    EXPECT_EQ(frame_stream({http10, "abc"}), std::vector<std::string>{http10 + "abc"});
    const std::string other = "POST /users HTTP/1.1\r\nExpect: 100-continuez\r\nContent-Length: 3\r\n\r\n";
    EXPECT_EQ(frame_stream({other, "abc"}), std::vector<std::string>{other + "abc"});
    const std::string no_body = "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n";
    EXPECT_EQ(frame_stream({no_body}), std::vector<std::string>{no_body});
}

}  // namespace
