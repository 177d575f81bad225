// TLS listeners of a server in this process, spoken to by OpenSSL clients on loopback: the
// certificates a listener takes and refuses, the name a client asks for choosing the pair, the
// protocol settings, the time limits of a handshake, plain HTTP and garbage on a TLS port, the
// PROXY protocol before a handshake, and input OpenSSL holds that the socket reports no more.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <hs/http/request_helpers.h>
#include <hs/http/stream_answer.h>
#include <hs/server/http_server.h>
#include "loopback.h"
#include "server/connection_io.h"
#include "server/server_probe.h"
#include "transport/tls_ticket_keys.h"
#include "transport/tls_transport.h"

namespace hs {
namespace {

using Clock = std::chrono::steady_clock;

// The certificates of tests/tls/make_certificates, made once for every test here.
struct Certificates {
    std::string dir;

    Certificates() {
        char pattern[] = "/tmp/tls-test.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            return;
        }
        const std::string command = std::string(TLS_SCRIPTS_DIR) + "/make_certificates " + made;
        if (std::system(command.c_str()) == 0) {
            dir = made;
        }
    }
    ~Certificates() {
        if (!dir.empty()) {
            (void)std::system(("rm -rf " + dir).c_str());
        }
    }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    TlsCertificate pair(const std::string& name) const {
        return {file(name + ".pem"), file(name + ".key")};
    }
};

const Certificates& certificates() {
    static const Certificates made;
    return made;
}

void set_timeouts(int fd) {
    timeval limit{5, 0};  // every wait of a client ends
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int plain_client(std::uint16_t port) {
    const int fd = connect_to(port);
    set_timeouts(fd);
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What a peer sends until it closes (or a read fails), and when it closed.
struct Ending {
    std::string bytes;
    bool closed = false;
    Clock::time_point at;
};

Ending read_to_end(int fd) {
    Ending ending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            ending.bytes.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        ending.closed = n == 0 || errno == ECONNRESET;
        ending.at = Clock::now();
        return ending;
    }
}

std::string get(std::string_view path, bool close = false) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

struct ClientSettings {
    std::string server_name;  // empty: no SNI
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
    std::string tls12_ciphers;  // empty: OpenSSL's default
    std::string alpn;           // in wire form
    std::string before;         // sent in the clear before the handshake
    SSL_SESSION* session = nullptr;  // to resume
};

// A blocking OpenSSL client that trusts the test CA.
struct TlsClient {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    bool connected = false;
    unsigned long error = 0;  // the first OpenSSL error of a failed handshake

    TlsClient(std::uint16_t port, const ClientSettings& settings) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, settings.min_version);
        SSL_CTX_set_max_proto_version(ctx, settings.max_version);
        if (!settings.tls12_ciphers.empty()) {
            SSL_CTX_set_cipher_list(ctx, settings.tls12_ciphers.c_str());
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(ctx, certificates().file("ca.pem").c_str(), nullptr);
        fd = plain_client(port);
        if (!settings.before.empty()) {
            EXPECT_TRUE(send_all(fd, settings.before));
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (!settings.server_name.empty()) {
            SSL_set_tlsext_host_name(ssl, settings.server_name.c_str());
        }
        if (settings.session != nullptr) {
            SSL_set_session(ssl, settings.session);
        }
        if (!settings.alpn.empty()) {
            SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(settings.alpn.data()),
                                static_cast<unsigned>(settings.alpn.size()));
        }
        ERR_clear_error();
        connected = SSL_connect(ssl) == 1;
        error = connected ? 0 : ERR_get_error();
    }
    ~TlsClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd != -1) {
            close(fd);
        }
    }

    bool write(std::string_view bytes) {
        std::size_t written = 0;
        return SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) == 1 &&
               written == bytes.size();
    }

    // Reads until `count` answers with Content-Length are complete, or the connection ends.
    std::string read_answers(int count) {
        std::string text;
        char chunk[16384];
        while (complete_answers(text) < count) {
            std::size_t got = 0;
            if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) != 1) {
                break;
            }
            text.append(chunk, got);
        }
        return text;
    }

    // The session to resume, with the tickets that came with the first answer; the caller frees
    // it.
    SSL_SESSION* session() {
        EXPECT_TRUE(write(get("/")));
        EXPECT_EQ(complete_answers(read_answers(1)), 1);
        return SSL_get1_session(ssl);
    }

    bool resumed() const { return SSL_session_reused(ssl) == 1; }

    // The common name of the certificate the server sent.
    std::string peer_name() const {
        X509* peer = SSL_get1_peer_certificate(ssl);
        if (peer == nullptr) {
            return "";
        }
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        X509_free(peer);
        return name;
    }

    static int complete_answers(std::string_view text) {
        int count = 0;
        for (;;) {
            const std::size_t head = text.find("\r\n\r\n");
            if (head == std::string_view::npos) {
                return count;
            }
            const std::size_t field = text.substr(0, head).find("Content-Length: ");
            const std::size_t length = field == std::string_view::npos
                                           ? 0
                                           : std::stoul(std::string(text.substr(field + 16)));
            if (text.size() < head + 4 + length) {
                return count;
            }
            text.remove_prefix(head + 4 + length);
            ++count;
        }
    }
};

