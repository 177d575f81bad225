#include <gtest/gtest.h>

#include <string>

#include "http/fixed_answers.h"
#include "http/response_writer.h"

using namespace hs;

namespace {

std::string bytes_of(const HttpResponse& response) {
    std::string out;
    append_response(out, response);
    return out;
}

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
    HttpResponse bad = response_with(400, "Bad Request");
    std::string out;
    append_response(out, bad, true, true);
    EXPECT_EQ(out, kBadRequestAnswer);

    HttpResponse lower = HttpResponse{};
    lower.headers.emplace("connection", "Upgrade, Close");
    EXPECT_TRUE(announces_close(lower));
    out.clear();
    append_response(out, lower, true, announces_close(lower));
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_FALSE(announces_close(HttpResponse{}));
}

TEST(ResponseWriter, FixedRefusalsMatchTheWriter) {
    struct Row {
        std::int32_t status;
        std::string_view reason_text;
        std::string_view answer;
    };
    for (const Row& row : {Row{413, "Content Too Large", kContentTooLargeAnswer},
                           Row{431, "Request Header Fields Too Large", kHeaderFieldsTooLargeAnswer},
                           Row{501, "Not Implemented", kNotImplementedAnswer}}) {
        std::string out;
        append_response(out, response_with(row.status, std::string(row.reason_text)), true, true);
        EXPECT_EQ(out, row.answer);
    }
    std::string out;
    append_response(out, response_with(500, "Internal Server Error"));
    EXPECT_EQ(out, std::string(kInternalErrorHead) + std::string(kKeepAliveEnd) +
                       std::string(kInternalErrorBody));
}

// 204 and 304 have no body and no Content-Length; HEAD keeps Content-Length without the body.
TEST(ResponseWriter, BodylessAnswers) {
    for (std::int32_t status : {204, 304}) {
        std::string out;
        append_response(out, response_with(status, "dropped"));
        EXPECT_EQ(out.find("Content-Length"), std::string::npos) << status;
        EXPECT_TRUE(out.ends_with("Connection: keep-alive\r\n\r\n")) << status;
    }
    std::string head;
    append_response(head, response_with(200, "abc"), false);
    EXPECT_TRUE(head.ends_with("Content-Length: 3\r\nConnection: keep-alive\r\n\r\n"));
}

struct StatusCase {
    std::int32_t status;
    const char* status_line;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.status;
}

class StatusLine : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, CodeAndReason) {
    std::string bytes = bytes_of(response_with(GetParam().status, ""));
    EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), GetParam().status_line);
}

INSTANTIATE_TEST_SUITE_P(
    ResponseWriter, StatusLine,
    testing::Values(StatusCase{100, "HTTP/1.1 100 Continue"}, StatusCase{200, "HTTP/1.1 200 OK"},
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
                    StatusCase{0, "HTTP/1.1 0 Unknown"}, StatusCase{-1, "HTTP/1.1 -1 Unknown"},
                    StatusCase{2147483647, "HTTP/1.1 2147483647 Unknown"}));

TEST(ResponseWriter, BinaryBodySentUnchanged) {
    std::string body(1000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7);
    }
    std::string bytes = bytes_of(response_with(200, body, "application/octet-stream"));
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Length: 1000\r\nConnection: keep-alive\r\n\r\n";
    EXPECT_EQ(bytes, head + body);
}

TEST(ResponseWriter, ExtraHeadersAndEmptyValues) {
    HttpResponse response = response_with(201, "x", "");
    response.headers.emplace("X-Empty", "");
    EXPECT_EQ(bytes_of(response),
              "HTTP/1.1 201 Created\r\nContent-Type: \r\nContent-Length: 1\r\nX-Empty: \r\n"
              "Connection: keep-alive\r\n\r\nx");

    response.headers.emplace("X-Other", "2");
    std::string bytes = bytes_of(response);
    EXPECT_NE(bytes.find("\r\nX-Empty: \r\n"), std::string::npos);
    EXPECT_NE(bytes.find("\r\nX-Other: 2\r\n"), std::string::npos);
    EXPECT_LT(bytes.find("Content-Length"), bytes.find("X-Other"));
    EXPECT_LT(bytes.find("X-Other"), bytes.find("Connection: keep-alive"));
}

TEST(ResponseWriter, AppendsAfterWhatIsQueued) {
    std::string out = "previous";
    append_response(out, response_with(200, "a"));
    EXPECT_EQ(out.substr(0, 8), "previous");
    EXPECT_EQ(out.substr(8, 15), "HTTP/1.1 200 OK");
}

}  // namespace
