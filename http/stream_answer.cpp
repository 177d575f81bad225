#include <hs/http/stream_answer.h>

#include <charconv>
#include <stdexcept>
#include <utility>

#include "http/field_rules.h"
#include "http/http_connection.h"
#include "http/pending_answer.h"
#include "http/stream_state.h"
#include "server/connection_io.h"
#include "server/loop_inbox.h"

namespace hs {

namespace {

// On the loop's thread, for a stream whose head is out: what waits for its connection now, and
// the room callback when the producer waits for room and has it.
void update_waiting(StreamState& stream) {
    ConnectionIo& io = stream.http->io;
    const std::size_t waiting = io.output_waiting(stream.fd);
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(stream.lock);
        stream.waiting = waiting;
        if (stream.room_wanted && stream.posted + waiting < stream.mark) {
            stream.room_wanted = false;
            callback = stream.room_callback;
        }
    }
    if (callback) {
        callback();
    }
}

// Ends the stream's answer on its connection: what was queued goes out, then the connection
// goes on with the requests held behind it, or closes. The producer is told only once the
// stream's last bytes are behind those that wait: a producer that writes to another stream from
// its callback would otherwise send them ahead of what its slow reader has still to take.
void finish_on_loop(const std::shared_ptr<StreamState>& stream, bool closes, bool tell) {
    HttpConnections& http = *stream->http;
    const int fd = stream->fd;
    (void)http.end_streaming(fd, stream.get());
    ConnectionIo& io = http.io;
    io.batch_for(fd);
    if (closes) {
        io.batch_closes();
    }
    io.resume_connection(fd);
    stream->close_on_loop(tell);
}

// A handler error in the body: what was sent stays, and the connection closes, since the client
// cannot tell the rest of the answer from what would follow.
void fail_on_loop(const std::shared_ptr<StreamState>& stream, std::string_view what) {
    ConnectionIo& io = stream->http->io;
    io.failures.report(io.now_ms, "stream failed", "", "", what);
    finish_on_loop(stream, true, true);
}

bool attached(const StreamState& stream) {
    return stream.http != nullptr;
}

void queue_piece_on_loop(const std::shared_ptr<StreamState>& stream, std::string&& piece) {
    const std::size_t size = piece.size();
    {
        std::lock_guard<std::mutex> guard(stream->lock);
        stream->posted -= size;
    }
    if (!attached(*stream) || stream->phase.load() == StreamPhase::CLOSED || size == 0) {
        return;
    }
    ConnectionIo& io = stream->http->io;
    const int fd = stream->fd;
    std::string& batch = io.batch_for(fd);
    bool overran = false;
    switch (stream->framing) {
    case BodyFraming::LENGTH:
        if (size > stream->length - stream->sent) {
            piece.resize(static_cast<std::size_t>(stream->length - stream->sent));
            overran = true;
        }
        break;
    case BodyFraming::CHUNKED: {
        char line[24];
        char* end = std::to_chars(line, line + sizeof line, size, 16).ptr;
        batch.append(line, static_cast<std::size_t>(end - line));
        batch.append("\r\n");
        break;
    }
    case BodyFraming::BODY:
    case BodyFraming::CLOSE: break;
    }
    stream->sent += piece.size();
    io.queue_body(fd, std::move(piece));
    if (stream->framing == BodyFraming::CHUNKED) {
        io.batch.append("\r\n");
    }
    if (overran) {
        fail_on_loop(stream, "a stream gave more bytes than its length");
        return;
    }
    io.resume_connection(fd);
    // The connection may have closed meanwhile: the stream is then detached.
    if (attached(*stream) && stream->phase.load() != StreamPhase::CLOSED) {
        update_waiting(*stream);
    }
}

// The trailer section of a chunked body, by the rules of a head's fields: a fault is returned.
std::string_view append_trailers(std::string& out, const ResponseHeaders& trailers) {
    for (const auto& [name, value] : trailers) {
        if (!is_token(name) || !is_field_value(value)) {
            return "a trailer field breaks the rules of a field line";
        }
    }
    out.append("0\r\n");
    for (const auto& [name, value] : trailers) {
        out.append(name);
        out.append(": ");
        out.append(value);
        out.append("\r\n");
    }
    out.append("\r\n");
    return {};
}

void end_on_loop(const std::shared_ptr<StreamState>& stream, const ResponseHeaders& trailers) {
    if (!attached(*stream) || stream->phase.load() == StreamPhase::CLOSED) {
        return;
    }
    bool closes = stream->closes_after;
    switch (stream->framing) {
    case BodyFraming::LENGTH:
        if (stream->sent < stream->length) {
            fail_on_loop(stream, "a stream ended before its length");
            return;
        }
        break;
    case BodyFraming::CHUNKED: {
        const std::string_view fault = append_trailers(stream->http->io.batch_for(stream->fd),
                                                       trailers);
        if (!fault.empty()) {
            fail_on_loop(stream, fault);
            return;
        }
        break;
    }
    case BodyFraming::BODY:
    case BodyFraming::CLOSE: closes = true; break;
    }
    finish_on_loop(stream, closes, false);
}

// Runs `call` on the loop's thread: at once when this is it, the stream's head is out, no
// connection is being served (a handler of another connection, a callback inside a close) and no
// earlier call of this stream waits in the inbox; else through the loop's inbox (after the head,
// which was handed in first, and after the stream's earlier calls). A producer that writes again
// from its room callback, while pieces it offered in its handler still wait in the inbox, so
// queues behind them instead of overtaking them. False when the loop takes no more calls.
template <typename Call>
bool on_loop(const std::shared_ptr<StreamState>& stream, Call&& call) {
    if (stream->on_loop_thread() && attached(*stream) && stream->http->io.serving == 0 &&
        stream->calls_in_inbox.load() == 0) {
        call();
        return true;
    }
    stream->calls_in_inbox.fetch_add(1);
    const bool posted = stream->inbox->post([stream, call = std::forward<Call>(call)]() mutable {
        stream->calls_in_inbox.fetch_sub(1);
        call();
    });
    if (!posted) {
        stream->calls_in_inbox.fetch_sub(1);
    }
    return posted;
}

}  // namespace

