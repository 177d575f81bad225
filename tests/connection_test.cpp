#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "app/sample_routes.h"
#include "http/fixed_answers.h"
#include "server/connections.h"
#include "server/http_server.h"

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
    int small = 4096;
    ASSERT_EQ(setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string requests;
    for (int i = 0; i < 200; ++i) requests += "GET /users HTTP/1.1\r\n\r\n";
    send_and_read(requests, 0);
    ASSERT_NE(machinery.table.at(static_cast<std::size_t>(server_fd)), nullptr);
    ASSERT_FALSE(machinery.table[static_cast<std::size_t>(server_fd)]->output.empty());
    // The client reads what has come so far: the output moves on, so its time starts again.
    ASSERT_FALSE(read_at_client(1 << 20).empty());
    machinery.now_ms = 1000 + kOutputTimeoutMs - 1;
    machinery.read_connection(server_fd, EPOLLOUT);
    EXPECT_TRUE(open_at(2 * kOutputTimeoutMs - 2));
    EXPECT_FALSE(open_at(2 * kOutputTimeoutMs - 1));
}

TEST_F(TimeLimits, LingerEndsAfterItsTime) {
    send_and_read("GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0);
    send_and_read("still sending", kLingerTimeoutMs - 1);  // dropped, and not extending it
    EXPECT_TRUE(open_at(kLingerTimeoutMs - 1));
    EXPECT_FALSE(open_at(kLingerTimeoutMs));
}

}  // namespace
