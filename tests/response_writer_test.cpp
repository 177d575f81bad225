#include <gtest/gtest.h>

#include <string>

#include "http/fixed_answers.h"
#include "http/response_writer.h"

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

// The dispatch's bad-request answer and the framer's fixed one are the same bytes: one
// Connection line, and it says close.
TEST(ResponseWriter, ConnectionEntryReplacesKeepAlive) {
    HttpResponse bad = response_with(400, "Bad Request");
    bad.headers.emplace("Connection", "close");
    EXPECT_EQ(bytes_of(bad), kBadRequestAnswer);
    EXPECT_TRUE(announces_close(bad));

    HttpResponse lower = HttpResponse{};
    lower.headers.emplace("connection", "Upgrade, Close");
    EXPECT_EQ(bytes_of(lower),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "connection: Upgrade, Close\r\n\r\n");
    EXPECT_TRUE(announces_close(lower));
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
        HttpResponse response = response_with(row.status, std::string(row.reason_text));
        response.headers.emplace("Connection", "close");
        EXPECT_EQ(bytes_of(response), row.answer);
    }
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
                    StatusCase{204, "HTTP/1.1 204 Unknown"}, StatusCase{301, "HTTP/1.1 301 Unknown"},
                    StatusCase{405, "HTTP/1.1 405 Unknown"}, StatusCase{503, "HTTP/1.1 503 Unknown"},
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
