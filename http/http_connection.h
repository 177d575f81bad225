#pragma once

// The HTTP side of every connection: frames the bytes connection I/O hands up into requests,
// answers the ones that cannot be served with their fixed answers, sends "100 Continue", admits
// bodies against the memory budget, and has each complete request served, in order. Knows no
// socket: bytes come in through `receive` and answers go out through ConnectionIo's batch.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <hs/http/http_types.h>
#include <hs/logging/access_log.h>
#include <hs/routing/router.h>
#include <hs/server/options.h>
#include "base/fd_table.h"
#include "http/date_line.h"
#include "http/request_framer.h"
#include "http/request_stream.h"
#include "server/connection_io.h"
#include "server/deadlines.h"

namespace hs {

struct HandlerPool;
struct HttpConnections;
struct LoopInbox;
struct PendingAnswer;
struct StreamState;

// What one connection holds of requests not served yet.
struct HttpConnection {
    RequestStream stream;
    bool held = false;  // requests wait until the answers before them are out
    // What this record and `stream.input` hold in room, as counted in the budget.
    std::size_t charged = 0;
    // Requests wait for room in the handler pool's queue.
    bool held_for_pool = false;
};

// What the helpers of http/request_helpers.h may learn of a request's connection, and what
// answer_later needs to take the answer away.
struct RequestOrigin {
    int fd = -1;
    ConnectionIo* io = nullptr;  // null for a request's copy, whose peer is fixed below
    HttpConnections* http = nullptr;
    std::string_view text;  // the request's bytes, while its handler runs
    std::string_view peer_text;
    std::uint16_t peer_port = 0;
    bool tls = false;
    std::string_view tls_server_name;
    // Set by answer_later while the handler runs: the answer comes later.
    mutable std::shared_ptr<PendingAnswer> later;
};

struct HttpConnections {
    HttpConnections(const ServerOptions& options, ConnectionIo& io, AccessLog& access_log);
    // Answers still awaited are abandoned: whoever asked is told.
    ~HttpConnections();

    // Frames and serves the bytes just read from `fd`, keeping an incomplete tail. Chunked bodies
    // are decoded in place in `bytes`. Without `pending` (what `fd` last said it holds) the bytes
    // are taken for the start of a request without looking for what it holds.
    Upshot receive(int fd, std::span<char> bytes, bool pending = true);
    // Serves what `fd` held back while its answers waited.
    Upshot resume(int fd);
    // What `fd` holds and awaits: IDLE with nothing pending, HEADER for the rest of a header
    // block, BODY.
    Upshot state(int fd) const;
    // Drops what `fd` holds; an answer it waits for is abandoned.
    void release(int fd);

    // The answer to the request of `fd` being served comes later, through `state`: its requests
    // behind wait, and the copy of its request is counted in the budget.
    void begin_waiting(int fd, std::shared_ptr<PendingAnswer> state);
    // The wait of `fd` ends, its answer queued or abandoned: returns the state it waited for, or
    // null when `fd` waits for none or for another.
    std::shared_ptr<PendingAnswer> end_waiting(int fd, const PendingAnswer* expected);
    // The pool's queue has room: the connections held for it go on.
    void resume_held_for_pool();

    // The answer of `fd` is a stream whose head is out: its requests behind wait until it ends,
    // and it is told when the connection has room for more.
    void begin_streaming(int fd, std::shared_ptr<StreamState> stream);
    // The stream of `fd` ends: returns it, or null when `fd` streams none or another.
    std::shared_ptr<StreamState> end_streaming(int fd, const StreamState* expected);
    StreamState* streaming(int fd) const {
        const auto index = static_cast<std::size_t>(fd);
        return stream_count != 0 && index < streams.size() ? streams[index].get() : nullptr;
    }
    // Connection I/O says `fd` has room for more output.
    void stream_room(int fd);

    // Writes the access log line of one final answer, when the log is open. `request_text` is
    // the request as it came (its first line is logged); `request` is null for one that could not
    // be parsed.
    void log_answer(int fd, std::string_view request_text, const HttpRequest* request,
                    std::int32_t status, std::uint64_t body_bytes) {
        if (access_log.sink != AccessLogSink::NONE) [[unlikely]] {
            append_log_entry(fd, request_text, request, status, body_bytes);
        }
    }
    // The same, the log being open.
    void append_log_entry(int fd, std::string_view request_text, const HttpRequest* request,
                          std::int32_t status, std::uint64_t body_bytes);

    // Whether the router has answer hooks: without, every answer is written as made.
    bool has_answer_hooks() const { return answer_hooks != nullptr && !answer_hooks->empty(); }

    // The response handed to each handler, reused so that its strings keep their room.
    HttpResponse& fresh_response();

    // While draining, the answer to the last request of the bytes at hand closes the connection.
    bool closes_for_drain() const { return draining && last_of_input; }

    ConnectionIo& io;
    AccessLog& access_log;
    const FrameLimits limits;
    const std::size_t output_high_water;
    const bool date_header;
    DateLine date;
    // Serves one complete request of `fd` (HttpServer::process_request); returns whether the
    // connection closes after its answer.
    std::function<bool(int fd, std::string_view text)> serve_request;
    // The way into the loop for answers given later, and the pool of handler threads (null
    // without one).
    std::shared_ptr<LoopInbox> inbox;
    HandlerPool* pool = nullptr;
    // The router's answer hooks (null outside a server); read as each answer is written.
    const std::vector<AnswerHook>* answer_hooks = nullptr;
    bool draining = false;
    // The request being served is the last of the bytes at hand.
    bool last_of_input = false;
    // While a request the stream framed is served: what the framer found in its header block,
    // which the parser builds its views from. Empty for a request text handed in otherwise.
    struct Framed {
        const FrameState* state = nullptr;
        const HeadIndex* index = nullptr;
    };
    Framed framed;
    HttpResponse response;

    HttpConnection* find_connection(int fd) const;
    // The answer given later that `fd` waits for, or null.
    PendingAnswer* waiting_for(int fd) const {
        const auto index = static_cast<std::size_t>(fd);
        return waiting_count != 0 && index < waiting.size() ? waiting[index].get() : nullptr;
    }
    // The room every connection's input holds, summed anew: what the budget's count of this
    // layer must be.
    std::size_t room_held() const;

private:
    struct Visitor;
    Upshot settle(int fd, HttpConnection& connection, Fed fed);
    Upshot upshot_of(int fd, const HttpConnection& connection) const;
    Deadline awaited(int fd) const;
    void release_stream(int fd);
    HttpConnection& ensure_connection(int fd);

    FdTable<HttpConnection> table;
    // Set by the visitor when it held requests back for room in the pool.
    bool pool_was_full = false;
    // By descriptor, the answers given later that connections wait for (apart from what they
    // hold of requests, so that a connection that holds nothing else costs no record), and
    // how many there are.
    std::vector<std::shared_ptr<PendingAnswer>> waiting;
    std::size_t waiting_count = 0;
    std::vector<int> held_for_pool;
    // By descriptor, the streams whose heads are out, and how many there are.
    std::vector<std::shared_ptr<StreamState>> streams;
    std::size_t stream_count = 0;
};

}  // namespace hs
