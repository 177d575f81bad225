#pragma once

// The connection machinery behind HttpServer: the connection table, the output batch and the
// deadline lists. Not part of the library's interface; tests reach it through connections_of().

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hs/http/http_types.h>
#include <hs/server/http_server.h>
#include "http/request_framer.h"
#include "server/deadlines.h"

namespace hs {

// Bytes read at a time from one client socket.
inline constexpr std::size_t kReadChunkBytes = 8192;
// After a closing answer the sending side is shut down and input is dropped until the peer
// closes, so that a client still sending a refused body reads its answer instead of a reset;
// beyond this many dropped bytes the connection is closed.
inline constexpr std::uint64_t kLingerDiscardBytes = 4 * 1024 * 1024;
// When the output deadline comes due, a peer that has taken at least this much of the answers
// since it was last stamped (or all that the kernel held for it) is still reading: the deadline
// starts again. Below this rate, one send timeout per 4 KiB, a reader holds the connection for
// too little use.
inline constexpr std::size_t kMinOutputProgressBytes = 4096;

// What a connection with something pending is doing. A connection with nothing pending (no
// partial request, no answer waiting) has no Connection at all.
enum class Phase : std::uint8_t {
    READING,    // `input` holds the start of a request, awaiting its header block or its body
    HELD,       // `input` holds requests not served because answers reached the high water;
                // they are served as soon as the answers are out
    SENDING,    // answers wait for the socket; no request is taken until they are out
    CLOSING,    // takes no more requests: answers go out, then the sending side is shut
    FINISHING,  // the peer has closed: answers go out, then the connection closes
    LINGERING,  // sending side shut; input is read and dropped until the peer closes
    PROXY_HEADER,  // on a listener that expects one, the PROXY protocol header that must come
                   // before any request is read into `input`
};

// What one connection holds while something is pending.
//
//   input:  [ request being framed | requests held back while output waits ]
//   output: [ sent | not yet taken by the socket ]
struct Connection {
    std::string input;
    FrameState frame;  // framing progress of the request at the start of `input`
    std::string output;
    std::size_t output_sent = 0;
    std::uint64_t discarded = 0;  // input dropped while lingering
    // What `input` and `output` hold in room, as counted in Connections::held.
    std::size_t charged = 0;
    // Bytes the kernel held unacknowledged in the send queue when it last refused output, or
    // when the output deadline was last checked: the peer's progress is measured against it.
    std::size_t unacknowledged = 0;
    Phase phase = Phase::READING;
};

struct Connections;

// What the helpers of http/request_helpers.h may learn of a request's connection.
struct RequestOrigin {
    int fd = -1;
    Connections* connections = nullptr;
};

// The text of a connection's peer address ("192.0.2.7", "2001:db8::1"), looked up once per
// connection and only when something asks for it.
struct PeerName {
    char text[64] = {};
    std::uint8_t size = 0;
    std::uint16_t port = 0;
    bool known = false;
};

// The state of a drain (HttpServer::drain).
struct Drain {
    bool active = false;
    bool idle_closed = false;  // the grace is over: idle connections are closed as they appear
    std::uint32_t started_ms = 0;
    std::uint32_t timeout_ms = 0;
};

// Failures of handlers, reported on standard error at most once a second, so that a handler that
// always fails neither floods the log nor stalls the server.
struct FailureLog {
    // Writes "LABEL: METHOD PATH: WHAT" (METHOD and PATH only when `path` is not empty), or
    // counts the failure when a line was written less than a second ago; the next line says how
    // many were left out. Client bytes are escaped. Allocates nothing, so that it works when
    // memory has run out.
    void report(std::uint32_t now_ms, std::string_view label, HttpMethod method,
                std::string_view path, std::string_view what);

    bool any = false;
    std::uint32_t last_ms = 0;
    std::uint64_t left_out = 0;
};

struct Connections {
    explicit Connections(HttpServer& server);

    // The connection reader: drains `fd`, serving every complete request, and resumes output the
    // socket could not take before; then sets the connection's deadline for what it now awaits.
    // `events` is the epoll mask of the event; the default, for a caller that has none, reads
    // until the socket reports it is empty.
    void read_connection(int fd, std::uint32_t events = EPOLLIN | EPOLLRDHUP);

    // Starts tracking a newly accepted connection: it has the idle time to send a request, or,
    // with `proxy_header`, the header time to send the PROXY protocol header that names its
    // client.
    void track_connection(int fd, bool proxy_header = false);

