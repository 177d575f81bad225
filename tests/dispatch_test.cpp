/*
 * Feeds raw request text straight into the server's request processing and compares the answer
 * bytes left in its queue, so routing, error answers and connection handling are tested without a
 * socket. The fixture ties a router, a server built on it and a probe that reads the server's
 * queue and sets its clock. Tests may add routes or change router options after the server exists,
 * and the next request must see the change. Each exchange starts by clearing the queue, then
 * processes one request, then reads the bytes and the close flag.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>

#include <hs/server/http_server.h>
#include "app/sample_routes.h"
#include "http/fixed_answers.h"
#include "server/server_probe.h"
#include "standard_error.h"

using namespace hs;

namespace {

constexpr int kFd = 7;  // no socket: answers stay in the server's queue

// The program's options: answers without a Date line, so that their bytes can be compared.
ServerOptions dateless() {
    ServerOptions options;
    options.listen = {ListenAddress{"", 0}};
    options.date_header = false;
    return options;
}

// Members are built in declaration order: the server needs the router, and the probe needs the
// server. The constructor body runs after all three, so even the sample routes are registered on a
// router the server already holds.
struct Dispatch : testing::Test {
    Dispatch() {
        register_sample_routes(router);
        router.get("/untouched", [](const HttpRequest&, HttpResponse&) {});
    }

    // Clears the queue first, so the result holds the bytes of this request alone. The close
    // decision is visible in two places, the return value and the queue, and every call checks
    // that they agree. The bytes are copied into a string, so a later call that clears the queue
    // cannot change an earlier result.
    std::string answer(std::string_view text) {
        probe.clear_queued();
        returned_close = server.process_request(kFd, text);
        EXPECT_EQ(returned_close, probe.queued_closes()) << text;
        return std::string(probe.queued());
    }

    Router router;
    HttpServer server{dateless(), router};
    ServerProbe probe{server};
    // Result of the latest answer() call, kept so that a test can check it after comparing the
    // bytes.
    bool returned_close = false;
};

TEST_F(Dispatch, MalformedRequestLineGetsBadRequest) {
    // There is no space between method and target, so no request line can be read; the connection
    // then closes, unlike after a 404.
    EXPECT_EQ(answer("GET/\r\n\r\n"), kBadRequestAnswer);
    EXPECT_TRUE(probe.queued_closes());
}

TEST_F(Dispatch, UnroutedRequestsGetNotFound) {
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
        "Connection: keep-alive\r\n\r\nNot Found";
    // With the router's default options, an unknown path, a known path with another method, an
    // unknown method and a lower-case "get" all get the same 404. Method names are thus
    // case-sensitive, and /users/1/x shows that a parameter route does not match a longer path.
    for (const char* text :
         {"GET /nothing HTTP/1.1\r\n\r\n", "POST / HTTP/1.1\r\n\r\n", "DELETE /users HTTP/1.1\r\n\r\n",
          "OPTIONS /users HTTP/1.1\r\n\r\n",
          "PATCH /users/7 HTTP/1.1\r\n\r\n", "BREW / HTTP/1.1\r\n\r\n", "get / HTTP/1.1\r\n\r\n",
          "GET /api HTTP/1.1\r\n\r\n", "GET /users/1/x HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(answer(text), not_found) << text;
        EXPECT_FALSE(probe.queued_closes());
    }
}

// HEAD is not routed, and its answer has the headers of the 404 with no body after them.
TEST_F(Dispatch, HeadAnswerHasNoBody) {
    // Content-Length stays 9, the size of "Not Found", although those bytes are not sent.
    EXPECT_EQ(answer("HEAD / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
              "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(answer("HEAD /users HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
              "Connection: close\r\n\r\n");
}

TEST_F(Dispatch, GarbageHeaderLinesStillRouted) {
    // One line has no colon and the other holds control bytes; neither turns the request into a
    // 400.
    EXPECT_EQ(answer("GET /api/status HTTP/1.1\r\n!!garbage\r\n\x01\x02\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n"
              "Connection: keep-alive\r\n\r\n{\"status\":\"running\",\"version\":\"1.0\"}");
}

TEST_F(Dispatch, UntouchedResponseIsEmptyOk) {
    // The handler sets nothing, so this pins the defaults: status 200, text/plain and an explicit
    // length of 0.
    EXPECT_EQ(answer("GET /untouched HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Connection: keep-alive\r\n\r\n");
}

TEST_F(Dispatch, QueryDoesNotChooseTheRoute) {
    EXPECT_EQ(answer("POST /users?x=1 HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
              "Connection: keep-alive\r\n\r\n{\"message\":\"User created\",\"received\":\"\"}");
    // The parameter ends at the question mark: the id is 123, not "123?q".
    EXPECT_EQ(answer("GET /users/123?q HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n"
              "Connection: keep-alive\r\n\r\n{\"id\":123,\"name\":\"User123\"}");
}

TEST_F(Dispatch, ClientThatClosesGetsCloseAnswer) {
    struct Row {
        const char* text;
        bool closes;
    };
    // HTTP/1.1 stays open unless the client says close, and HTTP/1.0 closes unless it says
    // keep-alive. The last row shows that a 404 follows the same rule.
    for (const Row& row : {Row{"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
                           Row{"GET / HTTP/1.0\r\n\r\n", true},
                           Row{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
                           Row{"GET /nothing HTTP/1.0\r\n\r\n", true}}) {
        std::string bytes = answer(row.text);
        EXPECT_EQ(probe.queued_closes(), row.closes) << row.text;
        // The two searches must give opposite results, so an answer carrying both Connection
        // lines, or neither, fails.
        EXPECT_EQ(bytes.find("Connection: close\r\n") != std::string::npos, row.closes);
        EXPECT_EQ(bytes.find("Connection: keep-alive\r\n") != std::string::npos, !row.closes);
    }
}

TEST_F(Dispatch, ParametersReachTheHandler) {
    // The trailing slash is not part of the parameter: the handler gets "42".
    EXPECT_EQ(answer("DELETE /users/42/ HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 29\r\n"
              "Connection: keep-alive\r\n\r\n{\"message\":\"User 42 deleted\"}");
}

// Each way of registering a handler reaches it, and a second registration of the same method and
// pattern replaces the first.
TEST(Registration, EveryFormRoutesItsMethod) {
    Router router;
    // The text is captured by value because the handler runs long after the argument of tag() is
    // gone.
    auto tag = [](std::string text) {
        return [text](const HttpRequest&, HttpResponse& response) { response.body = text; };
    };
    router.get("/r", tag("get"));
    router.post("/r", tag("post"));
    router.put("/r", tag("put"));
    router.patch("/r", tag("patch"));
    router.remove("/r", tag("delete"));
    router.route(HttpMethod::OPTIONS, "/r", tag("options"));
    // HEAD is registered by writing into the path's handler table directly, without a call that
    // takes the method.
    router.insert_path("/r")->handlers[HttpMethod::HEAD].handler = tag("head");
    router.get("/twice", tag("first"));
    // "/twice/" and "/twice" are the same pattern, so this replaces the handler above instead of
    // adding a second route.
    router.get("/twice/", tag("second"));
    HttpServer server{dateless(), router};
    ServerProbe probe{server};
    struct Row {
        const char* request;
        const char* body;
    };
    for (const Row& row : {Row{"GET /r", "get"}, Row{"POST /r", "post"}, Row{"PUT /r", "put"},
                           Row{"PATCH /r", "patch"}, Row{"DELETE /r", "delete"},
                           Row{"OPTIONS /r", "options"}, Row{"GET /twice", "second"}}) {
        probe.clear_queued();
        server.process_request(kFd, std::string(row.request) + " HTTP/1.1\r\n\r\n");
        // Including the blank line in the suffix makes the whole body match, not just its end.
        EXPECT_TRUE(probe.queued().ends_with(std::string("\r\n\r\n") + row.body)) << row.request;
    }
    // HEAD needs its own check because its body is never sent: only the length 4, counted from
    // "head", shows which handler ran.
    probe.clear_queued();
    server.process_request(kFd, "HEAD /r HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(probe.queued().ends_with("Content-Length: 4\r\nConnection: keep-alive\r\n\r\n"));
}

TEST(Registration, PatternWithTooManyParametersIsRefused) {
    Router router;
    std::string pattern;
    // The loop bound is inclusive, so the pattern gets one parameter more than the limit. If the
    // limit were 2, it would be "/:p0/:p1/:p2".
    for (std::size_t i = 0; i <= RouteParams::kMaxParams; ++i) {
        pattern += "/:p" + std::to_string(i);
    }
    EXPECT_THROW(router.get(pattern, [](const HttpRequest&, HttpResponse&) {}),
                 std::invalid_argument);
    // Dropping the last segment leaves exactly the limit, which must be accepted, by the same
    // router that has just refused the longer pattern.
    pattern.erase(pattern.rfind('/'));
    EXPECT_NO_THROW(router.get(pattern, [](const HttpRequest&, HttpResponse&) {}));
}

// The router's options, and the fallback that answers what no route does.
struct RouterOptions : Dispatch {};

TEST_F(RouterOptions, FallbackAnswersUnknownPathsAndOtherMethods) {
    router.fallback = [](const HttpRequest& request, HttpResponse& response) {
        response.status_code = 404;
        response.body = "nothing at " + std::string(request.path);
    };
    EXPECT_TRUE(answer("GET /nope HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nnothing at /nope"));
    EXPECT_TRUE(answer("PATCH /users HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nnothing at /users"));
}

TEST_F(RouterOptions, HeadFromGetSendsTheHeadOfTheGetAnswer) {
    // 22 is the length of "HTTP/1.1 404 Not Found", so only the status line is compared.
    EXPECT_EQ(answer("HEAD /users/5 HTTP/1.1\r\n\r\n").substr(0, 22), "HTTP/1.1 404 Not Found");
    // Set between two identical requests, so the option has to be read per request and not when
    // the server is built.
    router.head_from_get = true;
    EXPECT_EQ(answer("HEAD /users/5 HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\n"
              "Connection: keep-alive\r\n\r\n");
}

TEST_F(RouterOptions, MethodNotAllowedNamesTheMethodsThePathHas) {
    router.method_not_allowed = true;
    // Allow lists only what /users/:id has. HEAD is absent while head_from_get is off, although
    // the path has a GET handler.
    const std::string expected =
        "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n"
        "Allow: GET, PUT, DELETE\r\nConnection: keep-alive\r\n\r\nMethod Not Allowed";
    EXPECT_EQ(answer("POST /users/5 HTTP/1.1\r\n\r\n"), expected);
    router.head_from_get = true;
    // With head_from_get on, HEAD joins the list because /users has GET.
    EXPECT_NE(answer("OPTIONS /users HTTP/1.1\r\n\r\n").find("\r\nAllow: GET, HEAD, POST\r\n"),
              std::string::npos);
    // A method the server does not know is not implemented, on any path (RFC 9110 section 9.1).
    for (const char* text : {"BREW /users HTTP/1.1\r\n\r\n", "get /nope HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(answer(text),
                  "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 15\r\nConnection: keep-alive\r\n\r\nNot Implemented");
    }
    // An unknown path is still the fallback's.
    EXPECT_EQ(answer("POST /nope HTTP/1.1\r\n\r\n").substr(0, 22), "HTTP/1.1 404 Not Found");
}

const std::string kInternalError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
    "Connection: keep-alive\r\n\r\nInternal Server Error";

// A handler that fails is answered 500 and the connection goes on; what it had written into the
// response is not sent.
TEST_F(Dispatch, FailingHandlersGetInternalServerError) {
    // The body is set before the throw, so an answer containing "half" would show that the partial
    // response leaked out.
    router.get("/throws", [](const HttpRequest&, HttpResponse& response) {
        response.body = "half";
        throw std::runtime_error("boom");
    });
    // An int is not a std::exception, so catching that type alone would let this one escape.
    router.get("/throws-int", [](const HttpRequest&, HttpResponse&) { throw 7; });
    router.get("/no-memory", [](const HttpRequest&, HttpResponse&) { throw std::bad_alloc(); });
    // This handler returns normally; status 101 as its final answer is itself treated as a
    // failure.
    router.get("/interim", [](const HttpRequest&, HttpResponse& response) {
        response.status_code = 101;
    });
    for (const char* path : {"/throws", "/throws-int", "/no-memory", "/interim"}) {
        EXPECT_EQ(answer(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"), kInternalError) << path;
        EXPECT_FALSE(returned_close) << path;
    }
    // A failure does not override the client's wish: an HTTP/1.0 request still gets its connection
    // closed after the 500.
    std::string closing = answer("GET /throws HTTP/1.0\r\n\r\n");
    EXPECT_NE(closing.find("Connection: close\r\n\r\nInternal Server Error"), std::string::npos);
    EXPECT_TRUE(returned_close);
    EXPECT_TRUE(answer("HEAD /throws HTTP/1.1\r\n\r\n").ends_with("keep-alive\r\n\r\n"));
    // The next request is answered as usual.
    EXPECT_EQ(answer("GET /users/1 HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

// At most one line a second, each saying how many failures it left out; client bytes escaped.
TEST_F(Dispatch, FailuresAreReportedAtMostOnceASecond) {
    router.get("/throws/:x", [](const HttpRequest&, HttpResponse&) {
        throw std::runtime_error("bad\nthing");
    });
    std::string text = standard_error_of([&] {
        // The clock is in milliseconds. The failure at 5000 is reported; "b" at 5000 and "c" at
        // 5999 fall within the same second and are only counted; "d" at 6000 is a full 1000 later,
        // so it is reported with "2 more".
        probe.set_clock(5000);
        answer("GET /throws/%22\x01 HTTP/1.1\r\n\r\n");
        answer("GET /throws/b HTTP/1.1\r\n\r\n");
        probe.set_clock(5999);
        answer("GET /throws/c HTTP/1.1\r\n\r\n");
        probe.set_clock(6000);
        answer("GET /throws/d HTTP/1.1\r\n\r\n");
    });
    // The raw byte 0x01 and the newline in the exception text appear as \x01 and \x0a, which keeps
    // each report on one line, while %22 stays as the client sent it.
    EXPECT_EQ(text,
              "handler failed: GET /throws/%22\\x01: bad\\x0athing\n"
              "handler failed: GET /throws/d: bad\\x0athing (2 more left out since the last "
              "report)\n");
}

// A head that breaks the field rules is a handler error: answered 500, never sent, the
// connection goes on, and the report names the field. Every head passes the check: a routed
// one, the fallback's and the writer's own 405.
TEST_F(Dispatch, HeadsThatBreakTheRulesAreHandlerErrors) {
    router.get("/split", [](const HttpRequest&, HttpResponse& response) {
        // Sent as it is, the CR LF would end the Location line and start a second header.
        response.headers["Location"] = "/x\r\nSet-Cookie: evil=1";
    });
    router.fallback = [](const HttpRequest&, HttpResponse& response) {
        response.headers["Transfer-Encoding"] = "chunked";
    };
    std::string text = standard_error_of([&] {
        probe.set_clock(10'000);
        EXPECT_EQ(answer("GET /split HTTP/1.1\r\n\r\n"), kInternalError);
        EXPECT_FALSE(returned_close);
        // Two seconds after the first failure, so this one gets its own report line without a
        // count of omitted ones.
        probe.set_clock(12'000);
        EXPECT_EQ(answer("GET /nowhere HTTP/1.1\r\n\r\n"), kInternalError);
    });
    EXPECT_EQ(text,
              "handler failed: GET /split: a field value holds a byte it may not: Location\n"
              "handler failed: GET /nowhere: Transfer-Encoding is the server's to set: "
              "Transfer-Encoding\n");
    EXPECT_EQ(answer("GET /users/1 HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(Dispatch, NoContentAndNotModifiedCarryNoBody) {
    for (int status : {204, 304}) {
        // Registering the same pattern again replaces the handler of the previous round, so the
        // second request gets 304. The status is captured by value, as the handler outlives the
        // round.
        router.get("/empty", [status](const HttpRequest&, HttpResponse& response) {
            response.status_code = status;
            response.body = "ignored";
        });
        const std::string reason = status == 204 ? "No Content" : "Not Modified";
        // Content-Length is missing as well as the body, while Content-Type is still written.
        EXPECT_EQ(answer("GET /empty HTTP/1.1\r\n\r\n"),
                  "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n\r\n");
    }
}

// A handler may close the connection with a Connection entry; the writer's line says so once.
TEST_F(Dispatch, HandlerAsksForClose) {
    router.get("/bye", [](const HttpRequest&, HttpResponse& response) {
        // The lower-case name and capitalised value show that both are matched without regard to
        // case. The request is HTTP/1.1, which would otherwise stay open.
        response.headers["connection"] = "Close";
    });
    EXPECT_EQ(answer("GET /bye HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_TRUE(returned_close);
}

}  // namespace
