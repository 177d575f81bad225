#include "http/http_connection.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <hs/http/request_helpers.h>
#include "base/check.h"
#include "base/handler_pool.h"
#include "http/answer_hooks.h"
#include "http/fixed_answers.h"
#include "http/pending_answer.h"
#include "http/stream_state.h"

namespace hs {

namespace {

// The request line of `text`: up to its first line end, and never longer than a header block may
// be.
std::string_view request_line_of(std::string_view text, std::size_t limit) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, std::min(end, limit));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// What a connection that holds something costs: its record (the framer's index of a header block
// included) and the room of its input.
constexpr std::size_t kRecordRoom = sizeof(HttpConnection);

std::size_t room_of(const HttpConnection& connection) {
    return kRecordRoom + connection.stream.input.capacity();
}

}  // namespace

// What the request stream of one connection finds, turned into answers in the batch of `fd`.
struct HttpConnections::Visitor {
    HttpConnections& http;
    int fd;

    bool stopped() const { return http.io.batch_closing; }

    // A batch of answers stops growing at the high water, and when it would take the process
    // past its memory budget. Requests wait behind an answer given later, and for room in the
    // handler pool's queue.
    bool full() const {
        const std::string& batch = http.io.batch;
        const MemoryBudget& budget = http.io.budget;
        if (batch.size() >= http.output_high_water ||
            (!batch.empty() && budget.held + batch.size() > budget.limit)) {
            return true;
        }
        if (http.waiting_for(fd) != nullptr || http.streaming(fd) != nullptr) {
            return true;
        }
        if (http.pool != nullptr && http.pool->full()) {
            http.pool_was_full = true;
            return true;
        }
        return false;
    }

    // A request whose body is still to come may be held only if its room fits in the budget
    // beside everything else held: a Content-Length body is admitted once, for its whole size,
    // and its room is made at once; a chunked body, whose size is not known, is weighed again as
    // it grows.
    bool admits_body(std::span<char> request, const FrameState& state) const {
        std::size_t need = state.chunked ? request.size() : static_cast<std::size_t>(state.length);
        std::size_t own = 0;
        if (const HttpConnection* connection = http.find_connection(fd)) {
            const std::size_t room = connection->stream.input.capacity();
            if (!state.chunked && room >= need) {
                return true;  // admitted when its header block came
            }
            own = connection->charged > kRecordRoom ? connection->charged - kRecordRoom : 0;
            if (state.chunked) {
                need = std::max(need, room);  // the room it has grown to
            }
        }
        // Incomplete header blocks of other connections give way to a body.
        return http.io.make_room(need > own ? need - own : 0, fd);
    }

    void body_refused(std::string_view request) {
        queue_refusal(http, fd, kServiceUnavailableAnswer, request);
    }

    void interim_continue() { http.io.batch.append(kContinueAnswer); }

    void refused(std::string_view answer, std::string_view request) {
        queue_refusal(http, fd, answer, request);
    }

    void request(std::string_view text, const FrameState& state, const HeadIndex& index,
                 bool last_of_input) {
        http.last_of_input = last_of_input;
        http.framed = Framed{&state, &index};
        http.serve_request(fd, text);
        http.framed = Framed{};
    }
};

namespace {

// The stream whose head a waiting answer was given, if any; the head will never be delivered,
// since the loop takes no more calls.
std::shared_ptr<StreamState> stream_of(PendingAnswer& state) {
    std::lock_guard<std::mutex> guard(state.lock);
    return state.stream;
}

// Refuses every call to `stream` from now on; its producer is told later.
void refuse_calls(const std::shared_ptr<StreamState>& stream) {
    if (stream) {
        stream->phase.store(StreamPhase::CLOSED);
    }
}

}  // namespace

HttpConnections::HttpConnections(const ServerOptions& options, ConnectionIo& io,
                                 AccessLog& access_log)
    : io(io),
      access_log(access_log),
      limits{options.max_header_bytes, options.max_body_bytes},
      output_high_water(options.output_high_water),
      date_header(options.date_header) {}