std::string body_of(std::string_view answer) {
    const std::size_t head = answer.find("\r\n\r\n");
    return head == std::string_view::npos ? "" : std::string(answer.substr(head + 4));
}

// The bytes a client sends first: a ClientHello for a.test, made in memory.
std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "a.test");
    (void)SSL_connect(ssl);  // waits for the server: the hello is in `out`
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// A server with TLS on its first listener (pairs a, then b), TLS behind a PROXY header on the
// second, and plain HTTP on the third.
struct TlsServer : testing::Test {
    void SetUp() override { ASSERT_FALSE(certificates().dir.empty()) << "openssl failed"; }

    void start(ServerOptions options = {}) {
        router.get("/", [](const HttpRequest&, HttpResponse& response) {
            response.body = "hello";
        });
        router.get("/tls", [](const HttpRequest& request, HttpResponse& response) {
            response.body = std::string(came_over_tls(request) ? "tls " : "plain ") + "name=" +
                            std::string(tls_server_name(request)) + " peer=" +
                            std::string(peer_address(request));
        });
        router.get("/big", [](const HttpRequest&, HttpResponse& response) {
            response.body.assign(1 << 20, 'x');
            for (std::size_t i = 0; i < response.body.size(); i += 4096) {
                response.body[i] = static_cast<char>('a' + (i / 4096) % 26);
            }
        });
        // A file's bytes, which a transport that cannot sendfile reads in pieces, and a chunked
        // stream, both as long as /big.
        router.get("/file", [this](const HttpRequest&, HttpResponse& response) {
            const int fd = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_NE(fd, -1);
            set_file_body(response, fd, 0, std::uint64_t{1} << 20);
        });
        router.get("/stream", [this](const HttpRequest& request, HttpResponse&) {
            producer.stream = stream_answer(request, HttpResponse{});
            producer.stream.on_room([this] { producer.go_on(); });
            producer.go_on();
        });
        router.post("/count", [](const HttpRequest& request, HttpResponse& response) {
            response.body = std::to_string(request.body.size());
        });
        const Certificates& files = certificates();
        options.listen = {ListenAddress{"127.0.0.1", 0}, ListenAddress{"127.0.0.1", 0},
                          ListenAddress{"127.0.0.1", 0}};
        options.listen[0].tls = {files.pair("a"), files.pair("b")};
        options.listen[1].tls = {files.pair("a")};
        options.listen[1].proxy_protocol = true;
        server = std::make_unique<HttpServer>(options, router);
        ASSERT_TRUE(server->start()) << server->start_error;
        loop = std::thread([this] { server->run(); });
    }

    ~TlsServer() override {
        if (loop.joinable()) {
            server->stop();
            loop.join();
        }
    }

