#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"
#include "http/request_framer.h"
#include "routing/router.h"
#include "server/deadlines.h"
#include "server/epoll_socket.h"

// Bytes read at a time from one client socket.
inline constexpr std::size_t kReadChunkBytes = 8192;
// Answers queued for one connection beyond this stop it from taking further requests until the
// socket has taken them, which bounds what a client that does not read can make us hold.
inline constexpr std::size_t kOutputHighWater = 64 * 1024;
// After a closing answer the sending side is shut down and input is dropped until the peer
// closes, so that a client still sending a refused body reads its answer instead of a reset;
// beyond this many dropped bytes the connection is closed.
inline constexpr std::uint64_t kLingerDiscardBytes = 4 * 1024 * 1024;

// What one connection holds while something is pending: an incomplete request, answers the
// socket has not taken, or a close in progress. A connection with nothing pending has none.
//
//   input:  [ request being framed | requests held back while output waits ]
//   output: [ sent | not yet taken by the socket ]
struct Connection {
    std::string input;
    FrameState frame;             // framing progress of the request at the start of `input`
    bool held = false;            // `input` may hold complete requests, stopped at the high water
    std::string output;
    std::size_t output_sent = 0;
    bool closing = false;         // takes no more requests; closes once `output` is out
    bool peer_closed = false;     // the peer sent its end of stream
    bool lingering = false;       // sending side shut down; input is dropped
    std::uint64_t discarded = 0;  // input dropped while lingering

    bool idle() const { return input.empty() && output.empty() && !closing; }
};

// The event loop made into an HTTP server: frames the bytes of every connection into requests,
// dispatches each to the router and sends the answers in request order. Answers are written with
// write(2), so the process must ignore SIGPIPE, or a peer that has gone away ends it.
struct HttpServer : EpollSocket {
    HttpServer(unsigned short port, Router& router);

    // Parses, routes and answers one complete request. `text` lives until the call returns.
    void process_request(int fd, std::string_view text);

    // Queues the bytes of `response` for `fd`; they are sent once the current read is handled.
    // An answer to HEAD goes without its body.
    void send_http_response(int fd, const HttpResponse& response, bool with_body = true);

    // The connection reader: drains `fd`, serving every complete request, and resumes output the
    // socket could not take before; then sets the connection's deadline for what it now awaits.
    // `events` is the epoll mask of the event; the default, for a caller that has none, reads
    // until the socket reports it is empty.
    void read_connection(int fd, std::uint32_t events = EPOLLIN | EPOLLRDHUP);

    // Starts tracking a newly accepted connection: it has `kIdleTimeoutMs` to send a request.
    void track_connection(int fd);

    // Closes, silently, every connection whose deadline has passed at `now_ms`.
    void expire_connections();

    // Frames and serves the bytes just read from `fd`, keeping an incomplete tail. Chunked bodies
    // are decoded in place in `bytes`. Answers go to `out` and are sent by `flush_out`.
    void receive(int fd, std::span<char> bytes);

    // Sends the answers in `out` in one write. Returns false when the connection failed and was
    // closed.
    bool flush_out();

    Router& router;
    std::array<char, kReadChunkBytes> buffer{};
    // Indexed by descriptor; null for a connection with nothing pending.
    std::vector<std::unique_ptr<Connection>> connections;
    // Answers to the requests of the current read of `out_fd`, sent in one write.
    std::string out;
    int out_fd = -1;
    bool out_closes = false;  // the last answer in `out` closes the connection

    // The time limits of every tracked connection, and the clock they are measured on (coarse
    // milliseconds, read once as each wait returns: no system call per request).
    DeadlineLists deadlines;
    std::uint32_t now_ms = 0;

private:
    // What one call of the reader did, which decides how the connection's deadline moves.
    struct Progress {
        bool read_bytes = false;
        bool wrote_bytes = false;
        bool served_request = false;
    };

    void drain_connection(int fd, std::uint32_t events);
    void settle_deadline(int fd);
    Connection* find_connection(int fd);
    Connection& ensure_connection(int fd);
    void release_connection(int fd);
    void close_connection(int fd);
    std::size_t serve(int fd, std::span<char> bytes, FrameState& state, bool& held);
    void serve_held_input(int fd, Connection& connection);
    bool send_output(int fd, Connection& connection);
    void finish_closing(int fd, Connection& connection);
    void end_of_stream(int fd);

    Progress progress;
};
