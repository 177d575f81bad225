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
#include "server/connections.h"

using namespace hs;

namespace {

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
        HttpServer server{0, router};
        Connections& machinery = connections_of(server);
        for (std::string piece : pieces) {
            machinery.receive(kFd, std::span<char>(piece));
        }
        closes = machinery.out_closes;
        return machinery.out;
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
    HttpServer server{0, router};
    Connections& machinery = connections_of(server);
    std::size_t most_held = 0;
    for (std::size_t at = 0; at < stream.size(); at += kReadChunkBytes) {
        std::string piece = stream.substr(at, kReadChunkBytes);
        machinery.receive(kFd, std::span<char>(piece));
        if (const auto& held = machinery.table.at(kFd)) {
            most_held = std::max(most_held, held->input.size());
        }
    }
    EXPECT_LT(most_held, 3000 + 2 * kReadChunkBytes);  // the decoded body and less than two reads
    EXPECT_NE(machinery.out.find("\"received\":\"" + std::string(100, 'x') + "\""), std::string::npos);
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

// Sockets from here on: what only a peer that reads, stops reading or goes away can show.
struct SocketPair : testing::Test {
    SocketPair() {
        std::signal(SIGPIPE, SIG_IGN);  // as the server's main does
        register_sample_routes(router);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == -1) {
            ADD_FAILURE() << "socketpair: " << errno;
            return;
        }
        server_fd = fds[0];
        client_fd = fds[1];
    }
    ~SocketPair() override {
        if (client_fd != -1) close(client_fd);
        if (server_fd != -1 && fcntl(server_fd, F_GETFD) != -1) close(server_fd);
    }