    std::uint16_t tls_port() const { return server->listeners[0].address.port; }
    std::uint16_t proxied_port() const { return server->listeners[1].address.port; }
    std::uint16_t plain_port() const { return server->listeners[2].address.port; }

    // Offers /big's bytes in pieces of 4 KiB until the stream is full, and again when it has
    // room, on the loop's thread.
    struct Producer {
        void go_on() {
            for (; next < (std::size_t{1} << 20); next += 4096) {
                std::string piece(4096, 'x');
                piece[0] = static_cast<char>('a' + (next / 4096) % 26);
                if (stream.write(std::move(piece)) != StreamOffer::TAKEN) {
                    return;
                }
            }
            stream.end();
            stream = StreamAnswer{};
        }
        StreamAnswer stream;
        std::size_t next = 0;
    };

    Router router;
    std::unique_ptr<HttpServer> server;
    std::thread loop;
    std::string file_path;
    Producer producer;
};

struct NameCase {
    const char* name;
    const char* asked;        // "" for none
    const char* certificate;  // the common name of the pair that answers
};

class SniChoice : public TlsServer, public testing::WithParamInterface<NameCase> {};

// A pair answers for its names, a wildcard for one label; anything else gets the first pair.
TEST_P(SniChoice, PairForTheName) {
    start();
    ClientSettings settings;
    settings.server_name = GetParam().asked;
    TlsClient client(tls_port(), settings);
    ASSERT_TRUE(client.connected) << ERR_reason_error_string(client.error);
    EXPECT_EQ(client.peer_name(), GetParam().certificate);
    ASSERT_TRUE(client.write(get("/tls")));
    EXPECT_EQ(body_of(client.read_answers(1)),
              "tls name=" + std::string(GetParam().asked) + " peer=127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Names, SniChoice,
    testing::ValuesIn(std::vector<NameCase>{
        {"First", "a.test", "a"},
        {"Second", "b.test", "b"},
        {"SecondInOtherCase", "B.Test", "b"},
        {"Wildcard", "x.wild.test", "b"},
        {"WildcardCoversOneLabelOnly", "y.x.wild.test", "a"},
        {"WildcardNeedsALabel", "wild.test", "a"},
        {"Unknown", "c.test", "a"},
        {"None", "", "a"},
    }),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(TlsServer, SpeaksTls12And13WithForwardSecrecyAndAead) {
    start();
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        ClientSettings settings;
        settings.min_version = settings.max_version = version;
        TlsClient client(tls_port(), settings);
        ASSERT_TRUE(client.connected) << version;
        EXPECT_EQ(SSL_version(client.ssl), version);
        const std::string cipher = SSL_get_cipher_name(client.ssl);
        EXPECT_NE(cipher.find("GCM"), std::string::npos) << cipher;
        ASSERT_TRUE(client.write(get("/")));
        EXPECT_EQ(body_of(client.read_answers(1)), "hello");
    }
    // A TLS 1.2 client that offers only a cipher without forward secrecy, or only CBC, is refused.
    for (const char* ciphers : {"AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-SHA256"}) {
        ClientSettings settings;
        settings.max_version = TLS1_2_VERSION;
        settings.tls12_ciphers = ciphers;
        EXPECT_FALSE(TlsClient(tls_port(), settings).connected) << ciphers;
    }
}

TEST_F(TlsServer, OlderVersionsGetTheProtocolVersionAlert) {
    start();
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        ClientSettings settings;
        settings.min_version = settings.max_version = version;
        settings.tls12_ciphers = "DEFAULT@SECLEVEL=0";
        TlsClient client(tls_port(), settings);
        EXPECT_FALSE(client.connected);
        EXPECT_EQ(ERR_GET_REASON(client.error), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) << version;
    }
}

