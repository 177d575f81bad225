// End-to-end tests of how the server holds up with peers that are slow or odd at the TCP level:
// a reader that takes its answers steadily but slowly, and a stream with an urgent byte in it.

#include "e2e_harness.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// A client socket that the tests drive by hand: its receive buffer set before it connects, its
// sends and reads paced by the test.

class RawClient {
public:
    // Connects to 127.0.0.1:8080 with a receive buffer of `receive_buffer` bytes (0: the
    // kernel's choice).
    explicit RawClient(int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error_ = errno_text("socket");
            return;
        }
        if (receive_buffer > 0 &&
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
            error_ = errno_text("SO_RCVBUF");
            return;
        }
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            error_ = errno_text("connect");
            return;
        }
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }

    const std::string& error() const { return error_; }
    int fd() const { return fd_; }

    // Sends what the socket takes now of `pending`, removing it; false when the socket failed.
    bool send_some(std::string& pending) {
        while (!pending.empty()) {
            const ssize_t n = send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n > 0) {
                pending.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
        }
        return true;
    }

    // Reads at most `limit` bytes that are there now into `into`. "" while the connection is
    // open, else "EOF" or the error.
    std::string read_some(std::string& into, size_t limit) {
        char buf[65536];
        const ssize_t n = recv(fd_, buf, std::min(limit, sizeof buf), 0);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            return "";
        }
        if (n == 0) {
            return "EOF";
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return "";
        }
        return errno_text("recv");
    }

private:
    int fd_ = -1;
    std::string error_;
};

// ---------------------------------------------------------------------------------------------
// A reader that takes its answers steadily but slowly

// The server's send buffer is pinned (tcp_wmem in this test's namespace) so that the case does
// not depend on the machine: with 64 KiB, the socket reports room only after about a third of it
// has drained, which at 20 KB/s takes longer than the server's 0.5 s send timeout, although the
// peer takes bytes all the time. The answers (about 12 KB each) are far more than the socket and
// the client's small receive buffer hold.
constexpr const char* kPinnedSendBuffer = "65536 65536 65536";
constexpr const char* kSendTimeout = "0.5";
constexpr int kRequests = 10;
constexpr size_t kIdDigits = 6000;
constexpr int kClientReceiveBuffer = 4096;

std::string users_request(const std::string& id) {
    return "GET /users/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string users_answer(const std::string& id) {
    const std::string body = "{\"id\":" + id + ",\"name\":\"User" + id + "\"}";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
}

class SlowReaderTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure()) return;
        if (!write_text_file("/proc/sys/net/ipv4/tcp_wmem", kPinnedSendBuffer)) {
            GTEST_SKIP() << errno_text("cannot pin net.ipv4.tcp_wmem in the test's namespace");
        }
        ServerProcess& started = spawn_server({"--send-timeout", kSendTimeout});
        ASSERT_TRUE(started.wait_for_banner(kProcessTimeout))
            << "stdout:\n" << started.out() << "\nstderr:\n" << started.err();
        const std::string id(kIdDigits, '7');
        for (int i = 0; i < kRequests; ++i) {
            requests += users_request(id);
            expected += users_answer(id);
        }
    }

    // Sends every request as fast as the server takes them, and reads at `bytes_per_second` in
    // reads of at most 4 KiB, starting after `pause`, until every answer has come, the
    // connection ended or `limit` passed. Returns how it ended: "" when every answer came.
    std::string exchange(RawClient& client, double bytes_per_second, Clock::duration pause,
                         Clock::duration limit) {
        std::string pending = requests;
        const auto start = Clock::now();
        const auto reading_from = start + pause;
        const auto deadline = start + limit;
        while (received.size() < expected.size()) {
            if (Clock::now() >= deadline) {
                return "no end before the deadline";
            }
            if (!client.send_some(pending)) {
                return errno_text("send");
            }
            const auto now = Clock::now();
            if (now < reading_from) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const double seconds = std::chrono::duration<double>(now - reading_from).count();
            const double allowed = seconds * bytes_per_second - static_cast<double>(received.size());
            if (allowed < 1) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            pollfd p{client.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const std::string ended =
                client.read_some(received, std::min<size_t>(4096, static_cast<size_t>(allowed)));
            if (!ended.empty()) {
                return ended;
            }
        }
        return "";
    }

    std::string requests;
    std::string expected;
    std::string received;
};

