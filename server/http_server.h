#pragma once

#include <memory>
#include <string_view>

#include "http/http_types.h"
#include "routing/router.h"
#include "server/epoll_socket.h"
#include "server/options.h"

namespace hs {

struct Connections;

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

    // Parses, routes and answers one complete request text that arrived on connection `fd`; the
    // answer is queued for `fd` and leaves once the read that brought the request is handled.
    // `text` lives until the call returns, and so do the views the handler sees. Returns true when
    // the connection closes after this answer.
    bool process_request(int fd, std::string_view text);

    // Queues the bytes of `response` for `fd`, after any answer queued before. Without
    // `with_body` the body is left out (an answer to HEAD); with `closes` the connection closes
    // once the answer is out.
    void send_http_response(int fd, const HttpResponse& response, bool with_body = true,
                            bool closes = false);

    Router& router;
    const ServerOptions options;

private:
    friend Connections& connections_of(HttpServer& server);
    std::unique_ptr<Connections> connections;
};

}  // namespace hs
