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
#include <hs/server/options.h>
#include "base/fd_table.h"
#include "http/date_line.h"
#include "http/request_framer.h"
#include "http/request_stream.h"
#include "server/connection_io.h"
#include "server/deadlines.h"

namespace hs {

// What one connection holds of requests not served yet.
struct HttpConnection {
    RequestStream stream;
    bool held = false;  // requests wait until the answers before them are out
    // What this record and `stream.input` hold in room, as counted in the budget.
    std::size_t charged = 0;
};

// What the helpers of http/request_helpers.h may learn of a request's connection.
struct RequestOrigin {
    int fd = -1;
    ConnectionIo* io = nullptr;
};

struct HttpConnections {
    HttpConnections(const ServerOptions& options, ConnectionIo& io, AccessLog& access_log);

    // Frames and serves the bytes just read from `fd`, keeping an incomplete tail. Chunked bodies
    // are decoded in place in `bytes`. Without `pending` (what `fd` last said it holds) the bytes
    // are taken for the start of a request without looking for what it holds.
    Upshot receive(int fd, std::span<char> bytes, bool pending = true);
    // Serves what `fd` held back while its answers waited.
    Upshot resume(int fd);
    // What `fd` holds and awaits: IDLE with nothing pending, HEADER for the rest of a header
    // block, BODY.
    Upshot state(int fd) const;
    // Drops what `fd` holds.
    void release(int fd);

    // Writes the access log line of one final answer, when the log is open. `request_text` is
    // the request as it came (its first line is logged); `request` is null for one that could not
    // be parsed.
    void log_answer(int fd, std::string_view request_text, const HttpRequest* request,
                    std::int32_t status, std::uint64_t body_bytes);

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
    // The room every connection's input holds, summed anew: what the budget's count of this
    // layer must be.
    std::size_t room_held() const;

private:
    struct Visitor;
    Upshot settle(int fd, HttpConnection& connection, Fed fed);
    static Upshot upshot_of(const HttpConnection& connection);
    HttpConnection& ensure_connection(int fd);

    FdTable<HttpConnection> table;
};

}  // namespace hs