void StreamState::close_on_loop(bool tell) {
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(lock);
        phase.store(StreamPhase::CLOSED);
        callback.swap(closed_callback);
        room_callback = nullptr;  // it may hold the stream: the cycle ends here
    }
    http = nullptr;
    if (tell && callback) {
        callback();
    }
}

StreamOwner::~StreamOwner() {
    if (state->phase.load() != StreamPhase::OPEN) {
        return;
    }
    try {
        (void)state->inbox->post([stream = state] {
            if (attached(*stream) && stream->phase.load() == StreamPhase::OPEN) {
                fail_on_loop(stream, "a stream was dropped before its end");
            }
        });
    } catch (...) {
        // Out of memory for the call: the stream stays open until its client leaves.
    }
}

void attach_stream(HttpConnections& http, int fd, const std::shared_ptr<StreamState>& stream) {
    stream->fd = fd;
    stream->http = &http;
    http.begin_streaming(fd, stream);
}

void HttpConnections::stream_room(int fd) {
    if (StreamState* stream = streaming(fd)) {
        update_waiting(*stream);
    }
}

StreamOffer StreamAnswer::write(std::string piece) {
    if (!owner) {
        return StreamOffer::CLOSED;
    }
    const std::shared_ptr<StreamState>& stream = owner->state;
    {
        std::lock_guard<std::mutex> guard(stream->lock);
        if (stream->phase.load() != StreamPhase::OPEN) {
            return StreamOffer::CLOSED;
        }
        if (stream->posted + stream->waiting >= stream->mark) {
            stream->room_wanted = true;
            return StreamOffer::FULL;
        }
        stream->posted += piece.size();
    }
    const bool handed = on_loop(stream, [stream, bytes = std::move(piece)]() mutable {
        queue_piece_on_loop(stream, std::move(bytes));
    });
    if (!handed) {
        stream->phase.store(StreamPhase::CLOSED);  // the server has stopped
        return StreamOffer::CLOSED;
    }
    return StreamOffer::TAKEN;
}

bool StreamAnswer::end(ResponseHeaders trailers) {
    if (!owner) {
        return false;
    }
    const std::shared_ptr<StreamState>& stream = owner->state;
    StreamPhase open = StreamPhase::OPEN;
    if (!stream->phase.compare_exchange_strong(open, StreamPhase::ENDED)) {
        return false;
    }
    return on_loop(stream, [stream, lines = std::move(trailers)] { end_on_loop(stream, lines); });
}

void StreamAnswer::on_room(std::function<void()> callback) {
    if (!owner) {
        return;
    }
    StreamState& stream = *owner->state;
    std::lock_guard<std::mutex> guard(stream.lock);
    if (stream.phase.load() != StreamPhase::CLOSED) {
        stream.room_callback = std::move(callback);
    }
}

void StreamAnswer::on_closed(std::function<void()> callback) {
    if (!owner) {
        return;
    }
    StreamState& stream = *owner->state;
    {
        std::lock_guard<std::mutex> guard(stream.lock);
        if (stream.phase.load() != StreamPhase::CLOSED) {
            stream.closed_callback = std::move(callback);
            return;
        }
    }
    callback();
}

bool StreamAnswer::closed() const {
    return !owner || owner->state->phase.load() != StreamPhase::OPEN;
}

StreamAnswer stream_later(LaterAnswer& later, HttpResponse head, std::uint64_t length) {
    if (!later) {
        throw std::logic_error("stream_later: the answer was given already");
    }
    PendingAnswer& pending = *later.state;
    auto stream = std::make_shared<StreamState>();
    stream->inbox = pending.inbox;
    stream->loop_thread = pending.loop_thread;
    stream->mark = pending.output_high_water;
    stream->length = length;
    // The stream goes with the head, and only when this head is the answer: a copy of `later`
    // may have given another already, which must not become the head of this stream.
    const bool given = pending.hand_over(later.state, &head, {}, stream);
    later = LaterAnswer{};  // this copy is spent, as give leaves it
    if (!given) {
        stream->phase.store(StreamPhase::CLOSED);
    }
    StreamAnswer answer;
    answer.owner = std::make_shared<StreamOwner>();
    answer.owner->state = std::move(stream);
    return answer;
}

StreamAnswer stream_answer(const HttpRequest& request, HttpResponse head, std::uint64_t length) {
    LaterAnswer later = answer_later(request);
    return stream_later(later, std::move(head), length);
}

}  // namespace hs
