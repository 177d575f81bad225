#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <hs/http/later_answer.h>
#include <hs/http/request_helpers.h>
#include <hs/http/stream_answer.h>
#include <hs/server/http_server.h>
#include "memory_transport.h"
#include "server/connection_io.h"
#include "server/server_probe.h"
#include "loopback.h"

using namespace hs;
using namespace std::chrono_literals;

namespace {

// A hang is a failure: SIGALRM's default action ends the test binary.
struct Watchdog {
    explicit Watchdog(unsigned seconds = 20) { alarm(seconds); }
    ~Watchdog() { alarm(0); }
};

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            ADD_FAILURE() << "send: " << errno;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Reads until `count` answers have come whole (each with a Content-Length body), the peer
// closes, or `timeout` passes.
std::string read_answers(int fd, std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto complete = [&] {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t head_end = got.find("\r\n\r\n", at);
            if (head_end == std::string::npos) return false;
            const std::size_t length_at = got.find("Content-Length: ", at);
            std::size_t length = 0;
            if (length_at != std::string::npos && length_at < head_end) {
                length = std::stoul(got.substr(length_at + 16));
            }
            at = head_end + 4 + length;
            if (at > got.size()) return false;
        }
        return true;
    };
    while (!complete()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Whether anything arrives on `fd` within `ms`.
bool quiet_for(int fd, int ms) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, ms) == 0;
}

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

HttpResponse text_answer(std::string body, std::int32_t status = 200) {
    HttpResponse response;
    response.status_code = status;
    response.body = std::move(body);
    return response;
}

// The answers of the route /later handed to the test's thread.
struct Tokens {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<LaterAnswer> tokens;

    void add(LaterAnswer later) {
        std::lock_guard<std::mutex> guard(lock);
        tokens.push_back(std::move(later));
        arrived.notify_all();
    }
    // Waits for the token number `index` (from 0) and takes it.
    LaterAnswer take(std::size_t index) {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(arrived.wait_for(guard, 5s, [&] { return tokens.size() > index; }));
        return tokens.size() > index ? std::move(tokens[index]) : LaterAnswer{};
    }
};

// A server on an ephemeral port of 127.0.0.1, its loop on a thread of its own: /later hands its
// answer to the test, /fast answers at once, /drop lets its answer go unanswered, /sleep blocks
// on the pool.
struct LaterServer : testing::Test {
    void start(ServerOptions options = {}) {
        router.get("/later", [this](const HttpRequest& request, HttpResponse&) {
            tokens.add(answer_later(request));
        });
        router.get("/fast", [](const HttpRequest&, HttpResponse& response) {
            response.body = "fast";
        });
        router.get("/drop", [](const HttpRequest& request, HttpResponse&) {
            LaterAnswer dropped = answer_later(request);
        });
        if (options.handler_threads > 0) {
            router.get("/sleep", on_pool([](const HttpRequest& request, HttpResponse& response) {
                std::this_thread::sleep_for(std::chrono::milliseconds(
                    std::stoi(std::string(request.query.substr(3)))));
                response.body = "slept";
            }));
        }
        options.listen = {ListenAddress{"127.0.0.1", 0}};
        server = std::make_unique<HttpServer>(options, router);
        ASSERT_TRUE(server->start()) << server->start_error;
        loop = std::thread([this] { server->run(); });
    }

    void stop() {
        if (loop.joinable()) {
            server->stop();
            loop.join();
        }
    }

    ~LaterServer() override {
        stop();
        for (int fd : clients) {
            close(fd);
        }
    }

    int client() {
        clients.push_back(connect_to(server->port));
        return clients.back();
    }

    Router router;
    Tokens tokens;
    std::unique_ptr<HttpServer> server;
    std::thread loop;
    std::vector<int> clients;
};

