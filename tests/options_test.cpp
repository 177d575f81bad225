// The server's options on the wire: a server of the library runs on a thread of the test, on
// ephemeral ports, and is spoken to over real sockets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <hs/http/request_helpers.h>
#include <hs/server/http_server.h>
#include "app/sample_routes.h"

using namespace hs;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Connects to `host` (an IPv4 or IPv6 literal) on `port`; -1 when refused.
int connect_to(const std::string& host, std::uint16_t port) {
    // Zeroed storage big enough for either family; the fields left unset, such as an IPv6 scope
    // id, must be zero for connect().
    sockaddr_storage storage{};
    socklen_t length = 0;
    // A colon occurs in every IPv6 literal and in no IPv4 one, so it decides the family without a
    // lookup.
    if (host.find(':') == std::string::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, host.c_str(), &v4.sin_addr), 1) << host;
        length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr), 1) << host;
        length = sizeof v6;
    }
    // ss_family shares its place with sin_family and sin6_family, so whichever branch ran has
    // already chosen the socket's domain.
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == -1) {
        // A failed connect leaves the descriptor open, so it is closed here before the caller gets
        // -1.
        if (fd != -1) close(fd);
        return -1;
    }
    return fd;
}

// Loops because send() may take just part of the bytes. MSG_NOSIGNAL turns a write to a closed
// peer into an error the assertion can report, where a SIGPIPE could end the test program. A
// failed ASSERT returns from this helper alone; the calling test goes on.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until `count` bytes have come, the peer closes, or 5 s pass; `closed` says which.
std::string read_some(int fd, std::size_t count, bool* closed = nullptr) {
    std::string got;
    const auto deadline = Clock::now() + 5s;
    while (got.size() < count && Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at the deadline again; a timeout and an
        // interrupted poll both just go round once more.
        if (poll(&ready, 1, 100) <= 0) continue;
        char chunk[65536];
        // Asks for no more than is still missing, so bytes beyond `count` stay in the socket for
        // the next call. Tests that keep a connection open rely on this to take one answer at a
        // time.
        ssize_t n = read(fd, chunk, std::min(sizeof chunk, count - got.size()));
        // The end of the stream and a read error both count as closed. On a timeout or a full
        // count `closed` is left untouched, so callers set it to false first.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// The exchange of one request on a new connection: the whole answer, until the server closes or
// `count` bytes have come.
std::string exchange(const std::string& host, std::uint16_t port, std::string_view request,
                     std::size_t count = 1 << 20) {
    // With the default `count` of 1 MiB, far above the answers expected here, the read ends when
    // the server closes. Requests therefore carry "Connection: close" unless the server is
    // expected to hang up by itself; otherwise the call lasts the full 5 s of read_some.
    int fd = connect_to(host, port);
    if (fd == -1) {
        // A word that cannot be mistaken for an answer, since answers start with "HTTP/1.1". It
        // stands for any failed connect.
        return "refused";
    }
    send_all(fd, request);
    std::string answer = read_some(fd, count);
    close(fd);
    return answer;
}

// A listening socket on 127.0.0.1 at a port the kernel picks, without SO_REUSEPORT; -1 on
// failure. `port` gets the port.
int listen_on_loopback(std::uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which asks the kernel for a free one; getsockname() then overwrites
    // `address` with the port that bind() got.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: bind() picks the port, listen() lets clients connect, and getsockname()
    // can report the port only once it is bound. The first failure skips the rest.
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1 ||
        listen(fd, 16) == -1 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == -1) {
        if (fd != -1) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// `options` with the Date line as asked: off, as the program has it, so that answers can be
// compared byte for byte.
ServerOptions with_date(ServerOptions options, bool date) {
    options.date_header = date;
    return options;
}

// A server of the library with the sample routes, run on a thread until the test ends.
struct RunningServer {
    // The constructor does the whole start-up, so a test only has to check `started`. A failed
    // start is no exception: `started` stays false and the reason is in server.start_error.
    explicit RunningServer(ServerOptions options, bool date = false)
        : server(with_date(std::move(options), date), router) {
        // Holds for the whole process and outlasts this object: a write to a connection the client
        // has closed then returns an error and does not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
        register_sample_routes(router);
        router.get("/throws", [](const HttpRequest&, HttpResponse&) {
            throw std::runtime_error("on purpose");
        });
        router.get("/status/:code", [](const HttpRequest& request, HttpResponse& response) {
            // at() and stoi() throw on a missing or non-numeric code. The body is set on purpose:
            // NoContent asks for 204 and 304 and expects that none of it reaches the wire.
            response.status_code = std::stoi(std::string(request.params.at("code")));
            response.body = "never sent";
        });
        // Echoes the request's cookies as one list and sets two of its own.
        router.get("/cookies", [](const HttpRequest& request, HttpResponse& response) {
            // Looks the field up once in lower case and once capitalised; both must find the same
            // lines. With "Cookie: a=1" and "cookie: b=2" the body becomes "a=1; b=2" and two
            // Set-Cookie lines follow.
            response.body = header_list(request, "cookie").value_or("none");
            for (std::string_view cookie : header_values(request, "Cookie")) {
                response.headers.add("Set-Cookie", std::string(cookie) + "; Path=/");
            }
        });
        // Puts a value of the client's, decoded, into a header.
        router.get("/redirect", [](const HttpRequest& request, HttpResponse& response) {
            response.status_code = 303;
            // The value is passed on as decoded, so %0d%0a in the query arrives here as a real
            // line break. FieldLines uses that to check what the server does with such a header.
            response.headers["Location"] = query_param(request, "next").value;
        });
        router.get("/peer", [](const HttpRequest& request, HttpResponse& response) {
            response.body = std::string(peer_address(request)) + " " +
                            std::to_string(peer_port(request));
        });
        // start() runs on the test's own thread, so `started`, the ports and start_error are
        // settled before the constructor returns. The loop thread is created only after a
        // successful start.
        started = server.start();
        if (started) {
            // The thread holds `this`, so the object has to stay where it is until the destructor
            // has joined.
            loop = std::thread([this] { server.run(); });
        }
    }
    ~RunningServer() {
        // stop() comes first because join() waits for run() to return. After a failed start there
        // is no thread, and joinable() skips the join; destroying a thread that is still joinable
        // would end the program.
        server.stop();
        if (loop.joinable()) loop.join();
    }

    // For tests with one listener, or for the first of several; the others are read from
    // server.listeners.
    std::uint16_t port() const { return server.port; }

    // Declared before `server`, which is given it on construction: members are built in this order
    // and destroyed in reverse, so the router is there for the server's whole life.
    Router router;
    HttpServer server;
    bool started = false;
    std::thread loop;
};

ServerOptions listening_on(std::initializer_list<std::string> hosts) {
    ServerOptions options;
    // Drops whatever addresses the options hold by default, so the server listens on exactly the
    // given hosts. Port 0 lets the kernel choose, which keeps tests that run side by side apart.
    options.listen.clear();
    for (const std::string& host : hosts) {
        options.listen.push_back(ListenAddress{host, 0});
    }
    return options;
}

// "Connection: close" makes the server end the connection, which is what exchange() waits for.
constexpr std::string_view kGetUser = "GET /users/7 HTTP/1.1\r\nConnection: close\r\n\r\n";
constexpr std::string_view kUserAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\n"
    "Connection: close\r\n\r\n{\"id\":7,\"name\":\"User7\"}";

// The same answer on a connection that stays open. Its exact size is passed to read_some, as no
// close marks the end.
constexpr std::string_view kKeptUserAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\n"
    "Connection: keep-alive\r\n\r\n{\"id\":7,\"name\":\"User7\"}";

TEST(ListenOptions, OneIPv6AddressAlone) {
    RunningServer running(listening_on({"::1"}));
    ASSERT_TRUE(running.started) << running.server.start_error;
    EXPECT_EQ(running.server.listeners.at(0).address.host, "::1");
    EXPECT_EQ(exchange("::1", running.port(), kGetUser), kUserAnswer);
    EXPECT_EQ(exchange("127.0.0.1", running.port(), kGetUser), "refused");
}

// One socket on "::" has to serve IPv4 clients as well, on the same port; a listener limited to
// IPv6 would fail the second check.
TEST(ListenOptions, DualStackTakesBothFamilies) {
    RunningServer running(listening_on({"::"}));
    ASSERT_TRUE(running.started) << running.server.start_error;
    EXPECT_EQ(exchange("::1", running.port(), kGetUser), kUserAnswer);
    EXPECT_EQ(exchange("127.0.0.1", running.port(), kGetUser), kUserAnswer);
}

TEST(ListenOptions, OneIPv4AddressAlone) {
    RunningServer running(listening_on({"127.0.0.1"}));
    ASSERT_TRUE(running.started) << running.server.start_error;
    EXPECT_EQ(exchange("127.0.0.1", running.port(), kGetUser), kUserAnswer);
    EXPECT_EQ(exchange("127.0.0.2", running.port(), kGetUser), "refused");
    EXPECT_EQ(exchange("::1", running.port(), kGetUser), "refused");
}

TEST(ListenOptions, SeveralAddressesAndHandedInSockets) {
    RunningServer both(listening_on({"127.0.0.1", "::1"}));
    ASSERT_TRUE(both.started) << both.server.start_error;
    // Listeners stand in the order of options.listen. Both asked for port 0, so their ports may
    // differ and each is read from its own entry.
    ASSERT_EQ(both.server.listeners.size(), 2u);
    EXPECT_EQ(exchange("127.0.0.1", both.server.listeners[0].address.port, kGetUser), kUserAnswer);
    EXPECT_EQ(exchange("::1", both.server.listeners[1].address.port, kGetUser), kUserAnswer);

    // A socket opened elsewhere (by a master process, a service manager) is served as it is.
    std::uint16_t port = 0;
    int fd = listen_on_loopback(port);
    ASSERT_NE(fd, -1);
    // Leaves options.listen at its default; the first listener must still be the handed-in socket,
    // on the port the kernel gave it above.
    ServerOptions options;
    options.listen_fds = {fd};
    RunningServer handed(options);
    ASSERT_TRUE(handed.started) << handed.server.start_error;
    EXPECT_EQ(handed.server.listeners.at(0).address.host, "127.0.0.1");
    EXPECT_EQ(exchange("127.0.0.1", handed.port(), kGetUser), kUserAnswer);
}

TEST(ListenOptions, StartFailuresNameTheCause) {
    RunningServer bad(listening_on({"not-an-address"}));
    EXPECT_FALSE(bad.started);
    // The 0 is the port listening_on() asks for; the message names address and port as they were
    // given.
    EXPECT_EQ(bad.server.start_error, "listen not-an-address:0: not an IP address");

    // A socket without SO_REUSEPORT holds its port against sharing.
    std::uint16_t port = 0;
    int holder = listen_on_loopback(port);
    ASSERT_NE(holder, -1);
    ServerOptions options;
    // Names the port that `holder` has, so bind() must fail; `holder` stays open until the checks
    // are done.
    options.listen = {ListenAddress{"127.0.0.1", port}};
    RunningServer taken(options);
    EXPECT_FALSE(taken.started);
    EXPECT_EQ(taken.server.start_error,
              "bind 127.0.0.1:" + std::to_string(port) +
                  ": Address already in use");
    close(holder);
}

TEST(LimitOptions, SmallerLimitsRefuse) {
    ServerOptions options = listening_on({"127.0.0.1"});
    // The body limit is inclusive: 11 announced bytes are refused from the head alone, as no body
    // is sent, while a body of 10 gets its 201. That request's head is 63 bytes, under the limit
    // of 100; the last request's is 123 and gets a 431.
    options.max_body_bytes = 10;
    options.max_header_bytes = 100;
    RunningServer running(options);
    ASSERT_TRUE(running.started) << running.server.start_error;
    const std::uint16_t port = running.port();
    EXPECT_EQ(exchange("127.0.0.1", port, "POST /users HTTP/1.1\r\nContent-Length: 11\r\n\r\n")
                  .substr(0, 30),
              "HTTP/1.1 413 Content Too Large");
    EXPECT_EQ(exchange("127.0.0.1", port,
                       "POST /users HTTP/1.1\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
                       "0123456789")
                  .substr(0, 21),
              "HTTP/1.1 201 Created\r");
    EXPECT_EQ(exchange("127.0.0.1", port,
                       "GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n")
                  .substr(0, 44),
              "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST(LimitOptions, ShorterIdleLimitClosesSooner) {
    ServerOptions options = listening_on({"127.0.0.1"});
    options.idle_timeout_ms = 300;
    RunningServer running(options);
    ASSERT_TRUE(running.started) << running.server.start_error;
    int fd = connect_to("127.0.0.1", running.port());
    ASSERT_NE(fd, -1);
    send_all(fd, "GET /users/7 HTTP/1.1\r\n\r\n");
    // Taken before the answer is read, so the measured time includes the answer. The lower bound
    // of 250 ms leaves some slack under the 300 ms limit, and the upper bound of 4 s lies below
    // the 5 s after which read_some gives up.
    const auto answered = Clock::now();
    EXPECT_EQ(read_some(fd, kKeptUserAnswer.size()), kKeptUserAnswer);
    bool closed = false;
    // An empty result could also mean a timeout, so `closed` is checked as well. A stray byte
    // after the answer would show up here.
    EXPECT_EQ(read_some(fd, 1, &closed), "");
    EXPECT_TRUE(closed);
    const auto idle = Clock::now() - answered;
    EXPECT_GE(idle, 250ms);
    EXPECT_LT(idle, 4s);
    close(fd);
}

// A handler that throws costs its own request a 500 and nothing else: the same connection and
// another one go on being served.
TEST(HandlerFailure, AnsweredWhileOthersAreServed) {
    RunningServer running(listening_on({"127.0.0.1"}));
    ASSERT_TRUE(running.started) << running.server.start_error;
    int failing = connect_to("127.0.0.1", running.port());
    int other = connect_to("127.0.0.1", running.port());
    ASSERT_NE(failing, -1);
    ASSERT_NE(other, -1);
    // The text of the exception, "on purpose", is not part of the answer; the client sees just the
    // reason phrase, 21 bytes long.
    const std::string error =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
        "Connection: keep-alive\r\n\r\nInternal Server Error";
    const std::string user(kKeptUserAnswer);
    // Alternates between the two connections, so each failure is followed at once by a good answer
    // on the other. Reading exact sizes leaves surplus bytes to spoil the next comparison.
    for (int round = 0; round < 3; ++round) {
        send_all(failing, "GET /throws HTTP/1.1\r\n\r\n");
        EXPECT_EQ(read_some(failing, error.size()), error);
        send_all(other, "GET /users/7 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(read_some(other, user.size()), user);
    }
    send_all(failing, "GET /users/7 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_some(failing, user.size()), user);
    close(failing);
    close(other);
}

// After a 204 or a 304 the client reads no body: the next answer on the connection follows the
// head at once.
TEST(NoContent, NextAnswerFollowsTheHead) {
    RunningServer running(listening_on({"127.0.0.1"}));
    ASSERT_TRUE(running.started) << running.server.start_error;
    int fd = connect_to("127.0.0.1", running.port());
    ASSERT_NE(fd, -1);
    // All three requests go out in one write. If the handler's "never sent" leaked after either
    // head, it would stand before the next status line and break the comparison.
    send_all(fd, "GET /status/204 HTTP/1.1\r\n\r\nGET /status/304 HTTP/1.1\r\n\r\n"
                 "GET /users/7 HTTP/1.1\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string got = read_some(fd, 1 << 20, &closed);
    EXPECT_EQ(got,
              "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n"
              "Connection: keep-alive\r\n\r\n"
              "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\n"
              "Connection: keep-alive\r\n\r\n" +
                  std::string(kUserAnswer));
    EXPECT_TRUE(closed);
    close(fd);
}

// Every field line survives both ways, and nothing a client sends can split an answer.
TEST(FieldLines, RepeatedLinesKeptAndSplittingRefused) {
    RunningServer running(listening_on({"127.0.0.1"}), true);
    ASSERT_TRUE(running.started) << running.server.start_error;
    int fd = connect_to("127.0.0.1", running.port());
    ASSERT_NE(fd, -1);
    // The second request decodes to a Location holding a line break and a Set-Cookie line. It must
    // cost just that request a 500; the third then shows that the connection and the route still
    // work.
    send_all(fd, "GET /cookies HTTP/1.1\r\nCookie: a=1\r\nHost: x\r\ncookie: b=2\r\n\r\n"
                 "GET /redirect?next=%0d%0aSet-Cookie:%20evil=1 HTTP/1.1\r\n\r\n"
                 "GET /redirect?next=/home HTTP/1.1\r\nConnection: close\r\n\r\n");
    bool closed = false;
    const std::string got = read_some(fd, 1 << 20, &closed);
    EXPECT_TRUE(closed);
    close(fd);
    // Each answer carries one Date line of the present second's form.
    const std::regex date("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                          "\\d\\d:\\d\\d:\\d\\d GMT\r\n");
    // The time changes from run to run, so a well-formed line is replaced by a fixed one. A Date
    // of any other form stays as it is and fails the comparison.
    const std::string dated = std::regex_replace(got, date, "Date: D\r\n");
    // The 200 and the 303 are expected with a Date line, the 500 without one.
    EXPECT_EQ(dated,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n"
              "Date: D\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/\r\n"
              "Connection: keep-alive\r\n\r\na=1; b=2"
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
              "Content-Length: 21\r\nConnection: keep-alive\r\n\r\nInternal Server Error"
              "HTTP/1.1 303 See Other\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Date: D\r\nLocation: /home\r\nConnection: close\r\n\r\n")
        << got;
}

// The local port of a client socket.
std::uint16_t local_port(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    return ntohs(storage.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                     : reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

// The body of the answer in `answer`.
std::string body_of(const std::string& answer) {
    // Takes the first blank line, so a body may contain another. Without a blank line the result
    // is empty, the same as for an empty body.
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

constexpr std::string_view kPeer = "GET /peer HTTP/1.1\r\nConnection: close\r\n\r\n";

TEST(PeerHelpers, NameTheClientsAddressAndPort) {
    RunningServer running(listening_on({"127.0.0.1", "::1"}));
    ASSERT_TRUE(running.started) << running.server.start_error;
    for (const char* host : {"127.0.0.1", "::1"}) {
        const std::uint16_t port = host[0] == ':' ? running.server.listeners[1].address.port
                                                  : running.port();
        int fd = connect_to(host, port);
        ASSERT_NE(fd, -1);
        // The server's peer port is this socket's local port, which is why local_port() is asked
        // while `fd` is still open.
        send_all(fd, kPeer);
        EXPECT_EQ(body_of(read_some(fd, 1 << 20)),
                  std::string(host) + " " + std::to_string(local_port(fd)));
        close(fd);
    }
    // A request that came over no connection has no peer: the helpers give an empty address and
    // port 0.
    HttpRequest by_hand;
    EXPECT_EQ(peer_address(by_hand), "");
    EXPECT_EQ(peer_port(by_hand), 0);
}

// A version 2 header: the signature, version and command, family, length, and `block`.
std::string proxy_v2(std::uint8_t command, std::uint8_t family, const std::string& block) {
    // The length 12 is given because the signature holds a NUL; without it the string would end
    // after 4 bytes.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    // The high half of the byte is the version, 2; the low half is the command: 1 (PROXY) gives
    // 0x21, 0 (LOCAL) gives 0x20.
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family);
    // The length goes out high byte first: a block of 36 bytes becomes 0x00 0x24.
    header += static_cast<char>(block.size() >> 8);
    header += static_cast<char>(block.size() & 0xff);
    return header + block;
}

std::string ipv6_block() {
    // 16 bytes of source address, 16 of destination and two ports of 2 bytes each. The destination
    // stays all zero; its port, 80, fits in the last byte.
    std::string block(36, '\0');
    in6_addr source{};
    EXPECT_EQ(inet_pton(AF_INET6, "2001:db8::7", &source), 1);
    std::memcpy(block.data(), &source, 16);
    block[32] = 0x01;  // source port 443
    block[33] = static_cast<char>(0xbb);
    block[35] = 80;
    return block;
}

struct ProxyCase {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another, 20 ms apart
    std::string body;                 // of the answer; "@" for the socket's own peer; "" for none
};

class ProxyProtocol : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyProtocol, TheHeaderNamesTheClientOrTheConnectionIsRefused) {
    ServerOptions options;
    // The third field makes this listener demand a PROXY header: the NoHeader case sends a plain
    // request and must be refused, where listeners without the field serve one.
    options.listen = {ListenAddress{"127.0.0.1", 0, true}};
    RunningServer running(options);
    ASSERT_TRUE(running.started) << running.server.start_error;
    int fd = connect_to("127.0.0.1", running.port());
    ASSERT_NE(fd, -1);
    for (const std::string& piece : GetParam().pieces) {
        send_all(fd, piece);
        // The pause makes it likely that the server reads each piece by itself, so a header or
        // request cut in the middle has to be resumed.
        std::this_thread::sleep_for(20ms);
    }
    bool closed = false;
    const std::string answer = read_some(fd, 1 << 20, &closed);
    // Tells a refusal from a server that merely stays silent until read_some times out.
    EXPECT_TRUE(closed);
    if (GetParam().body.empty()) {
        EXPECT_EQ(answer, "") << "a connection without a valid header gets no answer";
    } else if (GetParam().body == "@") {
        EXPECT_EQ(body_of(answer), "127.0.0.1 " + std::to_string(local_port(fd)));
    } else {
        EXPECT_EQ(body_of(answer), GetParam().body) << answer;
    }
    close(fd);
}

// Version1InPieces cuts the line inside an address, and its second piece holds both the line's end
// and the start of the request, so bytes behind the header must reach the HTTP parser. "@" rows
// carry no client address, UNKNOWN in version 1 and LOCAL in version 2, so the socket's own peer
// is reported.
INSTANTIATE_TEST_SUITE_P(
    Headers, ProxyProtocol,
    testing::Values(
        ProxyCase{"Version1", {"PROXY TCP4 192.0.2.7 127.0.0.1 51234 8080\r\n" + std::string(kPeer)},
                  "192.0.2.7 51234"},
        ProxyCase{"Version1InPieces",
                  {"PROXY TCP4 192.0.2.7 127.0.0", ".1 51234 8080\r\nGET /peer HT",
                   "TP/1.1\r\nConnection: close\r\n\r\n"},
                  "192.0.2.7 51234"},
        ProxyCase{"Version1Unknown", {"PROXY UNKNOWN\r\n" + std::string(kPeer)}, "@"},
        ProxyCase{"Version2Ipv6", {proxy_v2(1, 0x21, ipv6_block()) + std::string(kPeer)},
                  "2001:db8::7 443"},
        ProxyCase{"Version2LocalHealthCheck", {proxy_v2(0, 0x00, "") + std::string(kPeer)}, "@"},
        ProxyCase{"NoHeader", {std::string(kPeer)}, ""},
        ProxyCase{"Malformed", {"PROXY TCP4 192.0.2.7\r\n" + std::string(kPeer)}, ""}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

}  // namespace