TEST_F(SlowReaderTest, ReaderThatKeepsTakingBytesGetsEveryAnswer) {
    RawClient client(kClientReceiveBuffer);
    ASSERT_EQ(client.error(), "");
    const std::string ended = exchange(client, 20'000, 0s, 30s);
    EXPECT_EQ(ended, "") << "after " << received.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(received == expected) << "the answers differ from byte "
                                      << std::mismatch(received.begin(), received.end(),
                                                       expected.begin(), expected.end())
                                                 .first -
                                             received.begin();
}

// The limit still holds for a reader that takes nothing: once it reads again, the answers stop
// short of the whole, and the connection has ended.
TEST_F(SlowReaderTest, ReaderThatTakesNothingIsStillClosed) {
    RawClient client(kClientReceiveBuffer);
    ASSERT_EQ(client.error(), "");
    const std::string ended = exchange(client, 10'000'000, 2s, 10s);
    EXPECT_TRUE(ended == "EOF" || ended.find("Connection reset") != std::string::npos) << ended;
    EXPECT_LT(received.size(), expected.size());
    EXPECT_EQ(received, expected.substr(0, received.size()));
}

// ---------------------------------------------------------------------------------------------
// An urgent byte in the stream

struct UrgentRow {
    std::string name;
    std::string before;   // sent before the urgent byte
    char urgent = '!';    // sent with MSG_OOB
    std::string after;    // sent after it
    std::vector<std::string> answers;  // the answers, in order
};
void PrintTo(const UrgentRow& row, std::ostream* os) { *os << row.name; }

class UrgentByteTest : public RunningServerTest, public testing::WithParamInterface<UrgentRow> {};

std::string json_answer(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: keep-alive\r\n\r\n" + std::string(body);
}

std::string created_answer(std::string_view body) { return json_answer("201 Created", body); }

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
    "Connection: keep-alive\r\n\r\nNot Found";

// Everything is corked into one segment, so that the bytes after the urgent mark arrive with
// those before it, and no later segment can wake the server for them. The urgent byte is read in
// line, as the byte it is: before a request it begins the method ("!GET" is a valid token for
// no route), inside a body it is part of the body.
TEST_P(UrgentByteTest, ReadsAndFramesEveryByte) {
    const UrgentRow& row = GetParam();
    Client client;
    ASSERT_CONNECTED(client);
    int on = 1;
    ASSERT_EQ(setsockopt(client.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    ASSERT_EQ(send(client.fd(), row.before.data(), row.before.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(row.before.size()));
    ASSERT_EQ(send(client.fd(), &row.urgent, 1, MSG_OOB | MSG_NOSIGNAL), 1);
    ASSERT_EQ(send(client.fd(), row.after.data(), row.after.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(row.after.size()));
    int off = 0;
    ASSERT_EQ(setsockopt(client.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off), 0);
    for (const std::string& expected : row.answers) {
        EXPECT_EQ(client.read_answer(2s), expected);
    }
    EXPECT_EQ(client.silence_for(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Urgent, UrgentByteTest,
    testing::ValuesIn(std::vector<UrgentRow>{
        {"BetweenRequests", "GET /users/1 HTTP/1.1\r\n\r\n", '!', "GET /users/2 HTTP/1.1\r\n\r\n",
         {json_answer("200 OK", R"({"id":1,"name":"User1"})"), kNotFound}},
        {"InsideABody", "POST /users HTTP/1.1\r\nContent-Length: 3\r\n\r\na", 'b',
         "cGET /users/3 HTTP/1.1\r\n\r\n",
         {created_answer(R"({"message":"User created","received":"abc"})"),
          json_answer("200 OK", R"({"id":3,"name":"User3"})")}},
        {"LastByteOfARequest", "GET /users/4 HTTP/1.1\r\n\r", '\n', "GET /users/5 HTTP/1.1\r\n\r\n",
         {json_answer("200 OK", R"({"id":4,"name":"User4"})"),
          json_answer("200 OK", R"({"id":5,"name":"User5"})")}},
    }),
    row_name<UrgentRow>);

}  // namespace
