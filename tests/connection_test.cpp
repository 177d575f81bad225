#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <hs/server/http_server.h>
#include "app/sample_routes.h"
#include "http/fixed_answers.h"
#include "memory_transport.h"
#include "server/connection_io.h"
#include "server/server_probe.h"

using namespace hs;

namespace {

// Options whose answers carry no Date line, as the program's, so that bytes can be compared.
ServerOptions dateless() {
    ServerOptions options;
    options.listen = {ListenAddress{"", 0}};
    options.date_header = false;
    return options;
}

// The default time limits, which the tests below hold the server to.
const ServerOptions kDefaults;
const std::uint32_t kIdleTimeoutMs = kDefaults.idle_timeout_ms;
const std::uint32_t kHeaderTimeoutMs = kDefaults.header_timeout_ms;
const std::uint32_t kBodyTimeoutMs = kDefaults.body_timeout_ms;
const std::uint32_t kOutputTimeoutMs = kDefaults.send_timeout_ms;
const std::uint32_t kLingerTimeoutMs = kDefaults.linger_timeout_ms;

const std::string kStream =
    "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
    "\r\n"
    "POST /users HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello\r\n\r\nyo"
    "GET /request-info?a=1 HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n"
    "PUT /users/9 HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"
    "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;x\r\nchun\r\n3\r\nked\r\n0\r\nT: 1\r\n\r\n"
    "GET /users/5 HTTP/1.1\r\n\r\n";

// The server's connection logic without sockets: bytes go in through `receive` and the answers
// collect in `out`, which only a read from a real socket would flush.
struct Receive : testing::Test {
    Receive() { register_sample_routes(router); }

    std::string answers_for(const std::vector<std::string>& pieces) {
        HttpServer server{dateless(), router};
        ServerProbe probe{server};
        for (const std::string& piece : pieces) {
            probe.feed(kFd, piece);
        }
        closes = probe.queued_closes();
        return std::string(probe.queued());
    }