// Every stream is closed before any producer is told, so that a producer that writes to or ends
// another stream from its callback is refused, instead of making a server that is going send and
// serve the requests held behind that stream.
HttpConnections::~HttpConnections() {
    for (const std::shared_ptr<PendingAnswer>& state : waiting) {
        if (state) {
            refuse_calls(stream_of(*state));
        }
    }
    for (const std::shared_ptr<StreamState>& stream : streams) {
        refuse_calls(stream);
    }
    for (const std::shared_ptr<PendingAnswer>& state : waiting) {
        if (state) {
            state->abandon();
            if (const std::shared_ptr<StreamState> stream = stream_of(*state)) {
                stream->close_on_loop(true);
            }
        }
    }
    for (const std::shared_ptr<StreamState>& stream : streams) {
        if (stream) {
            stream->close_on_loop(true);
        }
    }
}

HttpConnection* HttpConnections::find_connection(int fd) const {
    return table.find(fd);
}

HttpConnection& HttpConnections::ensure_connection(int fd) {
    return table.ensure(fd);
}

std::size_t HttpConnections::room_held() const {
    std::size_t room = 0;
    for (const auto& connection : table.slots) {
        if (connection) {
            room += room_of(*connection);
        }
    }
    for (const std::shared_ptr<PendingAnswer>& state : waiting) {
        room += state ? state->charged : 0;
    }
    return room;
}

void HttpConnections::release(int fd) {
    std::shared_ptr<PendingAnswer> abandoned = end_waiting(fd, nullptr);
    std::shared_ptr<StreamState> stream = end_streaming(fd, nullptr);
    release_stream(fd);
    if (abandoned) {
        abandoned->abandon();
    }
    if (stream) {
        stream->close_on_loop(true);  // the client left, or its connection ended otherwise
    }
}

void HttpConnections::begin_streaming(int fd, std::shared_ptr<StreamState> stream) {
    const auto index = static_cast<std::size_t>(fd);
    if (index >= streams.size()) {
        streams.resize(index + 1);
    }
    HS_CHECK(streams[index] == nullptr);
    streams[index] = std::move(stream);
    ++stream_count;
    io.watch_room(fd, true);
}

std::shared_ptr<StreamState> HttpConnections::end_streaming(int fd, const StreamState* expected) {
    const StreamState* current = streaming(fd);
    if (current == nullptr || (expected != nullptr && current != expected)) {
        return nullptr;
    }
    --stream_count;
    io.watch_room(fd, false);
    return std::move(streams[static_cast<std::size_t>(fd)]);
}

// What a connection with nothing else pending awaits: an answer given later, the end of a
// stream, or nothing.
inline Deadline HttpConnections::awaited(int fd) const {
    if (waiting_for(fd) != nullptr) {
        return Deadline::ANSWER;
    }
    return streaming(fd) != nullptr ? Deadline::STREAM : Deadline::IDLE;
}

void HttpConnections::release_stream(int fd) {
    table.release(fd, [this](HttpConnection& connection) { io.budget.held -= connection.charged; });
}

void HttpConnections::begin_waiting(int fd, std::shared_ptr<PendingAnswer> state) {
    const auto index = static_cast<std::size_t>(fd);
    if (index >= waiting.size()) {
        waiting.resize(index + 1);
    }
    HS_CHECK(waiting[index] == nullptr);
    state->charged = state->kept_copy->text.capacity();
    io.budget.held += state->charged;
    waiting[index] = std::move(state);
    ++waiting_count;
}

std::shared_ptr<PendingAnswer> HttpConnections::end_waiting(int fd, const PendingAnswer* expected) {
    const PendingAnswer* current = waiting_for(fd);
    if (current == nullptr || (expected != nullptr && current != expected)) {
        return nullptr;
    }
    std::shared_ptr<PendingAnswer> state = std::move(waiting[static_cast<std::size_t>(fd)]);
    io.budget.held -= state->charged;
    state->charged = 0;
    --waiting_count;
    return state;
}

void HttpConnections::resume_held_for_pool() {
    std::vector<int> held;
    held.swap(held_for_pool);
    for (int fd : held) {
        HttpConnection* connection = find_connection(fd);
        if (connection == nullptr || !connection->held_for_pool) {
            continue;  // closed meanwhile
        }
        connection->held_for_pool = false;
        if (pool->full()) {
            connection->held_for_pool = true;
            held_for_pool.push_back(fd);
            continue;
        }
        io.resume_connection(fd);
    }
}