    void send_from_client(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = send(client_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << errno;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads what the server sent until `count` bytes, end of stream, or a quiet second.
    std::string read_at_client(std::size_t count, bool* saw_eof = nullptr) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{client_fd, POLLIN, 0};
            if (poll(&ready, 1, 1000) <= 0) break;
            char chunk[65536];
            ssize_t n = read(client_fd, chunk, sizeof chunk);
            if (n == 0) {
                if (saw_eof) *saw_eof = true;
                break;
            }
            if (n < 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

    bool server_fd_open() const { return fcntl(server_fd, F_GETFD) != -1; }

    Router router;
    HttpServer server{0, router};
    Connections& machinery = connections_of(server);
    int server_fd = -1;
    int client_fd = -1;
};

TEST_F(SocketPair, ClosingAnswerThenEndOfStream) {
    send_from_client("GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    machinery.read_connection(server_fd);
    bool eof = false;
    std::string got = read_at_client(1 << 20, &eof);
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 38\r\n"
              "Connection: close\r\n\r\nHello, World! HTTP Server with Router\n");
    EXPECT_TRUE(eof);  // the sending side was shut down
    EXPECT_TRUE(server_fd_open());
    // Still sending while the server lingers is harmless; the peer's close ends it.
    send_from_client(std::string(10000, 'x'));
    machinery.read_connection(server_fd);
    EXPECT_TRUE(server_fd_open());
    close(client_fd);
    client_fd = -1;
    machinery.read_connection(server_fd);
    EXPECT_FALSE(server_fd_open());
}

TEST_F(SocketPair, PeerCloseClosesAndDropsPartialRequest) {
    send_from_client("GET / HTTP/1.1\r\nHo");
    machinery.read_connection(server_fd);
    EXPECT_TRUE(server_fd_open());
    shutdown(client_fd, SHUT_WR);
    machinery.read_connection(server_fd);
    EXPECT_FALSE(server_fd_open());
    bool eof = false;
    EXPECT_EQ(read_at_client(1, &eof), "");
    EXPECT_TRUE(eof);
}

TEST_F(SocketPair, PeerGoneBeforeAnswerDoesNotKillTheProcess) {
    send_from_client("GET / HTTP/1.1\r\n\r\n");
    close(client_fd);
    client_fd = -1;
    machinery.read_connection(server_fd);  // the write fails with EPIPE, never SIGPIPE
    EXPECT_FALSE(server_fd_open());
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
TEST_F(SocketPair, OutputBackPressureKeepsEveryAnswerInOrder) {
    // Small socket buffers, so that answers back up after a few requests.
    int small = 16384;
    for (int fd : {server_fd, client_fd}) {
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    }
    // Each id escapes to answers eight times the size of its request, so that one read's
    // worth of requests overflows the queue's high water too.
    const int count = 2000;
    const std::string control(60, '\x01');
    std::string escaped;
    for (std::size_t i = 0; i < control.size(); ++i) escaped += "\\u0001";
    std::string requests;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        std::string id = std::to_string(i);
        requests += "GET /users/" + control + id + " HTTP/1.1\r\n\r\n";
        expected += "{\"id\":\"" + escaped + id + "\",\"name\":\"User" + escaped + id + "\"}";
    }
    std::size_t offered = 0;
    auto offer = [&] {
        while (offered < requests.size()) {
            ssize_t n = send(client_fd, requests.data() + offered, requests.size() - offered,
                             MSG_NOSIGNAL);
            if (n <= 0) return;
            offered += static_cast<std::size_t>(n);
        }
    };
    // Phase one: the client only sends. The server's calls return, with answers left waiting.
    for (int round = 0; round < 100; ++round) {
        offer();
        machinery.read_connection(server_fd);
    }
    ASSERT_LT(offered, requests.size()) << "the socket buffers took everything: raise count";
    ASSERT_NE(machinery.table.at(static_cast<std::size_t>(server_fd)), nullptr);
    EXPECT_FALSE(machinery.table[static_cast<std::size_t>(server_fd)]->output.empty());

    // Phase two: the client reads; each drained socket stands for a writable event.
    std::string bodies;
    std::string stream;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bodies.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        char chunk[65536];
        ssize_t n = read(client_fd, chunk, sizeof chunk);
        if (n > 0) {
            stream.append(chunk, static_cast<std::size_t>(n));
        } else {
            offer();
            machinery.read_connection(server_fd);
        }
        take_bodies(stream, bodies);
    }
    EXPECT_EQ(offered, requests.size());
    EXPECT_EQ(bodies, expected);
    EXPECT_TRUE(server_fd_open());
}

// Time limits, on a clock the test moves by hand: the server closes a connection silently once
// what it awaits has not come in time.
struct TimeLimits : SocketPair {
    TimeLimits() {
        machinery.now_ms = 1000;
        machinery.track_connection(server_fd);
    }

    // Moves the clock to `ms` after the start and closes what has expired; true when the
    // server's side of the connection is still open.
    bool open_at(std::uint32_t ms) {
        machinery.now_ms = 1000 + ms;
        machinery.expire_connections();
        return server_fd_open();
    }

    void send_and_read(std::string_view bytes, std::uint32_t at_ms) {
        machinery.now_ms = 1000 + at_ms;
        send_from_client(bytes);
        machinery.read_connection(server_fd);
    }

    // At the start, 200 pipelined requests against a 4 KiB send buffer: answers wait in the
    // connection for the client to read them.
    void back_up_answers() {
        int small = 4096;
        ASSERT_EQ(setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        std::string requests;
        for (int i = 0; i < 200; ++i) requests += "GET /users HTTP/1.1\r\n\r\n";
        send_and_read(requests, 0);
        ASSERT_NE(machinery.table.at(static_cast<std::size_t>(server_fd)), nullptr);
    }
};

TEST_F(TimeLimits, IdleConnectionClosedAfterItsTimeSinceLastRequest) {
    EXPECT_TRUE(open_at(kIdleTimeoutMs - 1));
    send_and_read("GET / HTTP/1.1\r\n\r\n", kIdleTimeoutMs - 1);
    EXPECT_TRUE(open_at(2 * kIdleTimeoutMs - 2));
    EXPECT_FALSE(open_at(2 * kIdleTimeoutMs - 1));
    bool eof = false;
    read_at_client(1 << 20, &eof);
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
    ASSERT_FALSE(machinery.table[static_cast<std::size_t>(server_fd)]->output.empty());
    // The client reads what has come so far: the output moves on, so its time starts again.
    ASSERT_FALSE(read_at_client(1 << 20).empty());
    machinery.now_ms = 1000 + kOutputTimeoutMs - 1;
    machinery.read_connection(server_fd, EPOLLOUT);
    EXPECT_TRUE(open_at(2 * kOutputTimeoutMs - 2));
    EXPECT_FALSE(open_at(2 * kOutputTimeoutMs - 1));
}

// The peer takes its answers, but no writable event comes before the deadline (as with a send
// buffer that reports room only once a third of it has drained): the kernel's queue shows the
// progress, and the deadline starts again; once the peer takes nothing, it closes.
TEST_F(TimeLimits, OutputDeadlineStartsAgainWhileThePeerTakesAnswers) {
    ASSERT_NO_FATAL_FAILURE(back_up_answers());
    ASSERT_GE(read_at_client(1).size(), kMinOutputProgressBytes);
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

// The memory budget, over several connections of one server, each a socket pair.
struct MemoryBudget : testing::Test {
    static constexpr std::size_t kBody = 1'000'000;

    MemoryBudget() { std::signal(SIGPIPE, SIG_IGN); register_sample_routes(router); }
    ~MemoryBudget() override {
        for (auto& [server_fd, client_fd] : pairs) {
            close(client_fd);
            if (fcntl(server_fd, F_GETFD) != -1) close(server_fd);
        }
    }

    void start(std::size_t budget) {
        ServerOptions options;
        options.listen = {ListenAddress{"", 0}};
        options.memory_budget = budget;
        server = std::make_unique<HttpServer>(options, router);
    }
    Connections& machinery() { return connections_of(*server); }

    // A new connection; returns its index.
    std::size_t connect() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        pairs.emplace_back(fds[0], fds[1]);
        machinery().track_connection(fds[0]);
        return pairs.size() - 1;
    }

    // Sends `bytes` from client `i` and lets the server read them.
    void send_from(std::size_t i, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = send(pairs[i].second, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                machinery().read_connection(pairs[i].first);
                continue;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        machinery().read_connection(pairs[i].first);
    }

    // What client `i` has received so far, and whether the server has shut its side.
    std::string received_by(std::size_t i, bool* ended = nullptr) {
        std::string got;
        char chunk[65536];
        for (;;) {
            ssize_t n = read(pairs[i].second, chunk, sizeof chunk);
            if (n > 0) {
                got.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (ended != nullptr) *ended = n == 0;
            return got;
        }
    }

    // `held` must be what the connections' strings hold in room, to the byte.
    void expect_held_is_what_connections_hold() {
        std::size_t room = 0;
        for (const auto& connection : machinery().table) {
            if (connection) room += connection->input.capacity() + connection->output.capacity();
        }
        EXPECT_EQ(machinery().held, room);
    }

    static std::string post_head(std::size_t length) {
        return "POST /users HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    Router router;
    std::unique_ptr<HttpServer> server;
    std::vector<std::pair<int, int>> pairs;  // server side, client side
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
    EXPECT_EQ(machinery().budget, budget);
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
    EXPECT_GE(machinery().held, 2 * (head.size() + kBody));
    expect_held_is_what_connections_hold();

    send_from(third, head + "abc");
    bool ended = false;
    EXPECT_EQ(received_by(third, &ended), kServiceUnavailableAnswer);
    EXPECT_TRUE(ended);
    expect_held_is_what_connections_hold();
    EXPECT_LE(machinery().held, 2 * (head.size() + kBody) + 64);  // the refused one holds nothing

    send_from(first, std::string(kBody - 3, 'b'));
    EXPECT_EQ(received_by(first).find("HTTP/1.1 201 Created"), 0u);
    expect_held_is_what_connections_hold();
    const std::size_t fourth = connect();
    send_from(fourth, head);
    EXPECT_EQ(received_by(fourth), "");  // admitted: waits for its body
    expect_held_is_what_connections_hold();

    for (std::size_t i : {first, second, fourth}) {
        shutdown(pairs[i].second, SHUT_WR);
        machinery().read_connection(pairs[i].first);
    }
    machinery().close_connection(pairs[third].first);
    EXPECT_EQ(machinery().held, 0u);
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
        EXPECT_LE(machinery().held, 200'000u + 2 * kReadChunkBytes) << i;
    }
    EXPECT_EQ(answers, kServiceUnavailableAnswer);
}

// Answers count too: a batch of pipelined answers stops growing when it would pass the budget,
// and the connection takes no new request until they are out; every answer still comes, in order.
TEST_F(MemoryBudget, AnswersStopTakingRequestsAtTheBudget) {
    const std::size_t budget = 20'000;
    start(budget);
    const std::size_t client = connect();
    int small = 4096;
    ASSERT_EQ(setsockopt(pairs[client].first, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string id(1000, '9');
    const std::string one = "GET /users/" + id + " HTTP/1.1\r\n\r\n";
    std::string requests;
    for (int i = 0; i < 40; ++i) requests += one;
    send_from(client, requests);
    const auto& connection = machinery().table.at(static_cast<std::size_t>(pairs[client].first));
    ASSERT_NE(connection, nullptr);
    EXPECT_FALSE(connection->output.empty());
    EXPECT_LE(connection->output.size(), budget + 2 * id.size() + 200);
    expect_held_is_what_connections_hold();

    std::string got;
    for (int round = 0; round < 1000 && got.size() < 40 * (2 * id.size() + 100); ++round) {
        got += received_by(client);
        machinery().read_connection(pairs[client].first);
    }
    std::size_t answers = 0;
    for (std::size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = got.find("HTTP/1.1 200 OK", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 40u);
}

}  // namespace
