// A TLS connection between an OpenSSL client and the server's TLS transport, over a socket pair
// driven by hand, the input choosing where the client's records are cut on their way and which
// bytes of them are corrupted. Besides running clean under the sanitizers:
// - cut anywhere but not corrupted, the records bring the handshake to its end and the request's
//   answer back whole;
// - however they are cut or corrupted, the memory budget's count is what every connection holds,
//   after every read of the server, and comes back to where it was once the connection closes.

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include <hs/server/http_server.h>
#include "server/server_probe.h"
#include "transport/tls_transport.h"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

// The server, its certificate and a client context, made once.
struct World {
    World() {
        char pattern[] = "/tmp/tls-fuzz.XXXXXX";
        const char* dir = mkdtemp(pattern);
        FUZZ_CHECK(dir != nullptr);
        const std::string command =
            std::string(TLS_SCRIPTS_DIR) + "/make_certificates " + dir + " >/dev/null";
        FUZZ_CHECK(std::system(command.c_str()) == 0);
        std::string error;
        hs::TlsWarnings warnings;
        context = hs::load_tls_context({{std::string(dir) + "/a.pem", std::string(dir) + "/a.key"}},
                                       std::time(nullptr), error, warnings);
        FUZZ_CHECK(context != nullptr);
        router.get("/", [](const hs::HttpRequest&, hs::HttpResponse& response) {
            response.body = "hello";
        });
        server = std::make_unique<hs::HttpServer>(hs::ServerOptions{}, router);
        probe = std::make_unique<hs::ServerProbe>(*server);
        client_ctx = SSL_CTX_new(TLS_client_method());
    }

    std::shared_ptr<const hs::TlsContext> context;
    hs::Router router;
    std::unique_ptr<hs::HttpServer> server;
    std::unique_ptr<hs::ServerProbe> probe;
    SSL_CTX* client_ctx = nullptr;
};

World& world() {
    static World made;
    return made;
}

bool open_descriptor(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Hands what the client wrote to the server in pieces the input cuts, some of them corrupted;
// returns whether anything was corrupted.
bool deliver(Input& input, BIO* from_client, int client_fd, int server_fd) {
    hs::ServerProbe& probe = *world().probe;
    char bytes[16384];
    bool corrupted = false;
    for (;;) {
        const int got = BIO_read(from_client, bytes, sizeof bytes);
        if (got <= 0) {
            return corrupted;
        }
        for (int at = 0; at < got;) {
            const int piece = std::min(got - at, 1 + input.next() % 96);
            if (input.next() >= 252) {  // now and then a byte of the piece changes
                bytes[at + input.next() % piece] ^= static_cast<char>(input.next() | 1);
                corrupted = true;
            }
            if (send(client_fd, bytes + at, static_cast<std::size_t>(piece), MSG_NOSIGNAL) !=
                piece) {
                return true;  // the server is gone, or does not read: the rest is lost
            }
            at += piece;
            if (open_descriptor(server_fd)) {
                probe.read(server_fd);
                FUZZ_CHECK(probe.budget_held() == probe.room_held());
            }
        }
    }
}

// Moves what the server sent to the client's input; false once the server has closed.
bool collect(int client_fd, BIO* to_client) {
    char bytes[16384];
    for (;;) {
        const ssize_t got = recv(client_fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0) {
            (void)BIO_write(to_client, bytes, static_cast<int>(got));
            continue;
        }
        return got < 0;  // 0: the server's end; -1: nothing more now
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    Input input{data, size};
    const std::size_t before = w.probe->budget_held();
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
    const hs::TransportEnd end = hs::tls_end(fds[0], *w.context, false);
    FUZZ_CHECK(end.ops != nullptr);
    w.probe->track(fds[0], end);

    SSL* client = SSL_new(w.client_ctx);
    BIO* to_client = BIO_new(BIO_s_mem());
    BIO* from_client = BIO_new(BIO_s_mem());
    SSL_set_bio(client, to_client, from_client);
    SSL_set_connect_state(client);
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    bool sent = false;
    bool corrupted = false;
    bool open = true;
    std::string answer;
    for (int round = 0; round < 40 && open; ++round) {
        if (SSL_is_init_finished(client) == 0) {
            (void)SSL_do_handshake(client);
        } else if (!sent) {
            std::size_t written = 0;
            FUZZ_CHECK(SSL_write_ex(client, request.data(), request.size(), &written) == 1);
            sent = true;
        }
        corrupted = deliver(input, from_client, fds[1], fds[0]) || corrupted;
        open = collect(fds[1], to_client);
        char bytes[4096];
        std::size_t got = 0;
        while (SSL_read_ex(client, bytes, sizeof bytes, &got) == 1) {
            answer.append(bytes, got);
        }
        if (answer.find("\r\n\r\nhello") != std::string::npos) {
            break;
        }
    }
    if (!corrupted) {
        FUZZ_CHECK(answer.find("\r\n\r\nhello") != std::string::npos);
    }
    SSL_free(client);
    if (open_descriptor(fds[0])) {
        w.probe->close(fds[0]);
    }
    close(fds[1]);
    FUZZ_CHECK(w.probe->budget_held() == before);
    return 0;
}