TEST_F(TlsServer, AlpnChoosesHttp11AndLeavesAnHttp2ClientWithout) {
    start();
    const std::string both = std::string("\x02h2\x08http/1.1", 12);
    for (const auto& [offer, chosen] : {std::pair{both, std::string("http/1.1")},
                                        std::pair{std::string("\x02h2", 3), std::string()}}) {
        ClientSettings settings;
        settings.alpn = offer;
        TlsClient client(tls_port(), settings);
        ASSERT_TRUE(client.connected);
        const unsigned char* name = nullptr;
        unsigned size = 0;
        SSL_get0_alpn_selected(client.ssl, &name, &size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), size), chosen);
        ASSERT_TRUE(client.write(get("/")));
        EXPECT_EQ(body_of(client.read_answers(1)), "hello");
    }
}

// A closing answer ends with close_notify, so the client tells a complete answer from a cut.
TEST_F(TlsServer, ClosingAnswerEndsWithCloseNotify) {
    start();
    TlsClient client(tls_port(), {});
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.write(get("/", true)));
    EXPECT_EQ(body_of(client.read_answers(1)), "hello");
    char byte = 0;
    std::size_t got = 0;
    EXPECT_EQ(SSL_read_ex(client.ssl, &byte, 1, &got), 0);
    EXPECT_EQ(SSL_get_error(client.ssl, 0), SSL_ERROR_ZERO_RETURN);
}

// A large answer to a client that reads late goes out whole, each record finished where the
// socket left it; a large body comes in over many records.
TEST_F(TlsServer, LargeAnswerAndBodyAcrossManyRecords) {
    start();
    TlsClient client(tls_port(), {});
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.write(get("/big")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the socket fills meanwhile
    const std::string body = body_of(client.read_answers(1));
    ASSERT_EQ(body.size(), std::size_t{1} << 20);
    for (std::size_t i = 0; i < body.size(); i += 4096) {
        ASSERT_EQ(body[i], static_cast<char>('a' + (i / 4096) % 26)) << i;
    }
    const std::string posted(300'000, 'p');
    ASSERT_TRUE(client.write("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" +
                             posted));
    EXPECT_EQ(body_of(client.read_answers(1)), "300000");
}

// The body /big has in memory, as a file and as a chunked stream: the file is read in pieces
// (TLS cannot hand it to the kernel), the stream is framed in chunks, and both arrive whole.
TEST_F(TlsServer, FileAndStreamBodiesOverTls) {
    std::string content(std::size_t{1} << 20, 'x');
    for (std::size_t i = 0; i < content.size(); i += 4096) {
        content[i] = static_cast<char>('a' + (i / 4096) % 26);
    }
    char path[] = "/tmp/tls_file_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    file_path = path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    ServerOptions options;
    options.output_high_water = 64 * 1024;  // the file in 16 pieces at least
    start(options);
    TlsClient client(tls_port(), {});
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.write(get("/file")));
    const std::string file_answer = client.read_answers(1);
    EXPECT_NE(file_answer.find("Content-Length: 1048576\r\n"), std::string::npos);
    EXPECT_TRUE(body_of(file_answer) == content) << "the file's body differs";
    ASSERT_TRUE(client.write(get("/stream")));
    std::string stream_answer;
    char chunk[16384];
    std::size_t got = 0;
    while (!stream_answer.ends_with("\r\n0\r\n\r\n") &&
           SSL_read_ex(client.ssl, chunk, sizeof chunk, &got) == 1) {
        stream_answer.append(chunk, got);
    }
    EXPECT_NE(stream_answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    std::string decoded;
    std::size_t at = stream_answer.find("\r\n\r\n") + 4;
    for (;;) {
        const std::size_t size = std::stoul(stream_answer.substr(at), nullptr, 16);
        at = stream_answer.find("\r\n", at) + 2;
        if (size == 0) break;
        decoded += stream_answer.substr(at, size);
        at += size + 2;
    }
    EXPECT_TRUE(decoded == content) << "the stream's body differs: " << decoded.size() << " bytes";
    unlink(path);
}

// A TLS connection still open when its server goes is closed with it, its session freed (the
// sanitizer build would report the session's memory otherwise): the client sees its end.
TEST_F(TlsServer, ConnectionsStillOpenCloseWithTheServer) {
    start();
    TlsClient client(tls_port(), {});
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.write(get("/")));
    ASSERT_EQ(TlsClient::complete_answers(client.read_answers(1)), 1);
    server->stop();
    loop.join();
    server.reset();
    pollfd ready{client.fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 2000), 1) << "the connection outlived its server";
    char byte = 0;
    std::size_t got = 0;
    EXPECT_NE(SSL_read_ex(client.ssl, &byte, 1, &got), 1);
}