// An answer given from another thread, with what the request pointed to read there; the
// requests pipelined behind it wait for it and then come out in order, and another client is
// answered meanwhile.
TEST_F(LaterServer, AnswerFromAnotherThreadKeepsRequestOrder) {
    Watchdog watchdog;
    start();
    const int fd = client();
    send_all(fd,
             "GET /later?x=1 HTTP/1.1\r\nUser-Agent: agent/7\r\n\r\n"
             "GET /fast HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    LaterAnswer later = tokens.take(0);
    ASSERT_TRUE(later);
    EXPECT_TRUE(quiet_for(fd, 50));  // the answers behind it wait

    const int other = client();
    send_all(other, "GET /fast HTTP/1.1\r\n\r\n");
    EXPECT_NE(read_answers(other, 1).find("\r\n\r\nfast"), std::string::npos);

    std::thread giver([&] {
        const HttpRequest& request = later.request();
        std::string body(request.path);
        body += "|" + std::string(request.query);
        body += "|" + std::string(header_value(request, "user-agent").value_or("none"));
        body += "|" + std::string(peer_address(request));
        EXPECT_TRUE(later.give(text_answer(body)));
        EXPECT_FALSE(later);
    });
    giver.join();
    const std::string got = read_answers(fd, 3);
    const std::size_t first = got.find("/later|x=1|agent/7|127.0.0.1");
    ASSERT_NE(first, std::string::npos) << got;
    EXPECT_EQ(count_of(got, "\r\n\r\nfast"), 2u) << got;
    EXPECT_LT(first, got.find("\r\n\r\nfast")) << got;
}

// The client leaves before the answer: the handler is told on the loop's thread, the request's
// copy stays readable, and giving the answer then is harmless and says it was not sent.
TEST_F(LaterServer, ClientLeavesBeforeTheAnswer) {
    Watchdog watchdog;
    start();
    const int fd = client();
    send_all(fd, "GET /later HTTP/1.1\r\nX-Long: " + std::string(3000, 'v') + "\r\n\r\n");
    LaterAnswer later = tokens.take(0);
    std::promise<std::thread::id> told;
    later.on_abandoned([&told] { told.set_value(std::this_thread::get_id()); });
    EXPECT_FALSE(later.abandoned());
    close(fd);
    clients.clear();
    std::future<std::thread::id> told_on = told.get_future();
    ASSERT_EQ(told_on.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(told_on.get(), loop.get_id());
    EXPECT_TRUE(later.abandoned());
    EXPECT_EQ(header_value(later.request(), "X-Long")->size(), 3000u);
    bool at_once = false;  // told at once when it is abandoned already
    later.on_abandoned([&at_once] { at_once = true; });
    EXPECT_TRUE(at_once);
    EXPECT_FALSE(later.give(text_answer("late")));
}

// A handler error, however it happens, is answered 500 and the connection goes on: a dropped
// LaterAnswer, and a pool handler that throws.
TEST_F(LaterServer, DroppedAnswerIsAHandlerError) {
    Watchdog watchdog;
    ServerOptions options;
    options.handler_threads = 2;
    router.get("/throws", on_pool([](const HttpRequest&, HttpResponse&) {
        throw std::runtime_error("no database");
    }));
    start(options);
    const int fd = client();
    send_all(fd,
             "GET /drop HTTP/1.1\r\n\r\nGET /throws HTTP/1.1\r\n\r\n"
             "GET /later HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    std::thread([this] { LaterAnswer copy = tokens.take(0); }).join();  // dropped over there
    const std::string got = read_answers(fd, 4);
    EXPECT_EQ(count_of(got, "HTTP/1.1 500 Internal Server Error\r\n"), 3u) << got;
    EXPECT_NE(got.find("\r\n\r\nfast"), std::string::npos) << got;
}

// An answer not given within its time is answered 503; one given after that is dropped, and the
// connection goes on.
TEST_F(LaterServer, AnswerTimeLimit) {
    Watchdog watchdog;
    ServerOptions options;
    options.answer_timeout_ms = 100;
    start(options);
    const int fd = client();
    send_all(fd, "GET /later HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    LaterAnswer later = tokens.take(0);
    const auto asked = std::chrono::steady_clock::now();
    const std::string got = read_answers(fd, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 90ms);
    EXPECT_EQ(got.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\nfast"), std::string::npos) << got;
    EXPECT_TRUE(later.abandoned());
    EXPECT_FALSE(later.give(text_answer("too late")));
    EXPECT_TRUE(quiet_for(fd, 50));
}

// A drain waits for an answer still to come, which closes the connection; the loop then ends.
TEST_F(LaterServer, DrainWaitsForAnswersToCome) {
    Watchdog watchdog;
    start();
    const int fd = client();
    send_all(fd, "GET /later HTTP/1.1\r\n\r\n");
    LaterAnswer later = tokens.take(0);
    ASSERT_TRUE(server->run_on_loop([this] { server->drain(10'000); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(later.give(text_answer("after all")));
    const std::string got = read_answers(fd, 1);
    EXPECT_NE(got.find("Connection: close\r\n\r\nafter all"), std::string::npos) << got;
    close(fd);
    clients.clear();
    loop.join();  // the drain ends the loop once no connection is left
}

// An answer given once the server stopped is dropped and says so; the server's end tells a
// handler still waiting.
TEST_F(LaterServer, AnswersAfterStopAreDroppedAndTheEndIsTold) {
    Watchdog watchdog;
    start();
    const int first_client = client();
    send_all(first_client, "GET /later HTTP/1.1\r\n\r\n");
    LaterAnswer first = tokens.take(0);
    send_all(client(), "GET /later HTTP/1.1\r\n\r\n");
    LaterAnswer second = tokens.take(1);
    std::atomic<bool> told{false};
    second.on_abandoned([&told] { told = true; });
    stop();
    EXPECT_FALSE(first.give(text_answer("after the stop")));
    EXPECT_TRUE(quiet_for(first_client, 50));
    EXPECT_FALSE(told);
    server.reset();
    EXPECT_TRUE(told);
    EXPECT_TRUE(second.abandoned());
}

// A handler on the pool blocks for a while; another client is answered meanwhile, and the
// pooled answer then comes in order before the request pipelined behind it.
TEST_F(LaterServer, PooledHandlerBlocksNobodyElse) {
    Watchdog watchdog;
    ServerOptions options;
    options.handler_threads = 2;
    start(options);
    const int slow = client();
    send_all(slow, "GET /sleep?ms=300 HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(20ms);
    const auto asked = std::chrono::steady_clock::now();
    const int fast = client();
    send_all(fast, "GET /fast HTTP/1.1\r\n\r\n");
    EXPECT_NE(read_answers(fast, 1).find("\r\n\r\nfast"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 250ms);
    const std::string got = read_answers(slow, 2);
    ASSERT_NE(got.find("\r\n\r\nslept"), std::string::npos) << got;
    EXPECT_LT(got.find("\r\n\r\nslept"), got.find("\r\n\r\nfast")) << got;
}

// More pooled requests than the pool's queue holds: while it is full no connection's requests
// are taken (the fast one waits too), and as it gains room every one is served.
TEST_F(LaterServer, FullPoolQueueHoldsConnectionsUntilThereIsRoom) {
    Watchdog watchdog;
    ServerOptions options;
    options.handler_threads = 1;
    start(options);
    constexpr std::size_t kSlow = kHandlerQueuePerThread + 8;
    std::vector<int> slow;
    for (std::size_t i = 0; i < kSlow; ++i) {
        slow.push_back(client());
        send_all(slow.back(), "GET /sleep?ms=5 HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    }
    const int fast = client();
    send_all(fast, "GET /fast HTTP/1.1\r\n\r\n");
    EXPECT_NE(read_answers(fast, 1).find("\r\n\r\nfast"), std::string::npos);
    for (int fd : slow) {
        const std::string got = read_answers(fd, 2);
        EXPECT_NE(got.find("\r\n\r\nslept"), std::string::npos) << got;
        EXPECT_NE(got.find("\r\n\r\nfast"), std::string::npos) << got;
    }
}

TEST(LaterAnswerStart, PooledRouteWithoutAPoolFailsToStart) {
    Router router;
    router.get("/p", on_pool([](const HttpRequest&, HttpResponse&) {}));
    ServerOptions options;
    options.listen = {ListenAddress{"127.0.0.1", 0}};
    HttpServer server(options, router);
    EXPECT_FALSE(server.start());
    EXPECT_NE(server.start_error.find("handler_threads"), std::string::npos);
    options.handler_threads = 1;
    HttpServer pooled(options, router);
    EXPECT_TRUE(pooled.start()) << pooled.start_error;
}

TEST(LaterAnswerStart, OutsideAServerIsALogicError) {
    HttpRequest request;
    EXPECT_THROW(answer_later(request), std::logic_error);
}

// Connection I/O driven by hand, over memory transports; the loop's calls are run by the test.
struct LaterMemory : testing::Test {
    LaterMemory() {
        router.get("/later", [this](const HttpRequest& request, HttpResponse&) {
            tokens.push_back(answer_later(request));
        });
        router.get("/fast", [](const HttpRequest&, HttpResponse& response) {
            response.body = "fast";
        });
    }

    void start(ServerOptions options = {}) {
        options.listen = {ListenAddress{"127.0.0.1", 0}};
        server = std::make_unique<HttpServer>(options, router);
        probe = std::make_unique<ServerProbe>(*server);
        ASSERT_TRUE(server->start()) << server->start_error;  // opens the way in for answers
    }

    // Connection `fd` over `pipe` sends `text`, and the server reads it.
    void send_on(int fd, MemoryPipe& pipe, std::string_view text) {
        probe->track(fd, memory_end(fd, pipe));
        pipe.send(text);
        probe->read(fd, EPOLLIN);
    }

    // At the clock's 1000 ms, connection `fd` over `pipe` asks /later, whose handler takes its
    // answer.
    void ask_later(int fd, MemoryPipe& pipe) {
        probe->set_clock(1000);
        send_on(fd, pipe, "GET /later HTTP/1.1\r\n\r\n");
    }

    Router router;
    std::vector<LaterAnswer> tokens;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<ServerProbe> probe;
};

// An answer names its connection, not its descriptor: once the number is reused, the old
// answer never reaches the new connection.
TEST_F(LaterMemory, OldAnswerNeverReachesANewConnectionOnTheSameDescriptor) {
    start();
    constexpr int kFd = 7;
    MemoryPipe first;
    send_on(kFd, first, "GET /later HTTP/1.1\r\n\r\n");
    ASSERT_EQ(tokens.size(), 1u);
    probe->close(kFd);
    EXPECT_TRUE(tokens[0].abandoned());

    MemoryPipe second;
    send_on(kFd, second, "GET /later HTTP/1.1\r\n\r\n");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_FALSE(tokens[0].give(text_answer("for the first")));
    server->run_calls_handed_in();
    EXPECT_EQ(second.take(), "");
    EXPECT_TRUE(tokens[1].give(text_answer("for the second")));
    server->run_calls_handed_in();
    const std::string got = second.take();
    EXPECT_NE(got.find("\r\n\r\nfor the second"), std::string::npos) << got;
    EXPECT_EQ(got.find("for the first"), std::string::npos) << got;
}

// While an answer is awaited only its own time limit runs: past every other limit the
// connection waits on, and past its own the client is answered 503 and the connection goes on.
TEST_F(LaterMemory, OnlyTheAnswerTimeLimitRunsWhileAnAnswerWaits) {
    ServerOptions limits;
    limits.answer_timeout_ms = 5000;
    limits.idle_timeout_ms = limits.header_timeout_ms = limits.body_timeout_ms =
        limits.send_timeout_ms = limits.linger_timeout_ms = 1000;
    start(limits);
    constexpr int kFd = 9;
    const ServerOptions& options = server->options;
    MemoryPipe pipe;
    ask_later(kFd, pipe);
    ASSERT_EQ(tokens.size(), 1u);
    probe->set_clock(1000 + options.idle_timeout_ms + 1);
    probe->expire();
    EXPECT_FALSE(pipe.server_closed);
    EXPECT_EQ(pipe.take(), "");
    probe->set_clock(1000 + options.answer_timeout_ms + 1);
    probe->expire();
    EXPECT_EQ(pipe.take().find("HTTP/1.1 503 Service Unavailable\r\n"), 0u);
    EXPECT_FALSE(pipe.server_closed);
    EXPECT_TRUE(tokens[0].abandoned());
    EXPECT_EQ(probe->state(kFd), ConnectionState::IDLE);
}

// Copies of a token may race to answer; the first wins. A stream started on a copy once another
// gave the answer is returned closed, and the answer given goes out as it was, body and all,
// not as the head of a stream nobody produces.
TEST_F(LaterMemory, StreamOnACopyAfterTheAnswerWasGivenLeavesThatAnswerAlone) {
    start();
    constexpr int kFd = 9;
    MemoryPipe pipe;
    send_on(kFd, pipe, "GET /later HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    ASSERT_EQ(tokens.size(), 1u);
    LaterAnswer copy = tokens[0];
    EXPECT_TRUE(tokens[0].give(text_answer("given first")));
    const StreamAnswer late = stream_later(copy, HttpResponse{});
    EXPECT_TRUE(late.closed());
    server->run_calls_handed_in();
    const std::string got = pipe.take();
    EXPECT_NE(got.find("Content-Length: 11\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\ngiven first"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nfast")) << got;
    EXPECT_EQ(probe->state(kFd), ConnectionState::IDLE);
}

// A stream started on an answer whose time ran out is closed from the start: its producer is
// told at once, its pieces are refused, and the client, answered 503 already, goes on.
TEST_F(LaterMemory, StreamAfterTheTimeRanOutIsClosed) {
    ServerOptions options;
    options.answer_timeout_ms = 1000;
    start(options);
    constexpr int kFd = 9;
    MemoryPipe pipe;
    ask_later(kFd, pipe);
    ASSERT_EQ(tokens.size(), 1u);
    probe->set_clock(1000 + options.answer_timeout_ms + 1);
    probe->expire();
    StreamAnswer stream = stream_later(tokens[0], HttpResponse{});
    EXPECT_TRUE(stream.closed());
    int told = 0;
    stream.on_closed([&told] { ++told; });
    EXPECT_EQ(told, 1);
    EXPECT_EQ(stream.write("piece"), StreamOffer::CLOSED);
    EXPECT_FALSE(stream.end());
    server->run_calls_handed_in();
    const std::string got = pipe.take();
    EXPECT_EQ(got.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u) << got;
    EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
    EXPECT_EQ(probe->state(kFd), ConnectionState::IDLE);
    EXPECT_EQ(probe->budget_held(), 0u);
}

enum class HeadLost : std::uint8_t { SERVER_GOES, TIME_RUNS_OUT, CLIENT_LEAVES };

struct HeadLostCase {
    const char* name;
    HeadLost how;
};

void PrintTo(const HeadLostCase& row, std::ostream* out) { *out << row.name; }

struct StreamHeadInTheInbox : LaterMemory, testing::WithParamInterface<HeadLostCase> {};

// A stream whose head (and a piece) is still on its way to the loop when its answer can no longer
// be sent, as the server goes, the answer's time runs out or the client leaves, is closed: its
// producer is told once, every later piece is refused, and the client gets no stream.
TEST_P(StreamHeadInTheInbox, ClosesTheStreamAndTellsItsProducer) {
    ServerOptions options;
    options.answer_timeout_ms = 1000;
    start(options);
    constexpr int kFd = 9;
    MemoryPipe pipe;
    ask_later(kFd, pipe);
    ASSERT_EQ(tokens.size(), 1u);
    StreamAnswer stream = stream_later(tokens[0], HttpResponse{});
    EXPECT_EQ(stream.write("piece"), StreamOffer::TAKEN);
    int told = 0;
    stream.on_closed([&told] { ++told; });
    switch (GetParam().how) {
    case HeadLost::SERVER_GOES:
        probe.reset();
        server.reset();
        break;
    case HeadLost::TIME_RUNS_OUT:
        probe->set_clock(1000 + options.answer_timeout_ms + 1);
        probe->expire();
        break;
    case HeadLost::CLIENT_LEAVES:
        probe->close(kFd);
        break;
    }
    if (server) {
        server->run_calls_handed_in();
        EXPECT_EQ(probe->budget_held(), 0u);
    }
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(stream.closed());
    EXPECT_EQ(stream.write("more"), StreamOffer::CLOSED);
    const std::string got = pipe.take();
    EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
    EXPECT_EQ(got.find("piece"), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamHeadInTheInbox,
    testing::Values(HeadLostCase{"ServerGoes", HeadLost::SERVER_GOES},
                    HeadLostCase{"TimeRunsOut", HeadLost::TIME_RUNS_OUT},
                    HeadLostCase{"ClientLeaves", HeadLost::CLIENT_LEAVES}),
    [](const testing::TestParamInfo<HeadLostCase>& info) { return std::string(info.param.name); });

// A client that floods behind a waiting answer is read no further: the server holds at most a
// read's worth of it, within the budget, and the kernel (here the pipe) holds the rest. Once
// the answer is given, every request already sent is served, in order.
TEST_F(LaterMemory, FloodBehindAWaitingAnswerHoldsNoMoreThanTheBudget) {
    ServerOptions options;
    options.memory_budget = 256 * 1024;
    start(options);
    constexpr int kFd = 8;
    MemoryPipe pipe;
    probe->track(kFd, memory_end(kFd, pipe));
    std::string flood = "GET /later HTTP/1.1\r\n\r\n";
    const std::string fast = "GET /fast HTTP/1.1\r\n\r\n";
    constexpr std::size_t kBehind = 20'000;
    for (std::size_t i = 0; i < kBehind; ++i) flood += fast;
    pipe.send(flood);
    probe->read(kFd, EPOLLIN);
    probe->read(kFd, EPOLLIN);  // a second event changes nothing while the answer waits
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(probe->state(kFd), ConnectionState::HELD);
    EXPECT_LE(probe->input_held(kFd).size(), kReadChunkBytes);
    EXPECT_GE(pipe.to_server.size(), flood.size() - kReadChunkBytes);
    EXPECT_LE(probe->budget_held(), probe->budget_limit());
    EXPECT_EQ(probe->budget_held(), probe->room_held());

    EXPECT_TRUE(tokens[0].give(text_answer("first")));
    server->run_calls_handed_in();
    std::string got = pipe.take();
    for (int round = 0; round < 100000 && count_of(got, "\r\n\r\nfast") < kBehind; ++round) {
        probe->read(kFd, EPOLLOUT);
        got += pipe.take();
    }
    EXPECT_EQ(got.find("\r\n\r\nfirst"), got.find("\r\n\r\n"));
    EXPECT_EQ(count_of(got, "\r\n\r\nfast"), kBehind);
    EXPECT_EQ(probe->state(kFd), ConnectionState::IDLE);
    EXPECT_EQ(probe->budget_held(), 0u);
}

// 8 threads give 10,000 answers on 100 connections whose clients close at random; every answer
// either reaches its client or says it was not sent, and the server ends clean (run under the
// sanitizers by the test command).
TEST(LaterAnswerStress, ManyThreadsManyConnectionsClientsClosingAtRandom) {
    Watchdog watchdog(120);
    constexpr int kThreads = 8;
    constexpr int kConnections = 100;
    constexpr int kAnswers = 10'000;
    Router router;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<LaterAnswer> queue;
    router.get("/later", [&](const HttpRequest& request, HttpResponse&) {
        std::lock_guard<std::mutex> guard(lock);
        queue.push_back(answer_later(request));
        arrived.notify_one();
    });
    ServerOptions options;
    options.listen = {ListenAddress{"127.0.0.1", 0}};
    HttpServer server(options, router);
    ASSERT_TRUE(server.start()) << server.start_error;
    std::thread loop([&server] { server.run(); });

    std::atomic<int> given{0};
    std::atomic<int> sent{0};
    std::atomic<bool> clients_done{false};
    std::vector<std::thread> givers;
    for (int t = 0; t < kThreads; ++t) {
        givers.emplace_back([&] {
            for (;;) {
                LaterAnswer later;
                {
                    std::unique_lock<std::mutex> guard(lock);
                    arrived.wait_for(guard, 10ms, [&] { return !queue.empty(); });
                    if (queue.empty()) {
                        if (clients_done && given.load() >= kAnswers) return;
                        continue;
                    }
                    later = std::move(queue.back());
                    queue.pop_back();
                }
                const std::string body(later.request().query);
                sent += later.give(text_answer(body)) ? 1 : 0;
                ++given;
            }
        });
    }
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    constexpr int kPerClientThread = kConnections / 4;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c));
            std::vector<int> fds(kPerClientThread, -1);
            for (int i = 0; i < kAnswers / 4; ++i) {
                int& fd = fds[static_cast<std::size_t>(i % kPerClientThread)];
                if (fd == -1) fd = connect_to(server.port);
                const std::string id = std::to_string(c) + "-" + std::to_string(i);
                send_all(fd, "GET /later?" + id + " HTTP/1.1\r\n\r\n");
                if (random() % 8 == 0) {
                    close(fd);  // leaves before its answer, or as it comes
                    fd = -1;
                    continue;
                }
                const std::string got = read_answers(fd, 1);
                if (got.find("\r\n\r\n" + id) != std::string::npos) {
                    ++answered;
                } else {
                    ADD_FAILURE() << "no answer for " << id << ": " << got;
                }
            }
            for (int fd : fds) {
                if (fd != -1) close(fd);
            }
        });
    }
    for (std::thread& thread : clients) thread.join();
    clients_done = true;
    for (std::thread& thread : givers) thread.join();
    server.stop();
    loop.join();
    EXPECT_EQ(given.load(), kAnswers);
    EXPECT_GE(sent.load(), answered.load());
    EXPECT_GT(answered.load(), kAnswers / 2);
}

}  // namespace
