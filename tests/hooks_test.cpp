// The router's hooks: before routing, and on every final answer, the server's own included.

#include <gtest/gtest.h>

#include <sys/epoll.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <hs/http/later_answer.h>
#include <hs/server/http_server.h>
#include "http/answer_hooks.h"
#include "http/fixed_answers.h"
#include "http/response_writer.h"
#include "memory_transport.h"
#include "server/server_probe.h"
#include "standard_error.h"

using namespace hs;

namespace {

// What an answer hook was shown.
struct Seen {
    std::int32_t status = 0;
    std::string method;
    std::string path;
    bool servers_own = false;
    std::thread::id thread;
};

// The status of the first answer in `bytes`, its head and its body (by its Content-Length).
struct Answer {
    std::int32_t status = 0;
    std::string head;
    std::string body;
};

Answer first_answer(const std::string& bytes) {
    Answer answer;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (bytes.size() < 12 || end == std::string::npos) {
        return answer;
    }
    answer.status = std::stoi(bytes.substr(9, 3));
    answer.head = bytes.substr(0, end + 2);
    const std::int64_t length = declared_content_length(answer.head);
    answer.body = bytes.substr(end + 4, length < 0 ? 0 : static_cast<std::size_t>(length));
    return answer;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

std::string json_status(std::int32_t status) {
    return "{\"status\":" + std::to_string(status) + "}";
}

// A server whose connections are memory pipes, its loop driven by hand on the test's thread.
// Routes: /items/:id answers "item", /throws throws, /later hands its answer to the test, and a
// fallback answers every other path 404 "nothing here".
struct Hooks : testing::Test {
    Hooks() {
        router.get("/items/:id", [](const HttpRequest&, HttpResponse& response) {
            response.body = "item";
        });
        router.get("/throws", [](const HttpRequest&, HttpResponse&) {
            throw std::runtime_error("boom");
        });
        router.get("/later", [this](const HttpRequest& request, HttpResponse&) {
            tokens.push_back(answer_later(request));
        });
        router.fallback = [](const HttpRequest&, HttpResponse& response) {
            response.status_code = 404;
            response.body = "nothing here";
        };
    }

    void start() {
        ServerOptions options;
        options.listen = {ListenAddress{"127.0.0.1", 0}};
        options.date_header = false;
        options.max_body_bytes = 1024;
        server = std::make_unique<HttpServer>(options, router);
        probe = std::make_unique<ServerProbe>(*server);
        ASSERT_TRUE(server->start()) << server->start_error;  // opens the way in for answers
    }

    // Sends `request` on a new connection and returns what the server sent back.
    std::string exchange(std::string_view request) {
        const int fd = next_fd++;
        pipes.push_back(std::make_unique<MemoryPipe>());
        MemoryPipe& pipe = *pipes.back();
        probe->track(fd, memory_end(fd, pipe));
        pipe.send(request);
        probe->read(fd, EPOLLIN);
        return pipe.take();
    }

    // The hook of a service that marks every answer and gives the server's own a JSON body.
    void add_marking_hook() {
        router.answer_hooks.push_back([this](const HttpRequest& request, OutgoingAnswer& answer) {
            seen.push_back(Seen{answer.status(), std::string(method_name(request.method)),
                                std::string(request.path), answer.servers_own(),
                                std::this_thread::get_id()});
            answer.headers().insert_or_assign("X-Hook", "1");
            if (answer.servers_own()) {
                answer.replace_body(json_status(answer.status()), "application/json");
            }
        });
    }

    Router router;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<ServerProbe> probe;
    std::vector<std::unique_ptr<MemoryPipe>> pipes;
    int next_fd = 7;
    std::vector<Seen> seen;
    std::vector<LaterAnswer> tokens;
};

struct AnswerRow {
    const char* name;
    std::string request;
    std::int32_t status;
    bool servers_own;
    const char* method;  // as the hook sees it
    const char* path;
    std::string handler_body;  // for an answer that is not the server's own
};

const std::string kLong(9000, 'x');

// Every kind of answer passes the hook once: a routed one, the fallback's, the server's 405 and
// 501, the 500 of a handler that threw, and the refusals before parsing, which show the hook what
// their request line tells and nothing when it cannot be read.
TEST_F(Hooks, AnswerHookSeesEveryAnswer) {
    add_marking_hook();
    start();
    const std::vector<AnswerRow> rows = {
        {"routed", "GET /items/1 HTTP/1.1\r\n\r\n", 200, false, "GET", "/items/1", "item"},
        {"fallback", "GET /nowhere HTTP/1.1\r\n\r\n", 404, false, "GET", "/nowhere",
         "nothing here"},
        {"method_not_allowed", "DELETE /items/1 HTTP/1.1\r\n\r\n", 405, true, "DELETE",
         "/items/1", ""},
        {"not_implemented", "BREW /items/1 HTTP/1.1\r\n\r\n", 501, true, "UNKNOWN", "/items/1",
         ""},
        {"handler_threw", "GET /throws HTTP/1.1\r\n\r\n", 500, true, "GET", "/throws", ""},
        {"body_too_large", "POST /items?a=1 HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", 413, true,
         "POST", "/items", ""},
        {"head_too_large", "GET /items/2 HTTP/1.1\r\nX-Big: " + kLong + "\r\n\r\n", 431, true,
         "GET", "/items/2", ""},
        {"line_too_large", "GET /" + kLong + " HTTP/1.1\r\n\r\n", 431, true, "UNKNOWN", "", ""},
        {"bad_line", "GET/ HTTP/1.1\r\n\r\n", 400, true, "UNKNOWN", "", ""},
        {"bad_field", "GET /items/3 HTTP/1.1\r\nno colon\r\n\r\n", 400, true, "GET", "/items/3",
         ""},
    };
    for (const AnswerRow& row : rows) {
        SCOPED_TRACE(row.name);
        seen.clear();
        const std::string bytes = exchange(row.request);
        const Answer answer = first_answer(bytes);
        EXPECT_EQ(answer.status, row.status) << bytes;
        EXPECT_EQ(count_of(answer.head, "\r\nX-Hook: 1\r\n"), 1u) << bytes;
        if (row.servers_own) {
            EXPECT_EQ(answer.body, json_status(row.status));
            EXPECT_NE(answer.head.find("\r\nContent-Type: application/json\r\n"),
                      std::string::npos)
                << bytes;
        } else {
            EXPECT_EQ(answer.body, row.handler_body);
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].status, row.status);
        EXPECT_EQ(seen[0].servers_own, row.servers_own);
        EXPECT_EQ(seen[0].method, row.method);
        EXPECT_EQ(seen[0].path, row.path);
    }
    // The 405 keeps its Allow line beside the hook's.
    EXPECT_NE(exchange("PUT /items/1 HTTP/1.1\r\n\r\n").find("\r\nAllow: GET, HEAD\r\n"),
              std::string::npos);
}

// An answer given later, from another thread, passes the hook on the loop's thread when it is
// written.
TEST_F(Hooks, AnswerGivenLaterPassesTheHookOnTheLoop) {
    add_marking_hook();
    start();
    EXPECT_EQ(exchange("GET /later HTTP/1.1\r\n\r\n"), "");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(seen.empty());
    std::thread giver([&] {
        HttpResponse response;
        response.body = "later";
        EXPECT_TRUE(tokens[0].give(std::move(response)));
    });
    giver.join();
    server->run_calls_handed_in();
    const Answer answer = first_answer(pipes.back()->take());
    EXPECT_EQ(answer.body, "later");
    EXPECT_EQ(count_of(answer.head, "\r\nX-Hook: 1\r\n"), 1u) << answer.head;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/later");
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
}

// A hook before routing may answer at once, and the route does not run; the hooks behind it do
// not run either, and the answer hooks see its answer. One that lets the request go on leaves it
// to its route; one that throws is a handler error.
TEST_F(Hooks, BeforeHookAnswersOrLetsTheRequestGoOn) {
    int item_runs = 0;
    router.get("/counted", [&](const HttpRequest&, HttpResponse& response) {
        ++item_runs;
        response.body = "counted";
    });
    std::vector<std::string> order;
    router.before_hooks.push_back([&](const HttpRequest& request, HttpResponse& response) {
        order.push_back("first");
        if (request.method == HttpMethod::OPTIONS) {
            response.status_code = 204;
            response.headers["Access-Control-Allow-Methods"] = "GET";
            return BeforeRouting::ANSWERED;
        }
        if (request.query == "fail") {
            throw std::runtime_error("refused");
        }
        return BeforeRouting::GO_ON;
    });
    router.before_hooks.push_back([&](const HttpRequest&, HttpResponse&) {
        order.push_back("second");
        return BeforeRouting::GO_ON;
    });
    add_marking_hook();
    start();

    const Answer preflight = first_answer(exchange("OPTIONS /counted HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(preflight.status, 204);
    EXPECT_NE(preflight.head.find("\r\nAccess-Control-Allow-Methods: GET\r\n"), std::string::npos);
    EXPECT_NE(preflight.head.find("\r\nX-Hook: 1\r\n"), std::string::npos);
    EXPECT_EQ(item_runs, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"first"}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].servers_own);

    order.clear();
    EXPECT_EQ(first_answer(exchange("GET /counted HTTP/1.1\r\n\r\n")).body, "counted");
    EXPECT_EQ(item_runs, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));