// Input OpenSSL has read and decrypted, which no new event reports: many requests in records
// larger than one read of the connection, and one request over many tiny records that arrive
// together with nothing after them.
TEST_F(TlsServer, ServesWhatOpenSslHoldsWithoutANewEvent) {
    start();
    TlsClient client(tls_port(), {});
    ASSERT_TRUE(client.connected);
    std::string many;
    for (int i = 0; i < 700; ++i) {
        many += get("/");
    }
    ASSERT_GT(many.size(), std::size_t{16384});
    ASSERT_TRUE(client.write(many));
    EXPECT_EQ(TlsClient::complete_answers(client.read_answers(700)), 700);

    const int cork = 1;
    ASSERT_EQ(setsockopt(client.fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
    for (char byte : get("/")) {
        ASSERT_TRUE(client.write(std::string_view(&byte, 1)));  // a record of one byte each
    }
    const int uncork = 0;
    ASSERT_EQ(setsockopt(client.fd, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork), 0);
    EXPECT_EQ(body_of(client.read_answers(1)), "hello");
}

// Plain HTTP on a TLS port, also after a PROXY header, is told so in the clear.
TEST_F(TlsServer, PlainHttpOnTheTlsPortGetsAPlain400) {
    start();
    const std::string expected =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 40\r\n"
        "Connection: close\r\n\r\nThis port speaks HTTPS, not plain HTTP.\n";
    for (const auto& [port, prefix] :
         {std::pair{tls_port(), std::string()},
          std::pair{proxied_port(), std::string("PROXY TCP4 192.0.2.7 192.0.2.1 5000 443\r\n")}}) {
        const int fd = plain_client(port);
        ASSERT_TRUE(send_all(fd, prefix + get("/")));
        const Ending ending = read_to_end(fd);
        EXPECT_EQ(ending.bytes, expected);
        EXPECT_TRUE(ending.closed);
        close(fd);
    }
}

// A handshake after a PROXY header, the header's client being the request's peer.
TEST_F(TlsServer, TlsAfterAProxyHeader) {
    start();
    ClientSettings settings;
    settings.server_name = "a.test";
    // The header and the ClientHello may come in one read: both are sent before the handshake
    // waits for an answer.
    settings.before = "PROXY TCP4 192.0.2.7 192.0.2.1 5000 443\r\n";
    TlsClient client(proxied_port(), settings);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.write(get("/tls")));
    EXPECT_EQ(body_of(client.read_answers(1)), "tls name=a.test peer=192.0.2.7");
    // The same header with the hello in the same segment.
    const int fd = plain_client(proxied_port());
    ASSERT_TRUE(send_all(fd, "PROXY TCP4 192.0.2.8 192.0.2.1 5000 443\r\n" + client_hello()));
    char record_type = 0;
    ASSERT_EQ(read(fd, &record_type, 1), 1);
    EXPECT_EQ(record_type, 0x16);  // the ServerHello
    close(fd);
}

TEST_F(TlsServer, PlainListenerIsNotTls) {
    start();
    const int fd = plain_client(plain_port());
    ASSERT_TRUE(send_all(fd, get("/tls", true)));
    EXPECT_EQ(body_of(read_to_end(fd).bytes), "plain name= peer=127.0.0.1");
    close(fd);
}

// Before its first byte a connection has the idle limit; from that byte the handshake has the
// header limit, however slowly its bytes come. Garbage and a ClientHello cut short then ended
// close at once. Meanwhile other clients are served.
TEST_F(TlsServer, HandshakeLimitsAndBrokenHandshakes) {
    ServerOptions options;
    options.header_timeout_ms = 300;
    options.idle_timeout_ms = 1500;
    start(options);
    const std::string hello = client_hello();

    const auto started = Clock::now();
    const int silent = plain_client(tls_port());
    const int stalled = plain_client(tls_port());
    ASSERT_TRUE(send_all(stalled, hello.substr(0, 10)));
    const int slow = plain_client(tls_port());
    std::thread trickle([&] {
        for (std::size_t i = 0; i < 40 && i < hello.size(); ++i) {
            if (!send_all(slow, hello.substr(i, 1))) {
                return;  // closed at its limit
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    const auto elapsed_ms = [&](const Ending& ending) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(ending.at - started).count();
    };
    const Ending stalled_end = read_to_end(stalled);
    EXPECT_TRUE(stalled_end.closed);
    EXPECT_GE(elapsed_ms(stalled_end), 250);
    EXPECT_LT(elapsed_ms(stalled_end), 1200);
    const Ending slow_end = read_to_end(slow);
    trickle.join();
    EXPECT_TRUE(slow_end.closed);
    EXPECT_LT(elapsed_ms(slow_end), 1200);  // the trickle alone would take a second
    const Ending silent_end = read_to_end(silent);
    EXPECT_TRUE(silent_end.closed);
    EXPECT_GE(elapsed_ms(silent_end), 1400);

    for (const std::string& broken :
         {std::string(200, '\x01'), std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10),
          hello.substr(0, hello.size() / 2)}) {
        const int fd = plain_client(tls_port());
        ASSERT_TRUE(send_all(fd, broken));
        ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
        const auto sent = Clock::now();
        const Ending ending = read_to_end(fd);
        EXPECT_TRUE(ending.closed);
        EXPECT_LT(ending.at - sent, std::chrono::milliseconds(250));
        close(fd);
    }
    TlsClient client(tls_port(), {});
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.write(get("/")));
    EXPECT_EQ(body_of(client.read_answers(1)), "hello");
    close(silent);
    close(stalled);
    close(slow);
}

// A server with one TLS listener (pair a) on its own loop thread.
struct TlsLoop {
    explicit TlsLoop(TlsTicketKeys* keys) {
        router.get("/", [](const HttpRequest&, HttpResponse& response) {
            response.body = "hello";
        });
        ServerOptions options;
        options.listen = {ListenAddress{"127.0.0.1", 0}};
        options.listen[0].tls = {certificates().pair("a")};
        options.tls_ticket_keys = keys;
        server = std::make_unique<HttpServer>(options, router);
        started = server->start();
        if (started) {
            loop = std::thread([this] { server->run(); });
        }
    }
    ~TlsLoop() {
        if (loop.joinable()) {
            server->stop();
            loop.join();
        }
    }
    std::uint16_t port() const { return server->port; }

    Router router;
    std::unique_ptr<HttpServer> server;
    std::thread loop;
    bool started = false;
};

// Whether a session from `from` resumes on `to`, in TLS 1.2 and in 1.3 alike.
bool resumes(const TlsLoop& from, const TlsLoop& to) {
    bool all = true;
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        ClientSettings settings;
        settings.min_version = settings.max_version = version;
        TlsClient first(from.port(), settings);
        EXPECT_TRUE(first.connected);
        settings.session = first.session();
        TlsClient again(to.port(), settings);
        EXPECT_TRUE(again.connected);
        EXPECT_TRUE(again.write(get("/")));
        EXPECT_EQ(body_of(again.read_answers(1)), "hello");
        all = all && again.resumed();
        SSL_SESSION_free(settings.session);
    }
    return all;
}

// Tickets open on every server that shares the keys, through one rotation and not two; a server
// with keys of its own opens only its own.
TEST(TlsTickets, ResumeWhereTheKeysAreShared) {
    ASSERT_FALSE(certificates().dir.empty());
    TlsTicketKeys shared;
    ASSERT_TRUE(rotate_ticket_keys(shared));
    TlsLoop one(&shared);
    TlsLoop other(&shared);
    TlsLoop apart(nullptr);
    ASSERT_TRUE(one.started && other.started && apart.started);
    EXPECT_TRUE(resumes(one, one));
    EXPECT_TRUE(resumes(apart, apart));
    EXPECT_TRUE(resumes(one, other));
    EXPECT_FALSE(resumes(one, apart));
    EXPECT_FALSE(resumes(apart, one));

    ClientSettings settings;
    TlsClient first(one.port(), settings);
    ASSERT_TRUE(first.connected);
    settings.session = first.session();
    ASSERT_TRUE(rotate_ticket_keys(shared));
    {
        TlsClient after_one(other.port(), settings);
        ASSERT_TRUE(after_one.connected);
        EXPECT_TRUE(after_one.resumed());
    }
    ASSERT_TRUE(rotate_ticket_keys(shared));
    {
        TlsClient after_two(other.port(), settings);
        ASSERT_TRUE(after_two.connected);
        EXPECT_FALSE(after_two.resumed());
    }
    SSL_SESSION_free(settings.session);
}

// Each finished handshake is counted once, as full or resumed, when the server reads the
// client's Finished: an answer on the connection proves it was read.
TEST(TlsTickets, HandshakesAreCountedFullOrResumed) {
    ASSERT_FALSE(certificates().dir.empty());
    TlsLoop server(nullptr);
    ASSERT_TRUE(server.started);
    const TlsHandshakeCounts before = tls_handshake_counts();
    ClientSettings settings;
    TlsClient first(server.port(), settings);
    ASSERT_TRUE(first.connected);
    EXPECT_TRUE(first.write(get("/")));
    EXPECT_EQ(body_of(first.read_answers(1)), "hello");
    settings.session = first.session();  // a second request on the same connection
    const TlsHandshakeCounts full = tls_handshake_counts();
    EXPECT_EQ(full.full - before.full, 1u);
    EXPECT_EQ(full.resumed - before.resumed, 0u);
    TlsClient again(server.port(), settings);
    ASSERT_TRUE(again.connected);
    EXPECT_TRUE(again.write(get("/")));
    EXPECT_EQ(body_of(again.read_answers(1)), "hello");
    ASSERT_TRUE(again.resumed());
    const TlsHandshakeCounts after = tls_handshake_counts();
    EXPECT_EQ(after.full - full.full, 0u);
    EXPECT_EQ(after.resumed - full.resumed, 1u);
    SSL_SESSION_free(settings.session);
}

// A TLS connection counts in the memory budget by its state: idle before its first byte,
// handshaking from it, then active while it keeps its record buffers, from one request to the
// next, until it has sat idle long enough to rest; and nothing once closed. Driven by hand over a
// socket pair, the client stepping its handshake in turn with the server's reads.
TEST(TlsBudget, ConnectionCountsByItsState) {
    ASSERT_FALSE(certificates().dir.empty());
    Router router;
    router.get("/", [](const HttpRequest&, HttpResponse& response) {
        response.body = "hello";
    });
    HttpServer server(ServerOptions{}, router);
    ServerProbe probe{server};
    std::string error;
    TlsWarnings warnings;
    const auto context = load_tls_context({certificates().pair("a")}, std::time(nullptr), error,
                                          warnings);
    ASSERT_NE(context, nullptr) << error;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    const TransportEnd end = tls_end(fds[0], *context, false);
    ASSERT_NE(end.ops, nullptr);
    const std::size_t before = probe.budget_held();
    probe.track(fds[0], end);
    EXPECT_EQ(probe.budget_held() - before, kTlsIdleBytes);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* client = SSL_new(ctx);
    SSL_set_fd(client, fds[1]);
    int steps = 0;
    while (SSL_connect(client) != 1 && steps++ < 10) {
        ASSERT_EQ(SSL_get_error(client, -1), SSL_ERROR_WANT_READ);
        probe.read(fds[0]);
        EXPECT_EQ(probe.budget_held(), probe.room_held());
    }
    ASSERT_LT(steps, 10);
    EXPECT_EQ(probe.budget_held() - before, kTlsHandshakeBytes);  // the client's Finished: unread
    probe.read(fds[0]);
    EXPECT_EQ(probe.budget_held() - before, kTlsActiveBytes);

    const std::string request = get("/");
    const auto ask = [&] {
        std::size_t written = 0;
        ASSERT_EQ(SSL_write_ex(client, request.data(), request.size(), &written), 1);
        probe.read(fds[0]);
        char answer[512];
        std::size_t got = 0;
        ASSERT_EQ(SSL_read_ex(client, answer, sizeof answer, &got), 1);
        EXPECT_EQ(body_of(std::string_view(answer, got)), "hello");
    };
    ask();
    EXPECT_EQ(probe.budget_held() - before, kTlsActiveBytes) << "buffers kept after the answer";
    EXPECT_EQ(probe.budget_held(), probe.room_held());

    // Idle for less than the rest time: the buffers stay; past it, they go back, and the next
    // request takes them again.
    constexpr std::uint32_t kStart = 5000;
    probe.set_clock(kStart);
    ask();
    probe.set_clock(kStart + ConnectionIo::kRestAfterMs - 1);
    EXPECT_GT(probe.rest_idle(), 0) << "a look is due for the connection not rested yet";
    EXPECT_EQ(probe.budget_held() - before, kTlsActiveBytes);
    probe.set_clock(kStart + ConnectionIo::kRestAfterMs + ConnectionIo::kRestSweepMs);
    EXPECT_EQ(probe.rest_idle(), -1) << "every idle connection offered its rest";
    EXPECT_EQ(probe.budget_held() - before, kTlsIdleBytes) << "buffers given back at rest";
    EXPECT_EQ(probe.budget_held(), probe.room_held());
    ask();
    EXPECT_EQ(probe.budget_held() - before, kTlsActiveBytes);
    EXPECT_EQ(probe.budget_held(), probe.room_held());

    probe.close(fds[0]);
    EXPECT_EQ(probe.budget_held(), before);
    SSL_free(client);
    SSL_CTX_free(ctx);
    close(fds[1]);
}

struct LoadCase {
    const char* name;
    const char* certificate;
    const char* key;
    const char* error;  // in start_error; "" when the start succeeds
    const char* warning;
};

class CertificateLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(CertificateLoad, StartsOrSaysWhy) {
    const Certificates& files = certificates();
    ASSERT_FALSE(files.dir.empty());
    Router router;
    ServerOptions options;
    options.listen = {ListenAddress{"127.0.0.1", 0}};
    options.listen[0].tls = {{files.file(GetParam().certificate), files.file(GetParam().key)}};
    HttpServer server(options, router);
    const bool started = server.start();
    const std::string error = GetParam().error;
    EXPECT_EQ(started, error.empty()) << server.start_error;
    EXPECT_NE(server.start_error.find(error), std::string::npos) << server.start_error;
    const std::string warning = GetParam().warning;
    if (warning.empty()) {
        EXPECT_TRUE(server.start_warnings.empty());
    } else {
        ASSERT_EQ(server.start_warnings.size(), 1u);
        EXPECT_NE(server.start_warnings[0].find(warning), std::string::npos)
            << server.start_warnings[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CertificateLoad,
    testing::ValuesIn(std::vector<LoadCase>{
        {"Valid", "a.pem", "a.key", "", ""},
        {"ExpiresSoon", "soon.pem", "soon.key", "", "soon.pem expires in 2 days"},
        {"Expired", "expired.pem", "expired.key", "expired.pem: expired", ""},
        {"NotYetValid", "future.pem", "future.key", "future.pem: not valid yet", ""},
        {"KeyOfAnother", "a.pem", "b.key", "b.key does not match certificate", ""},
        {"NoCertificateFile", "none.pem", "a.key", "none.pem: No such file or directory", ""},
        {"NoKeyFile", "a.pem", "none.key", "none.key: No such file or directory", ""},
        {"NotPem", "garbage.pem", "a.key", "garbage.pem: ", ""},
        {"KeyNotPem", "a.pem", "garbage.pem", "key ", ""},
    }),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hs
