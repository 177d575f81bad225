#include <gtest/gtest.h>

#include <string>

#include "app/sample_routes.h"
#include "http/fixed_answers.h"
#include "server/http_server.h"

namespace {

constexpr int kFd = 7;  // no socket: answers stay in the server's queue

struct Dispatch : testing::Test {
    Dispatch() {
        register_sample_routes(router);
        router.get("/untouched", [](const HttpRequest&, HttpResponse&) {});
    }

    std::string answer(std::string_view text) {
        server.out.clear();
        server.out_closes = false;
        server.process_request(kFd, text);
        return server.out;
    }

    Router router;
    HttpServer server{0, router};
};

TEST_F(Dispatch, MalformedRequestLineGetsBadRequest) {
    EXPECT_EQ(answer("GET/\r\n\r\n"), kBadRequestAnswer);
    EXPECT_TRUE(server.out_closes);
}

TEST_F(Dispatch, UnroutedRequestsGetNotFound) {
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
        "Connection: keep-alive\r\n\r\nNot Found";
    for (const char* text :
         {"GET /nothing HTTP/1.1\r\n\r\n", "POST / HTTP/1.1\r\n\r\n", "DELETE /users HTTP/1.1\r\n\r\n",
          "OPTIONS /users HTTP/1.1\r\n\r\n",
          "PATCH /users/7 HTTP/1.1\r\n\r\n", "BREW / HTTP/1.1\r\n\r\n", "get / HTTP/1.1\r\n\r\n",
          "GET /api HTTP/1.1\r\n\r\n", "GET /users/1/x HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(answer(text), not_found) << text;
        EXPECT_FALSE(server.out_closes);
    }
}

// HEAD is not routed, and its answer has the headers of the 404 with no body after them.
TEST_F(Dispatch, HeadAnswerHasNoBody) {
    EXPECT_EQ(answer("HEAD / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
              "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(answer("HEAD /users HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
              "Connection: close\r\n\r\n");
}

TEST_F(Dispatch, GarbageHeaderLinesStillRouted) {
    EXPECT_EQ(answer("GET /api/status HTTP/1.1\r\n!!garbage\r\n\x01\x02\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n"
              "Connection: keep-alive\r\n\r\n{\"status\":\"running\",\"version\":\"1.0\"}");
}

TEST_F(Dispatch, UntouchedResponseIsEmptyOk) {
    EXPECT_EQ(answer("GET /untouched HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Connection: keep-alive\r\n\r\n");
}

TEST_F(Dispatch, QueryDoesNotChooseTheRoute) {
    EXPECT_EQ(answer("POST /users?x=1 HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
              "Connection: keep-alive\r\n\r\n{\"message\":\"User created\",\"received\":\"\"}");
    EXPECT_EQ(answer("GET /users/123?q HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n"
              "Connection: keep-alive\r\n\r\n{\"id\":123,\"name\":\"User123\"}");
}

TEST_F(Dispatch, ClientThatClosesGetsCloseAnswer) {
    struct Row {
        const char* text;
        bool closes;
    };
    for (const Row& row : {Row{"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
                           Row{"GET / HTTP/1.0\r\n\r\n", true},
                           Row{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
                           Row{"GET /nothing HTTP/1.0\r\n\r\n", true}}) {
        std::string bytes = answer(row.text);
        EXPECT_EQ(server.out_closes, row.closes) << row.text;
        EXPECT_EQ(bytes.find("Connection: close\r\n") != std::string::npos, row.closes);
        EXPECT_EQ(bytes.find("Connection: keep-alive\r\n") != std::string::npos, !row.closes);
    }
}

TEST_F(Dispatch, ParametersReachTheHandler) {
    EXPECT_EQ(answer("DELETE /users/42/ HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 29\r\n"
              "Connection: keep-alive\r\n\r\n{\"message\":\"User 42 deleted\"}");
}

}  // namespace