    // Closes, silently, every connection whose deadline has passed at `now_ms`; the output
    // deadline of a peer that is still taking its answers starts again instead.
    void expire_connections();

    // Frames and serves the bytes just read from `fd`, keeping an incomplete tail. Chunked bodies
    // are decoded in place in `bytes`. Answers go to `out` and are sent by `flush_out`.
    void receive(int fd, std::span<char> bytes);

    // Queues answer bytes for `fd` in `out`, sending what waits for another connection first.
    void queue(int fd, std::string_view bytes, bool closes);
    std::string& out_for(int fd);

    // Sends the answers in `out` in one write. Returns false when the connection failed and was
    // closed.
    bool flush_out();

    // The one place that closes a client. Closing also removes it from the epoll instance.
    void close_connection(int fd);

    Connection* find_connection(int fd);

    HttpServer& server;
    const FrameLimits limits;
    std::array<char, kReadChunkBytes> buffer{};
    // Indexed by descriptor; null for a connection with nothing pending.
    std::vector<std::unique_ptr<Connection>> table;
    // Answers to the requests of the current read of `out_fd`, sent in one write.
    std::string out;
    int out_fd = -1;
    bool out_closes = false;  // the last answer in `out` closes the connection

    // The time limits of every tracked connection, and the clock they are measured on (coarse
    // milliseconds, read once as each wait returns: no system call per request).
    DeadlineLists deadlines;
    std::uint32_t now_ms = 0;

    // The memory budget (server.options.memory_budget) and what the connections hold against
    // it: the room of every Connection's input and output. A request whose body is to be held
    // is admitted only if its whole size fits (the room for it is made at once), and a batch of
    // answers stops growing when it would pass the budget.
    std::size_t budget = 0;
    std::size_t held = 0;
    // Brings `held` up to date with the room `connection` now holds.
    void recharge(Connection& connection);

    // The peer address of `fd` and its port, valid until the connection closes; empty and 0 when
    // the socket has none. Behind a PROXY protocol header, the client that header names.
    std::string_view peer_text(int fd);
    std::uint16_t peer_port(int fd);
    PeerName& peer_of(int fd);
    std::vector<PeerName> peers;  // by descriptor

    // Writes the access log line of one final answer, when the log is open. `request_text` is
    // the request as it came (its first line is logged); `request` is null for one that could not
    // be parsed.
    void log_answer(int fd, std::string_view request_text, const HttpRequest* request,
                    std::int32_t status, std::uint64_t body_bytes);

    // Called before every wait: expires connections, moves a drain on, flushes the access log.
    // Returns how long the wait may last.
    int before_wait();
    void close_idle_connections();
    std::vector<int> idle_scratch;  // the idle connections close_idle_connections goes through
    std::size_t open_count = 0;
    Drain drain;
    // The request being served is the last of the bytes at hand: while draining, its answer
    // closes the connection.
    bool last_of_input = false;
    bool closes_for_drain() const { return drain.active && last_of_input; }

    // The response handed to each handler, reused so that its strings keep their room.
    HttpResponse response;
    HttpResponse& fresh_response();
    FailureLog failures;

private:
    // What one call of the reader did, which decides how the connection's deadline moves.
    struct Progress {
        bool read_bytes = false;
        bool wrote_bytes = false;
        bool served_request = false;
    };
    // How far `serve` got through the bytes it was given.
    struct Served {
        std::size_t used = 0;
        bool held = false;  // stopped at the high water with requests left
    };

    void drain_connection(int fd, std::uint32_t events);
    void expire_connection(int fd, Deadline kind);
    bool peer_took_output(int fd);
    void note_refused_output(int fd, Connection& connection);
    void close_dropping_input(int fd);
    bool admits_body(int fd, std::span<char> request, const FrameState& state);
    void settle_deadline(int fd);
    Connection& ensure_connection(int fd);
    void release_connection(int fd);
    Served serve(int fd, std::span<char> bytes, FrameState& state);
    void serve_held_input(int fd, Connection& connection);
    bool send_output(int fd, Connection& connection);
    void finish_closing(int fd, Connection& connection);
    void discard_input(int fd, Connection& connection);
    bool read_proxy_header(int fd, Connection& connection);
    void end_of_stream(int fd);

    Progress progress;
};

// The seam through which tests reach the machinery of a server.
Connections& connections_of(HttpServer& server);

}  // namespace hs