    static constexpr int kFd = 5;
    Router router;
    bool closes = false;
};

TEST_F(Receive, SameAnswersHoweverTheStreamIsCut) {
    std::string whole = answers_for({kStream});
    EXPECT_EQ(whole.find("HTTP/1.1 200 OK"), 0u);
    EXPECT_NE(whole.find("\"received\":\"hello\\r\\n\\r\\nyo\""), std::string::npos);
    EXPECT_NE(whole.find("Path: /request-info\nQuery: a=1\nHeaders: 2\nBody length: 0\n"),
              std::string::npos);
    EXPECT_NE(whole.find("{\"message\":\"User 9 updated\"}"), std::string::npos);
    EXPECT_NE(whole.find("\"received\":\"chunked\""), std::string::npos);
    EXPECT_EQ(whole.rfind("{\"id\":5,\"name\":\"User5\"}"),
              whole.size() - std::string("{\"id\":5,\"name\":\"User5\"}").size());

    std::vector<std::string> bytes;
    for (char c : kStream) {
        bytes.emplace_back(1, c);
    }
    EXPECT_EQ(answers_for(bytes), whole);
    for (std::size_t cut = 1; cut < kStream.size(); ++cut) {
        EXPECT_EQ(answers_for({kStream.substr(0, cut), kStream.substr(cut)}), whole) << cut;
    }
}

TEST_F(Receive, NothingAfterAClosingAnswer) {
    struct Row {
        const char* name;
        std::string first;
        std::string answer_prefix;
    };
    const std::string next = "GET / HTTP/1.1\r\n\r\n";
    for (const Row& row :
         {Row{"close", "GET /users HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
          Row{"http10", "GET /users HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
          Row{"bad", "NOSPACE\r\n\r\n", std::string(kBadRequestAnswer)},
          Row{"refused", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
              std::string(kBadRequestAnswer)}}) {
        std::string out = answers_for({row.first + next, next});
        EXPECT_EQ(out.find(row.answer_prefix), 0u) << row.name;
        EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << row.name;
        EXPECT_TRUE(closes) << row.name;
    }
}

TEST_F(Receive, ContinueBeforeTheBody) {
    const std::string head = "POST /users HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    std::string out = answers_for({head, "ok"});
    EXPECT_EQ(out.find(kContinueAnswer), 0u);
    EXPECT_NE(out.find("\"received\":\"ok\""), std::string::npos);
    EXPECT_EQ(answers_for({head + "ok"}).find(kContinueAnswer), std::string::npos);
}

// A chunked body sent in many small chunks holds its decoded bytes, not the framing already
// read: the size lines and their CR LFs are dropped as decoding goes on.
TEST_F(Receive, ChunkedFramingIsNotHeld) {
    std::string stream = "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "1;" + std::string(1000, 'e') + "\r\nx\r\n";
    for (int i = 0; i < 3000; ++i) stream += chunk;
    stream += "0\r\n\r\n";
    HttpServer server{dateless(), router};
    ServerProbe probe{server};
    std::size_t most_held = 0;
    for (std::size_t at = 0; at < stream.size(); at += kReadChunkBytes) {
        probe.feed(kFd, std::string_view(stream).substr(at, kReadChunkBytes));
        most_held = std::max(most_held, probe.input_held(kFd).size());
    }
    EXPECT_LT(most_held, 3000 + 2 * kReadChunkBytes);  // the decoded body and less than two reads
    EXPECT_NE(probe.queued().find("\"received\":\"" + std::string(100, 'x') + "\""), std::string::npos);
}

// A chunked request refused after its framing moved on in a later read than its header block:
// the refusal is answered, and nothing of the refused request's framing is kept.
TEST_F(Receive, ChunkedRefusalInALaterRead) {
    const std::string head = "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const char* later : {"5\r\nhelloXX", "5\r\nhello\r\nzz\r\n", "5\r\nhello\r\n100001\r\n"}) {
        std::string out = answers_for({head, later, "more"});
        EXPECT_EQ(out.find("HTTP/1.1 4"), 0u) << later;
        EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << later;
        EXPECT_TRUE(closes) << later;
    }
}

// Connection I/O from here on, over the in-memory transport: what only a peer that reads, stops
// reading or goes away can show.
struct MemoryPair : testing::Test {
    // The clock starts at 1000 ms, where the time limits below count from.
    MemoryPair() {
        register_sample_routes(router);
        probe.set_clock(1000);
        probe.track(kFd, memory_end(kFd, pipe));
    }

    void send_from_client(std::string_view bytes) { ASSERT_EQ(pipe.send(bytes), bytes.size()); }

    // Takes everything the server has sent; `saw_eof` says whether the server's end followed.
    std::string read_at_client(bool* saw_eof = nullptr) {
        std::string got = pipe.take();
        if (saw_eof != nullptr) *saw_eof = pipe.peer_sees_end();
        return got;
    }

    bool server_fd_open() const { return !pipe.server_closed; }

    static constexpr int kFd = 9;
    Router router;
    HttpServer server{dateless(), router};
    ServerProbe probe{server};
    MemoryPipe pipe;
};

TEST_F(MemoryPair, ClosingAnswerThenEndOfStream) {
    send_from_client("GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    probe.read(kFd);
    bool eof = false;
    std::string got = read_at_client(&eof);
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 38\r\n"
              "Connection: close\r\n\r\nHello, World! HTTP Server with Router\n");
    EXPECT_TRUE(eof);  // the sending side was shut down
    EXPECT_TRUE(server_fd_open());
    // Still sending while the server lingers is harmless; the peer's close ends it.
    send_from_client(std::string(10000, 'x'));
    probe.read(kFd);
    EXPECT_TRUE(server_fd_open());
    pipe.close_peer();
    probe.read(kFd);
    EXPECT_FALSE(server_fd_open());
}

TEST_F(MemoryPair, PeerCloseClosesAndDropsPartialRequest) {
    send_from_client("GET / HTTP/1.1\r\nHo");
    probe.read(kFd);
    EXPECT_TRUE(server_fd_open());
    pipe.peer_ended = true;
    probe.read(kFd);
    EXPECT_FALSE(server_fd_open());
    bool eof = false;
    EXPECT_EQ(read_at_client(&eof), "");
    EXPECT_TRUE(eof);
}

// A drain: the answer to the last request at hand says it closes, the connection ends after it,
// and the count of open connections follows.
TEST_F(MemoryPair, DrainClosesAfterTheLastAnswer) {
    MemoryPipe idle;
    probe.track(kFd + 1, memory_end(kFd + 1, idle));
    EXPECT_EQ(server.open_connections(), 2u);
    EXPECT_FALSE(server.draining());
    server.drain(10'000);
    EXPECT_TRUE(server.draining());
    send_from_client("GET /users/1 HTTP/1.1\r\n\r\n");
    probe.read(kFd);
    bool eof = false;
    const std::string got = read_at_client(&eof);
    EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\n"), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(eof);
    pipe.close_peer();
    probe.read(kFd);
    probe.close(kFd + 1);
    EXPECT_EQ(server.open_connections(), 0u);
}

// The loop reaches the server through on_accept and on_read; a server whose callables were
// replaced would leave every connection unserved, so it does not start.
TEST(LoopCallbacks, ReplacedOnesStopTheServerFromStarting) {
    Router router;
    for (int replaced = 0; replaced < 2; ++replaced) {
        HttpServer server{dateless(), router};
        if (replaced == 0) {
            server.on_accept = [](int) {};
        } else {
            server.on_read = [](int, std::uint32_t) {};
        }
        EXPECT_FALSE(server.start());
        EXPECT_EQ(server.start_error, "on_accept and on_read are the server's own, and were replaced");
    }
    HttpServer untouched{0, router};
    EXPECT_TRUE(untouched.start()) << untouched.start_error;
}

// A real socket: a write to a peer that has gone fails with EPIPE, and must never raise SIGPIPE.
TEST(SocketConnection, PeerGoneBeforeAnswerDoesNotKillTheProcess) {
    std::signal(SIGPIPE, SIG_IGN);  // as the server's main does
    Router router;
    register_sample_routes(router);
    HttpServer server{dateless(), router};
    ServerProbe probe{server};
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    probe.track(fds[0]);
    const std::string_view request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(fds[1], request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    close(fds[1]);
    probe.read(fds[0]);  // the write fails with EPIPE, never SIGPIPE
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "the server's side was not closed";
}

// Moves the bodies of the complete answers at the start of `stream` to the end of `bodies`.
void take_bodies(std::string& stream, std::string& bodies) {
    for (;;) {
        std::size_t head_end = stream.find("\r\n\r\n");
        std::size_t length_at = stream.find("Content-Length: ");
        if (head_end == std::string::npos || length_at > head_end) return;
        std::size_t length = std::stoul(stream.substr(length_at + 16));
        if (stream.size() < head_end + 4 + length) return;
        bodies += stream.substr(head_end + 4, length);
        stream.erase(0, head_end + 4 + length);
    }
}

// A client that sends far more requests than its answers fit in the socket and reads nothing:
// the server stops taking its requests instead of blocking, and once the client reads, every
// answer arrives, in order.
TEST_F(MemoryPair, OutputBackPressureKeepsEveryAnswerInOrder) {
    // Small buffers, so that answers back up after a few requests.
    pipe.server_room = 16384;
    pipe.peer_room = 16384;
    // Each id escapes to answers about four times the size of its request (a target holds no
    // control byte that would escape to more), so that answers back up within a few rounds.
    const int count = 4000;
    const std::string control(60, '"');
    std::string escaped;
    for (std::size_t i = 0; i < control.size(); ++i) escaped += "\\\"";
    std::string requests;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        std::string id = std::to_string(i);
        requests += "GET /users/" + control + id + " HTTP/1.1\r\n\r\n";
        expected += "{\"id\":\"" + escaped + id + "\",\"name\":\"User" + escaped + id + "\"}";
    }
    std::size_t offered = 0;
    auto offer = [&] {
        offered += pipe.send(std::string_view(requests).substr(offered));
    };
    // Phase one: the client only sends. The server's calls return, with answers left waiting.
    for (int round = 0; round < 100; ++round) {
        offer();
        probe.read(kFd);
    }
    ASSERT_LT(offered, requests.size()) << "the buffers took everything: raise count";
    EXPECT_GT(probe.output_waiting(kFd), 0u);

    // Phase two: the client reads; each emptied buffer stands for a writable event.
    std::string bodies;
    std::string stream;
    for (int round = 0; round < 100000 && bodies.size() < expected.size(); ++round) {
        const std::string got = pipe.take(65536);
        if (!got.empty()) {
            stream += got;
        } else {
            offer();
            probe.read(kFd);
        }
        take_bodies(stream, bodies);
    }
    EXPECT_EQ(offered, requests.size());
    EXPECT_EQ(bodies, expected);
    EXPECT_TRUE(server_fd_open());
}

// Time limits, on a clock the test moves by hand: the server closes a connection silently once
// what it awaits has not come in time.
// Each connection that has sat idle for the rest time is told to rest once, at the first look
// after it became due; looks come at most once in their period; a connection busy with a request
// is left alone.
TEST_F(MemoryPair, IdleConnectionsRestOnceEach) {
    MemoryPipe answered;
    MemoryPipe busy;
    probe.track(10, memory_end(10, answered));
    probe.track(11, memory_end(11, busy));
    probe.set_clock(1050);
    answered.send("GET / HTTP/1.1\r\n\r\n");
    probe.read(10);
    ASSERT_FALSE(answered.take().empty());
    busy.send("GET / HTTP/1.1\r\n");
    probe.read(11);

    constexpr std::uint32_t kAfter = ConnectionIo::kRestAfterMs;
    constexpr std::uint32_t kSweep = ConnectionIo::kRestSweepMs;
    probe.set_clock(1000 + kAfter - 1);
    EXPECT_GT(probe.rest_idle(), 0);
    EXPECT_EQ(pipe.rests, 0u) << "idle for less than the rest time";
    probe.set_clock(1000 + kAfter - 1 + kSweep);
    EXPECT_GT(probe.rest_idle(), 0) << "the answered connection is not due yet";
    EXPECT_EQ(pipe.rests, 1u);
    EXPECT_EQ(answered.rests, 0u);
    probe.set_clock(1050 + kAfter);
    EXPECT_GT(probe.rest_idle(), 0) << "the last look was less than a period ago";
    EXPECT_EQ(answered.rests, 0u);
    probe.set_clock(1000 + kAfter - 1 + 2 * kSweep);
    EXPECT_EQ(probe.rest_idle(), -1) << "every idle connection has been offered its rest";
    EXPECT_EQ(answered.rests, 1u);
    probe.set_clock(1000 + 10 * kAfter);
    EXPECT_EQ(probe.rest_idle(), -1);
    EXPECT_EQ(pipe.rests, 1u) << "once each";
    EXPECT_EQ(answered.rests, 1u);
    EXPECT_EQ(busy.rests, 0u) << "a header block under way is not idle";
}

struct TimeLimits : MemoryPair {
    // Moves the clock to `ms` after the start and closes what has expired; true when the
    // server's side of the connection is still open.
    bool open_at(std::uint32_t ms) {
        probe.set_clock(1000 + ms);
        probe.expire();
        return server_fd_open();
    }

    void send_and_read(std::string_view bytes, std::uint32_t at_ms) {
        probe.set_clock(1000 + at_ms);
        send_from_client(bytes);
        probe.read(kFd);
    }

    // At the start, 200 pipelined requests against a 4 KiB send buffer: answers wait in the
    // connection for the client to read them.
    void back_up_answers() {
        pipe.peer_room = 4096;
        std::string requests;
        for (int i = 0; i < 200; ++i) requests += "GET /users HTTP/1.1\r\n\r\n";
        send_and_read(requests, 0);
        ASSERT_GT(probe.output_waiting(kFd), 0u);
    }
};

TEST_F(TimeLimits, IdleConnectionClosedAfterItsTimeSinceLastRequest) {
    EXPECT_TRUE(open_at(kIdleTimeoutMs - 1));
    send_and_read("GET / HTTP/1.1\r\n\r\n", kIdleTimeoutMs - 1);
    EXPECT_TRUE(open_at(2 * kIdleTimeoutMs - 2));
    EXPECT_FALSE(open_at(2 * kIdleTimeoutMs - 1));
    bool eof = false;
    read_at_client(&eof);
    EXPECT_TRUE(eof);
}

TEST_F(TimeLimits, HeaderBlockTimedFromItsFirstByte) {
    send_and_read("GET / HTTP/1.1\r\n", 0);
    send_and_read("Host: a\r\n", kHeaderTimeoutMs - 1);  // more bytes do not extend it
    EXPECT_TRUE(open_at(kHeaderTimeoutMs - 1));
    EXPECT_FALSE(open_at(kHeaderTimeoutMs));
}

TEST_F(TimeLimits, NextRequestStartsItsOwnHeaderTime) {
    send_and_read("GET / HTTP/1.1\r\nHo", 0);
    send_and_read("st: a\r\n\r\nGET /users HTTP/1.1\r\n", kHeaderTimeoutMs - 1);
    EXPECT_TRUE(open_at(2 * kHeaderTimeoutMs - 2));
    EXPECT_FALSE(open_at(2 * kHeaderTimeoutMs - 1));
}

TEST_F(TimeLimits, BodyMustProgress) {
    send_and_read("POST /users HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 0);
    send_and_read("a", kBodyTimeoutMs - 1);
    send_and_read("b", 2 * kBodyTimeoutMs - 2);
    EXPECT_TRUE(open_at(3 * kBodyTimeoutMs - 3));
    EXPECT_FALSE(open_at(3 * kBodyTimeoutMs - 2));
}

TEST_F(TimeLimits, OutputMustProgress) {
    ASSERT_NO_FATAL_FAILURE(back_up_answers());
    // The client reads what has come so far: the output moves on, so its time starts again.
    ASSERT_FALSE(read_at_client().empty());
    probe.set_clock(1000 + kOutputTimeoutMs - 1);
    probe.read(kFd, EPOLLOUT);
    EXPECT_TRUE(open_at(2 * kOutputTimeoutMs - 2));
    EXPECT_FALSE(open_at(2 * kOutputTimeoutMs - 1));
}

// The peer takes its answers, but no writable event comes before the deadline (as with a send
// buffer that reports room only once a third of it has drained): the kernel's queue shows the
// progress, and the deadline starts again; once the peer takes nothing, it closes.
TEST_F(TimeLimits, OutputDeadlineStartsAgainWhileThePeerTakesAnswers) {
    ASSERT_NO_FATAL_FAILURE(back_up_answers());
    ASSERT_GE(read_at_client().size(), kMinOutputProgressBytes);
    EXPECT_TRUE(open_at(kOutputTimeoutMs));
    EXPECT_TRUE(open_at(2 * kOutputTimeoutMs - 1));
    EXPECT_FALSE(open_at(2 * kOutputTimeoutMs));
}

TEST_F(TimeLimits, LingerEndsAfterItsTime) {
    send_and_read("GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0);
    send_and_read("still sending", kLingerTimeoutMs - 1);  // dropped, and not extending it
    EXPECT_TRUE(open_at(kLingerTimeoutMs - 1));
    EXPECT_FALSE(open_at(kLingerTimeoutMs));
}

// The memory budget, over several connections of one server, each over the memory transport.
struct MemoryBudget : testing::Test {
    static constexpr std::size_t kBody = 1'000'000;

    MemoryBudget() { register_sample_routes(router); }

    void start(std::size_t budget) {
        ServerOptions options = dateless();
        options.memory_budget = budget;
        server = std::make_unique<HttpServer>(options, router);
        probe = std::make_unique<ServerProbe>(*server);
    }

    static int fd_of(std::size_t i) { return static_cast<int>(10 + i); }

    // A new connection; returns its index.
    std::size_t connect(bool proxy_header = false) {
        pipes.push_back(std::make_unique<MemoryPipe>());
        const std::size_t i = pipes.size() - 1;
        probe->track(fd_of(i), memory_end(fd_of(i), *pipes[i]), proxy_header);
        return i;
    }

    // Sends `bytes` from client `i` and lets the server read them.
    void send_from(std::size_t i, std::string_view bytes) {
        for (int round = 0; round < 100000 && !bytes.empty(); ++round) {
            bytes.remove_prefix(pipes[i]->send(bytes));
            probe->read(fd_of(i));
        }
        ASSERT_TRUE(bytes.empty());
    }

    // What client `i` has received so far, and whether the server has ended its side.
    std::string received_by(std::size_t i, bool* ended = nullptr) {
        std::string got = pipes[i]->take();
        if (ended != nullptr) *ended = pipes[i]->peer_sees_end();
        return got;
    }

    // The budget's count must be what the connections' strings hold in room, to the byte.
    void expect_held_is_what_connections_hold() {
        EXPECT_EQ(probe->budget_held(), probe->room_held());
    }

    static std::string post_head(std::size_t length) {
        return "POST /users HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    Router router;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<ServerProbe> probe;
    std::vector<std::unique_ptr<MemoryPipe>> pipes;
};

TEST_F(MemoryBudget, ZeroMeansTheDefault) {
    const std::size_t budget = default_memory_budget();
    EXPECT_GT(budget, 0u);
    EXPECT_LE(budget, std::size_t{1} << 30);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    EXPECT_LE(budget, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 4);
    start(0);
    EXPECT_EQ(server->options.memory_budget, budget);
    EXPECT_EQ(probe->budget_limit(), budget);
}

// A connection that must send a PROXY header first has a record from the start: it is counted
// before its first byte comes (a header that comes later than its connection is the common case
// behind a balancer), while the header arrives in pieces, and until it closes.
TEST_F(MemoryBudget, CountsAConnectionWaitingForItsProxyHeaderFromTheStart) {
    start(1 << 20);
    const std::size_t i = connect(true);
    EXPECT_GT(probe->room_held(), 0u);
    expect_held_is_what_connections_hold();
    send_from(i, "PROXY TCP4 192.0.2.7 ");
    expect_held_is_what_connections_hold();
    send_from(i, "192.0.2.1 5000 80\r\nGET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(received_by(i).find("HTTP/1.1 200 OK"), 0u);
    expect_held_is_what_connections_hold();
    probe->close(fd_of(i));
    EXPECT_EQ(probe->budget_held(), 0u);
}

// Bodies still to come are admitted while their whole size fits beside what is held; the next
// is refused at once with 503 and the connection closes. A body that completes frees its room
// for the next.
TEST_F(MemoryBudget, AdmitsBodiesWhileTheyFitAndRefusesTheRest) {
    start(2 * kBody + kBody / 2);
    const std::string head = post_head(kBody);
    const std::size_t first = connect();
    const std::size_t second = connect();
    const std::size_t third = connect();
    send_from(first, head + "abc");
    send_from(second, head);
    EXPECT_GE(probe->budget_held(), 2 * (head.size() + kBody));
    expect_held_is_what_connections_hold();

    send_from(third, head + "abc");
    bool ended = false;
    EXPECT_EQ(received_by(third, &ended), kServiceUnavailableAnswer);
    EXPECT_TRUE(ended);
    expect_held_is_what_connections_hold();
    // The refused one holds nothing: what is held is the two bodies and their connections' records.
    EXPECT_LE(probe->budget_held(), 2 * (head.size() + kBody) + 4096);

    send_from(first, std::string(kBody - 3, 'b'));
    EXPECT_EQ(received_by(first).find("HTTP/1.1 201 Created"), 0u);
    expect_held_is_what_connections_hold();
    const std::size_t fourth = connect();
    send_from(fourth, head);
    EXPECT_EQ(received_by(fourth), "");  // admitted: waits for its body
    expect_held_is_what_connections_hold();

    for (std::size_t i : {first, second, fourth}) {
        pipes[i]->peer_ended = true;
        probe->read(fd_of(i));
    }
    probe->close(fd_of(third));
    EXPECT_EQ(probe->budget_held(), 0u);
}

// Header blocks count as they grow. When the budget is full, the connections whose header blocks
// are the oldest still incomplete are closed, without an answer, to make room: for newer header
// blocks and for bodies. A request that arrives whole is served beside them.
TEST_F(MemoryBudget, OldestIncompleteHeaderBlocksGiveWay) {
    const std::size_t budget = 100'000;
    start(budget);
    const std::string hoard = "GET / HTTP/1.1\r\nX: " + std::string(8000, 'h');
    std::vector<std::size_t> hoarders;
    // How many hoarders, from the first, the server has closed; every later one must still wait.
    const auto closed_from_the_first = [&] {
        std::size_t closed = 0;
        bool later_open = false;
        for (std::size_t i : hoarders) {
            bool ended = false;
            EXPECT_EQ(received_by(i, &ended), "");
            if (ended) {
                EXPECT_FALSE(later_open) << "hoarder " << i << " closed after a newer one";
                ++closed;
            }
            later_open = later_open || !ended;
        }
        return closed;
    };
    for (int i = 0; i < 30; ++i) {
        hoarders.push_back(connect());
        send_from(hoarders.back(), hoard);
        EXPECT_LE(probe->budget_held(), budget) << i;
        expect_held_is_what_connections_hold();
    }
    const std::size_t closed = closed_from_the_first();
    EXPECT_GT(closed, 15u);
    EXPECT_LT(closed, 25u);

    const std::size_t getter = connect();
    send_from(getter, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(received_by(getter).find("HTTP/1.1 200 OK"), 0u);
    EXPECT_EQ(closed_from_the_first(), closed);

    const std::size_t poster = connect();
    send_from(poster, post_head(20'000));
    EXPECT_GT(closed_from_the_first(), closed);  // made room for the body
    send_from(poster, std::string(20'000, 'b'));
    EXPECT_EQ(received_by(poster).find("HTTP/1.1 201 Created"), 0u);
    EXPECT_LT(closed_from_the_first(), hoarders.size());
    expect_held_is_what_connections_hold();
}

// A chunked body, whose size is not known, is weighed as it grows and refused once it would pass.
TEST_F(MemoryBudget, ChunkedBodyRefusedWhenItGrowsPastTheBudget) {
    start(200'000);
    const std::size_t client = connect();
    send_from(client, "POST /users HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
    std::string answers;
    for (int i = 0; i < 100 && answers.empty(); ++i) {
        send_from(client, chunk);
        answers = received_by(client);
        EXPECT_LE(probe->budget_held(), 200'000u + 2 * kReadChunkBytes) << i;
    }
    EXPECT_EQ(answers, kServiceUnavailableAnswer);
}

// Answers count too: a batch of pipelined answers stops growing when it would pass the budget,
// and the connection takes no new request until they are out; every answer still comes, in order.
TEST_F(MemoryBudget, AnswersStopTakingRequestsAtTheBudget) {
    const std::size_t budget = 20'000;
    start(budget);
    const std::size_t client = connect();
    pipes[client]->peer_room = 4096;
    const std::string id(1000, '9');
    const std::string one = "GET /users/" + id + " HTTP/1.1\r\n\r\n";
    std::string requests;
    for (int i = 0; i < 40; ++i) requests += one;
    send_from(client, requests);
    EXPECT_GT(probe->output_waiting(fd_of(client)), 0u);
    EXPECT_LE(probe->output_waiting(fd_of(client)), budget + 2 * id.size() + 200);
    expect_held_is_what_connections_hold();

    std::string got;
    for (int round = 0; round < 1000 && got.size() < 40 * (2 * id.size() + 100); ++round) {
        got += received_by(client);
        probe->read(fd_of(client));
    }
    std::size_t answers = 0;
    for (std::size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = got.find("HTTP/1.1 200 OK", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 40u);
}

}  // namespace