    std::string failed;
    const std::string report = standard_error_of(
        [&] { failed = exchange("GET /counted?fail HTTP/1.1\r\n\r\n"); });
    EXPECT_EQ(first_answer(failed).status, 500) << failed;
    EXPECT_EQ(item_runs, 1);
    EXPECT_NE(report.find("refused"), std::string::npos) << report;
}

// A hook that throws, or leaves a head that may not be written: an error answer is written as it
// was before the hooks, anything else becomes the 500 of a handler error (which the hooks then
// see), and a line goes to standard error either way.
TEST_F(Hooks, FailingAnswerHookLeavesErrorAnswersAsTheyWere) {
    router.answer_hooks.push_back([](const HttpRequest&, OutgoingAnswer& answer) {
        answer.headers().insert_or_assign("X-First", "1");
    });
    router.answer_hooks.push_back([](const HttpRequest& request, OutgoingAnswer& answer) {
        if (request.query == "throw" && answer.status() != 500) {
            throw std::runtime_error("hook broke");
        }
        if (request.query == "bad-value" && answer.status() != 500) {
            answer.headers().insert_or_assign("X-Bad", "a\r\nInjected: 1");
        }
        if (request.query == "replace") {
            answer.replace_body("{}", "application/json");
        }
        if (request.query == "later") {
            (void)answer_later(request);
        }
    });
    start();
    struct Row {
        const char* target;
        std::int32_t status;
        bool marked;  // carries the first hook's line
        std::string body;
        // The line on standard error (one a second: a handler's failure hides the hook's).
        const char* report = "answer hook failed: GET";
    };
    const std::string internal_error(kInternalErrorBody);
    std::uint32_t clock = 1000;
    probe->set_clock(clock);
    const std::vector<Row> rows = {
        {"/items/1?throw", 500, true, internal_error},
        {"/items/1?bad-value", 500, true, internal_error},
        // A handler's body is its own; the 500 that follows is the server's, and takes one.
        {"/items/1?replace", 500, true, "{}"},
        {"/items/1?later", 500, false, internal_error},
        {"/nowhere?throw", 404, false, "nothing here"},
        {"/nowhere?bad-value", 404, false, "nothing here"},
        {"/throws?later", 500, false, internal_error, "handler failed: GET /throws"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        std::string bytes;
        const std::string report = standard_error_of(
            [&] { bytes = exchange(std::string("GET ") + row.target + " HTTP/1.1\r\n\r\n"); });
        const Answer answer = first_answer(bytes);
        EXPECT_EQ(answer.status, row.status) << bytes;
        EXPECT_EQ(answer.body, row.body) << bytes;
        EXPECT_EQ(answer.head.find("Injected"), std::string::npos) << bytes;
        EXPECT_EQ(answer.head.find("\r\nX-First: 1\r\n") != std::string::npos, row.marked)
            << bytes;
        EXPECT_NE(report.find(row.report), std::string::npos) << report;
        clock += 2000;
        probe->set_clock(clock);  // the next failure's line is due
    }
}

// A hook's "Connection: close" closes the connection after the answer, a 500 included.
TEST_F(Hooks, AnswerHookMayCloseTheConnection) {
    router.answer_hooks.push_back([](const HttpRequest&, OutgoingAnswer& answer) {
        answer.headers().insert_or_assign("Connection", "close");
    });
    start();
    for (const char* target : {"/items/1", "/throws"}) {
        SCOPED_TRACE(target);
        std::string bytes;
        standard_error_of(
            [&] { bytes = exchange(std::string("GET ") + target + " HTTP/1.1\r\n\r\n"); });
        EXPECT_EQ(count_of(bytes, "\r\nConnection: close\r\n"), 1u) << bytes;
        EXPECT_TRUE(pipes.back()->server_shut || pipes.back()->server_closed);
    }
}

// A fixed answer rebuilt as a response and written again is the same bytes: with hooks that set
// nothing, the server's refusals are what they are without hooks.
TEST(FixedAnswers, ReadBackAsAResponseTheyAreWrittenByteForByte) {
    for (std::string_view fixed :
         {kBadRequestAnswer, kContentTooLargeAnswer, kHeaderFieldsTooLargeAnswer,
          kNotImplementedAnswer, kVersionNotSupportedAnswer, kServiceUnavailableAnswer}) {
        HttpResponse response;
        response_of_fixed(fixed, response);
        std::string written;
        WriteSettings settings;
        settings.closes = true;
        EXPECT_FALSE(append_response(written, response, settings));
        EXPECT_EQ(written, fixed);
    }
}

TEST_F(Hooks, HooksThatSetNothingLeaveTheFixedAnswersAsTheyAre) {
    router.answer_hooks.push_back([](const HttpRequest&, OutgoingAnswer&) {});
    start();
    EXPECT_EQ(exchange("GET/ HTTP/1.1\r\n\r\n"), kBadRequestAnswer);
    EXPECT_EQ(exchange("POST /items HTTP/1.1\r\nContent-Length: 5000\r\n\r\n"),
              kContentTooLargeAnswer);
    EXPECT_EQ(exchange("GET /items/1 HTTP/1.1\r\nX: " + kLong + "\r\n\r\n"),
              kHeaderFieldsTooLargeAnswer);
    EXPECT_TRUE(pipes.back()->server_shut || pipes.back()->server_closed);
}

}  // namespace
