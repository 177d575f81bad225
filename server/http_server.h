#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <hs/http/http_types.h>
#include <hs/routing/router.h>
#include <hs/logging/access_log.h>
#include <hs/server/epoll_socket.h>
#include <hs/server/options.h>

namespace hs {

struct ConnectionIo;
struct HandlerPool;
struct HttpConnections;
struct ServerProbe;
struct TlsContext;

// After a drain begins, a connection with nothing pending may still have a request on its way;
// it is closed once this grace has passed.
inline constexpr std::uint32_t kDrainGraceMs = 1000;

// An HTTP/1.1 server on one thread: the event loop of EpollSocket, made to frame the bytes of
// every connection into requests, answer each through the router, in request order, and hold
// every connection to the limits of its options.
//
//     hs::Router router;
//     router.get("/hello", [](const hs::HttpRequest&, hs::HttpResponse& response) {
//         response.body = "hello\n";
//     });
//     hs::HttpServer server(hs::ServerOptions{}, router);
//     if (!server.start()) { report server.start_error; }
//     server.run();  // until server.stop()
//
// Answers are written with write(2), so the process must ignore SIGPIPE, or a peer that has gone
// away ends it. The router must outlive the server.
struct HttpServer : EpollSocket {
    // Every IPv4 address on `port`, with the default limits.
    HttpServer(unsigned short port, Router& router);
    HttpServer(const ServerOptions& options, Router& router);
    ~HttpServer();

    // Opens the listeners and the epoll instance, as EpollSocket::start does, and starts the
    // handler pool. Fails, with `start_error` saying so, when `on_accept` or `on_read` no longer
    // hold the server's own callables (they are how the loop reaches the server, and a
    // replacement would leave every connection unserved), and when a route runs on the pool and
    // `options.handler_threads` is 0. A listener with TLS certificates loads them here: a file
    // that cannot be read, a key that does not match, or a certificate expired or not yet valid
    // fails the start; one expiring within 14 days adds a line to `start_warnings`.
    bool start();

    // Parses, routes and answers one complete request text that arrived on connection `fd`; the
    // answer is queued for `fd` and leaves once the read that brought the request is handled.
    // `text` lives until the call returns, and so do the views the handler sees. Returns true when
    // the connection closes after this answer.
    bool process_request(int fd, std::string_view text);

    // Queues the bytes of `response` for `fd`, after any answer queued before. Without
    // `with_body` the body is left out (an answer to HEAD); with `closes` the connection closes
    // once the answer is out. Returns false, and queues nothing, when the response breaks the
    // rules of HttpResponse (hs/http/http_types.h). The router's answer hooks do not run: the
    // bytes are the response's alone.
    bool send_http_response(int fd, const HttpResponse& response, bool with_body = true,
                            bool closes = false);

    // Winds the server down without losing a request: what waits in the listeners' queues is
    // accepted and the listeners close, every request already received or in progress is
    // answered, the last answer on each connection says "Connection: close", a
    // connection with nothing pending is closed after kDrainGraceMs, and `run` returns once no
    // connection is left or `timeout_ms` has passed. Call it on the loop's thread (from
    // `on_wake`, say); a second call changes nothing.
    void drain(std::uint32_t timeout_ms);
    bool draining() const;
    // Connections accepted and not yet closed.
    std::size_t open_connections() const;

    Router& router;
    const ServerOptions options;
    // One line per final answer once the program opens it (off by default); flushed by the loop
    // at most kAccessLogFlushMs after a line, and when the server is destroyed.
    AccessLog access_log;
    // What `start` found worth an operator's eye that did not stop it, one line each.
    std::vector<std::string> start_warnings;

private:
    friend struct ServerProbe;
    // The state of a drain.
    struct DrainState {
        bool active = false;
        bool idle_closed = false;  // the grace is over: idle connections are closed as they appear
        std::uint32_t started_ms = 0;
        std::uint32_t timeout_ms = 0;
    };

    int wait_limit_ms();
    bool drain_finished(int& wait);
    bool owns_loop_callbacks() const;
    bool start_pool();
    bool start_tls();
    TlsTicketKeys* ticket_keys();

    DrainState drain_state;

    // The certificates and settings of each listener that serves TLS, by the listener's index;
    // null for the others.
    std::vector<std::shared_ptr<const TlsContext>> tls_contexts;
    // The ticket keys of a server not handed any (ServerOptions::tls_ticket_keys), rotated by a
    // timer of its loop.
    std::unique_ptr<TlsTicketKeys> own_ticket_keys;
    std::unique_ptr<ConnectionIo> io;
    std::unique_ptr<HttpConnections> http;
    // Destroyed first, so that no pool thread is running when the rest goes.
    std::unique_ptr<HandlerPool> pool;
};

}  // namespace hs