Upshot HttpConnections::receive(int fd, std::span<char> bytes, bool pending) {
    io.batch_for(fd);
    Visitor visitor{*this, fd};
    if (HttpConnection* connection = pending ? find_connection(fd) : nullptr) [[unlikely]] {
        return settle(fd, *connection, connection->stream.feed(bytes, limits, visitor));
    }
    HS_CHECK(find_connection(fd) == nullptr);  // what `fd` holds was said in its last upshot
    // The common case: the bytes are served where they were read, and only an incomplete tail
    // is kept, in a connection of its own.
    RequestStream stream;
    const Fed fed = stream.feed(bytes, limits, visitor);
    if (stream.empty()) [[likely]] {
        const Deadline awaits = awaited(fd);
        return Upshot{fed.served, awaits != Deadline::IDLE, awaits};
    }
    HttpConnection& kept = ensure_connection(fd);
    kept.stream = std::move(stream);
    return settle(fd, kept, fed);
}

Upshot HttpConnections::resume(int fd) {
    HttpConnection* connection = find_connection(fd);
    if (connection == nullptr) {
        return {};
    }
    io.batch_for(fd);
    Visitor visitor{*this, fd};
    return settle(fd, *connection, connection->stream.resume(limits, visitor));
}

// Brings the budget up to date with what `connection` now holds, or lets it go when it holds
// nothing.
Upshot HttpConnections::settle(int fd, HttpConnection& connection, Fed fed) {
    if (pool_was_full) {
        pool_was_full = false;
        if (fed.held && !connection.held_for_pool && waiting_for(fd) == nullptr) {
            connection.held_for_pool = true;
            held_for_pool.push_back(fd);
        }
    }
    if (connection.stream.empty()) {
        release_stream(fd);
        const Deadline awaits = awaited(fd);
        return Upshot{fed.served, awaits != Deadline::IDLE, awaits};
    }
    connection.held = fed.held;
    io.budget.recharge(connection.charged, room_of(connection));
    Upshot upshot = upshot_of(fd, connection);
    upshot.served = fed.served;
    return upshot;
}

// What a connection that holds a request awaits: the rest of its header block, or its body.
Upshot HttpConnections::upshot_of(int fd, const HttpConnection& connection) const {
    if (connection.held_for_pool || waiting_for(fd) != nullptr) {
        return Upshot{false, true, Deadline::ANSWER};
    }
    if (streaming(fd) != nullptr) {
        return Upshot{false, true, Deadline::STREAM};
    }
    const bool header = connection.stream.frame.head_length == 0;
    return Upshot{false, connection.held, header ? Deadline::HEADER : Deadline::BODY};
}

Upshot HttpConnections::state(int fd) const {
    const HttpConnection* connection = find_connection(fd);
    if (connection == nullptr) {
        const Deadline awaits = awaited(fd);
        return Upshot{false, awaits != Deadline::IDLE, awaits};
    }
    return upshot_of(fd, *connection);
}

void HttpConnections::append_log_entry(int fd, std::string_view request_text,
                                       const HttpRequest* request, std::int32_t status,
                                       std::uint64_t body_bytes) {
    AccessLogEntry entry;
    entry.client = io.peer_text(fd);
    entry.request_line = request_line_of(request_text, limits.max_header_bytes);
    entry.status = status;
    entry.body_bytes = body_bytes;
    if (request != nullptr) {
        entry.referer = header_value(*request, "Referer").value_or("");
        entry.user_agent = header_value(*request, "User-Agent").value_or("");
    }
    access_log.append(entry, std::time(nullptr), io.now_ms);
}

HttpResponse& HttpConnections::fresh_response() {
    response.status_code = 200;
    if (response.body.capacity() >= kOwnPieceBytes) [[unlikely]] {
        std::string().swap(response.body);  // grown for one large answer that was not moved out
    }
    response.body.clear();
    if (response.file) [[unlikely]] {
        response.file.reset();
    }
    response.content_type.assign("text/plain");
    if (!response.headers.empty()) [[unlikely]] {
        response.headers.clear();
    }
    return response;
}

}  // namespace hs
