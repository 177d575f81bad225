#include <array>
#include <cstddef>
#include <exception>
#include <memory_resource>
#include <string>

#include <hs/server/http_server.h>
#include "http/answer_hooks.h"
#include "http/fixed_answers.h"
#include "http/pending_answer.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/http_connection.h"
#include "http/stream_state.h"

namespace hs {

namespace {

void fill_not_found(HttpResponse& response) {
    response.status_code = 404;
    response.body = "Not Found";
    response.content_type = "text/plain";
}

// The Allow value of a path: the methods it has handlers for, in a fixed order.
std::string allowed_methods(const MethodHandlers& handlers, bool head_from_get) {
    std::string allow;
    for (HttpMethod method : {HttpMethod::GET, HttpMethod::HEAD, HttpMethod::POST, HttpMethod::PUT,
                              HttpMethod::DELETE, HttpMethod::PATCH, HttpMethod::OPTIONS}) {
        bool has = handlers.find(method) != nullptr ||
                   (method == HttpMethod::HEAD && head_from_get &&
                    handlers.find(HttpMethod::GET) != nullptr);
        if (has) {
            allow += allow.empty() ? "" : ", ";
            allow += method_name(method);
        }
    }
    return allow;
}

void fill_method_not_allowed(HttpResponse& response, std::string allow) {
    response.status_code = 405;
    response.body = "Method Not Allowed";
    response.content_type = "text/plain";
    response.headers.insert_or_assign("Allow", std::move(allow));
}

void fill_not_implemented(HttpResponse& response) {
    response.status_code = 501;
    response.body = "Not Implemented";
    response.content_type = "text/plain";
}

// Runs the hooks before routing; true when one of them answered. Out of line: most routers have
// none.
[[gnu::noinline]] bool answered_before_routing(const Router& router, HttpRequest& request,
                                               HttpResponse& response) {
    for (const BeforeHook& hook : router.before_hooks) {
        if (hook(request, response) == BeforeRouting::ANSWERED) {
            return true;
        }
    }
    return false;
}

// Runs the hooks before routing, then what answers the request: its route's handler, the 501 or
// 405 answer, the fallback or the 404 answer. Returns whether the answer is the server's own.
bool answer(const Router& router, HttpRequest& request, HttpResponse& response) {
    if (!router.before_hooks.empty() && answered_before_routing(router, request, response))
        [[unlikely]] {
        return false;
    }
    if (const Route* route = router.lookup(request.path, request.method, request.params)) {
        route->handler(request, response);
        return false;
    }
    if (router.method_not_allowed) {
        if (request.method == HttpMethod::UNKNOWN) {
            fill_not_implemented(response);
            return true;
        }
        if (const TrieNode* node = router.find(request.path)) {
            fill_method_not_allowed(response,
                                    allowed_methods(node->handlers, router.head_from_get));
            return true;
        }
    }
    if (router.fallback) {
        router.fallback(request, response);
        return false;
    }
    fill_not_found(response);
    return true;
}

// An answer to HEAD has no body (RFC 9110 section 9.3.2): a client reads none, and bytes sent
// anyway would be taken for the start of the next answer.
bool answer_has_body(const HttpRequest& request) {
    return request.method != HttpMethod::HEAD;
}

// Writes the answer `response` for `fd` into its batch, unless its head breaks the rules of
// HttpResponse: then nothing is written, and the fault is returned. `settings` say how (the Date
// line is the server's); with `body_follows` a body framed apart follows the head, and a closing
// answer closes only once it is out.
HeadFault write_answer(HttpConnections& http, int fd, const HttpResponse& response,
                       WriteSettings settings, bool body_follows = false) {
    settings.date_line = http.date_header ? http.date.now() : std::string_view{};
    const HeadFault fault = append_response(http.io.batch_for(fd), response, settings);
    if (!fault && settings.closes && !body_follows) {
        http.io.batch_closes();
    }
    return fault;
}

// Answers "500 Internal Server Error" for a request whose handler failed (reported already).
// Returns whether the connection closes after the answer; `drain_closes` when a drain closes it.
bool write_failure_answer(HttpConnections& http, int fd, std::string_view text,
                          const HttpRequest& request, bool drain_closes) {
    const bool with_body = answer_has_body(request);
    const bool closes = !request.keep_alive || drain_closes;
    if (http.has_answer_hooks()) {
        HttpResponse failure;
        failure.status_code = 500;
        failure.body = kInternalErrorBody;
        apply_answer_hooks(http, request, failure, true, !with_body);  // an error answer: it stands
        const bool hooked_closes = closes || announces_close(failure);
        if (!write_answer(http, fd, failure, WriteSettings{with_body, hooked_closes, {}})) {
            http.log_answer(fd, text, &request, 500, carried_body_size(failure, with_body));
            return hooked_closes;
        }
    }
    http.log_answer(fd, text, &request, 500, with_body ? kInternalErrorBody.size() : 0);
    std::string& out = http.io.batch_for(fd);
    out.append(kInternalErrorHead);
    out.append(closes ? kCloseEnd : kKeepAliveEnd);
    if (with_body) {
        out.append(kInternalErrorBody);
    }
    if (closes) {
        http.io.batch_closes();
    }
    return closes;
}

// Reports a handler that failed with `what` and answers it 500.
bool answer_failure(HttpConnections& http, int fd, std::string_view text,
                    const HttpRequest& request, std::string_view what, bool drain_closes) {
    http.io.failures.report(http.io.now_ms, "handler failed", method_name(request.method),
                            request.path, what);
    return write_failure_answer(http, fd, text, request, drain_closes);
}

// The same for an answer that breaks the rules of HttpResponse, named in the report.
bool answer_failure(HttpConnections& http, int fd, std::string_view text,
                    const HttpRequest& request, const HeadFault& fault, bool drain_closes) {
    std::string what(fault.what);
    if (!fault.field.empty()) {
        what += ": ";
        what += fault.field;
    }
    return answer_failure(http, fd, text, request, what, drain_closes);
}

// With answer hooks: checks the handler's head, then runs the hooks on it. Returns true when the
// request was answered 500 instead (a head that breaks the rules, or hooks that failed on an
// answer that is no error), with whether the connection closes after it in `closes`. Kept out of
// line, so that the path without hooks stays as short as it was.
[[gnu::noinline]] bool answered_as_failure(HttpConnections& http, int fd, std::string_view text,
                                           const HttpRequest& request, HttpResponse& response,
                                           bool servers_own, bool drain_closes, bool& closes) {
    const bool with_body = answer_has_body(request);
    // A head that breaks the rules is the handler's fault, found before the hooks see it.
    if (const HeadFault fault = check_head(response, !with_body)) {
        closes = answer_failure(http, fd, text, request, fault, drain_closes);
        return true;
    }
    if (!apply_answer_hooks(http, request, response, servers_own, !with_body)) {
        closes = write_failure_answer(http, fd, text, request, drain_closes);
        return true;
    }
    return false;
}

// Whether an answer whose body is `carried` bytes fits in the memory budget beside what is held,
// once incomplete header blocks of other connections made room for it.
bool fits_budget(HttpConnections& http, int fd, std::uint64_t carried) {
    const std::uint64_t more = carried + http.io.batch.size();
    if (more > http.io.budget.limit) {
        return false;
    }
    // Most answers fit as things are; only one that does not looks for header blocks to drop.
    return http.io.budget.fits(static_cast<std::size_t>(more)) ||
           http.io.make_room(static_cast<std::size_t>(more), fd);
}

// An answer that does not fit in the budget is freed at once and answered 503, as a body that
// does not fit is.
bool refuse_for_budget(HttpConnections& http, int fd, std::string_view text,
                       const HttpRequest& request, HttpResponse& response) {
    std::string().swap(response.body);
    http.io.failures.report(http.io.now_ms, "answer refused", method_name(request.method),
                            request.path, "the answer does not fit in the memory budget");
    http.log_answer(fd, text, &request, status_of(kServiceUnavailableAnswer),
                    body_bytes_of(kServiceUnavailableAnswer));
    http.io.queue(fd, kServiceUnavailableAnswer, true);
    return true;
}

// Queues the final answer to `request`, now or later (`servers_own` for one the server made):
// every answer but the fixed refusals leaves this way, through the answer hooks and the one
// check of its head. A file's range, and a long body, leave apart from the head, from where they
// are: the body is never copied on its way. Returns whether the connection closes after it.
bool queue_answer(HttpConnections& http, int fd, std::string_view text, const HttpRequest& request,
                  HttpResponse& response, bool servers_own, bool drain_closes) {
    bool failure_closes = false;
    if (http.has_answer_hooks() && answered_as_failure(http, fd, text, request, response,
                                                       servers_own, drain_closes, failure_closes)) {
        return failure_closes;
    }
    const bool with_body = answer_has_body(request);
    const bool closes = !request.keep_alive || announces_close(response) || drain_closes;
    const std::uint64_t carried = carried_body_size(response, with_body);
    if (carried > 0 && !response.file && !fits_budget(http, fd, carried)) [[unlikely]] {
        return refuse_for_budget(http, fd, text, request, response);
    }
    const bool apart = response.file != nullptr || response.body.size() >= kOwnPieceBytes;
    WriteSettings settings{with_body, closes, {}};
    if (apart) {
        settings.framing = BodyFraming::LENGTH;
        settings.length = response.file ? response.file->length : response.body.size();
    }
    if (const HeadFault fault = write_answer(http, fd, response, settings)) [[unlikely]] {
        return answer_failure(http, fd, text, request, fault, drain_closes);
    }
    http.log_answer(fd, text, &request, response.status_code, carried);
    if (carried > 0 && apart) [[unlikely]] {
        if (const std::shared_ptr<const FileBody>& file = response.file) {
            http.io.queue_file(fd, file->fd, file->offset, file->length, file);
        } else {
            http.io.queue_body(fd, std::move(response.body));
        }
    }
    return closes;
}

// Queues the head of a stream, through the answer hooks and the same check as every head; its
// body follows from the stream. An answer to HEAD, a 204 and a 304 are their head alone: the
// stream closes at once. Returns whether the connection closes after the answer.
bool queue_stream_head(HttpConnections& http, int fd, std::string_view text,
                       const HttpRequest& request, HttpResponse& head,
                       const std::shared_ptr<StreamState>& stream, bool drain_closes) {
    if (http.has_answer_hooks() &&
        !apply_answer_hooks(http, request, head, false, !answer_has_body(request))) {
        stream->close_on_loop(true);
        return write_failure_answer(http, fd, text, request, drain_closes);
    }
    const bool with_body = answer_has_body(request) && !has_no_content(head.status_code);
    const bool known = stream->length != kUnknownLength;
    // An HTTP/1.0 client knows no chunked coding (RFC 9112 section 7.1): its body ends with the
    // connection.
    const BodyFraming framing = known                         ? BodyFraming::LENGTH
                                : request.version == "HTTP/1.0" ? BodyFraming::CLOSE
                                                                : BodyFraming::CHUNKED;
    const bool closes = !request.keep_alive || announces_close(head) || drain_closes ||
                        (with_body && framing == BodyFraming::CLOSE);
    WriteSettings settings{with_body, closes, {}};
    settings.framing = framing;
    settings.length = known ? stream->length : 0;
    if (head.file) {
        stream->close_on_loop(true);
        return answer_failure(http, fd, text, request, "a stream's head has a file body",
                              drain_closes);
    }
    if (const HeadFault fault = write_answer(http, fd, head, settings, with_body)) {
        stream->close_on_loop(true);
        return answer_failure(http, fd, text, request, fault, drain_closes);
    }
    http.log_answer(fd, text, &request, head.status_code, with_body && known ? stream->length : 0);
    if (!with_body) {
        stream->close_on_loop(true);
        return closes;
    }
    stream->framing = framing;
    stream->closes_after = closes;
    attach_stream(http, fd, stream);
    return false;
}

// A later answer closes the connection while draining when nothing came behind it.
bool drain_closes_later(HttpConnections& http, int fd) {
    const HttpConnection* connection = http.find_connection(fd);
    return http.draining && (connection == nullptr || connection->stream.empty());
}

// Lets go of the file of the answer to the request being served, on every way out: once queued,
// its output keeps it open while it waits, and the response, which the next request reuses, must
// not keep it open after that (nor when it was not sent: HEAD, 304, an error).
struct FileRelease {
    HttpResponse& response;
    ~FileRelease() {
        if (response.file) [[unlikely]] {
            response.file.reset();
        }
    }
};

// A handler that took its answer and then threw: the answer is the 500 that follows. A stream it
// gave on this thread is closed here; one another thread gave is that thread's until its head
// reaches the loop, which finds no connection waiting for it and closes it then.
void drop_taken_answer(const std::shared_ptr<PendingAnswer>& later) {
    if (!later) {
        return;
    }
    later->abandon();
    if (later->given_in_handler && later->stream) {
        later->stream->close_on_loop(true);
    }
}

// The handler took its answer to give it later (`state`): one given before the handler returned,
// on this thread, leaves at once; otherwise the requests behind this one wait for it. Returns
// whether the connection closes after the answer. Out of line: most handlers answer at once.
[[gnu::noinline]] bool take_later_answer(HttpConnections& http, int fd, std::string_view text,
                                         const HttpRequest& request,
                                         std::shared_ptr<PendingAnswer> state) {
    state->in_handler = false;
    if (state->given_in_handler) {
        if (state->failed) {
            return answer_failure(http, fd, text, request, state->failure,
                                  http.closes_for_drain());
        }
        if (state->stream) {
            return queue_stream_head(http, fd, text, request, state->answer, state->stream,
                                     http.closes_for_drain());
        }
        return queue_answer(http, fd, text, request, state->answer, false,
                            http.closes_for_drain());
    }
    state->keep_request();
    http.begin_waiting(fd, std::move(state));
    return false;
}

}  // namespace

void deliver_later_answer(const std::shared_ptr<PendingAnswer>& state) {
    HttpConnections& http = *state->http;
    const int fd = state->fd;
    // Dropped when the connection ended, the time ran out, or the descriptor now names another
    // connection: only the connection that waits for this very state takes it.
    if (http.end_waiting(fd, state.get()) == nullptr) {
        if (state->stream) {
            state->stream->close_on_loop(true);
        }
        return;
    }
    const HttpRequest& request = state->kept_copy->request;
    const bool drain_closes = drain_closes_later(http, fd);
    if (state->failed) {
        answer_failure(http, fd, state->kept_copy->text, request, state->failure, drain_closes);
    } else if (state->stream) {
        queue_stream_head(http, fd, state->kept_copy->text, request, state->answer, state->stream,
                          drain_closes);
    } else {
        queue_answer(http, fd, state->kept_copy->text, request, state->answer, false,
                     drain_closes);
    }
    http.io.resume_connection(fd);  // what waited behind it is served
}

bool answer_overdue(HttpConnections& http, int fd) {
    const std::shared_ptr<PendingAnswer> state = http.end_waiting(fd, nullptr);
    if (state == nullptr) {
        return false;  // held for room in the pool instead
    }
    state->abandon();
    const HttpRequest& request = state->kept_copy->request;
    http.io.failures.report(http.io.now_ms, "answer overdue", method_name(request.method),
                            request.path, "no answer within the answer time limit");
    // 503: the server could not answer in time, and may well next time (RFC 9110 section
    // 15.6.4); 504 is for a gateway that waited on another server.
    HttpResponse overdue;
    overdue.status_code = 503;
    overdue.body = "Service Unavailable";
    queue_answer(http, fd, state->kept_copy->text, request, overdue, true,
                 drain_closes_later(http, fd));
    return true;
}

bool HttpServer::process_request(int fd, std::string_view text) {
    // Room for the header map of a typical request; a larger one continues on the heap.
    alignas(std::max_align_t) std::array<std::byte, 4096> arena;
    std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
    HttpRequest request(&memory);
    const HttpConnections::Framed framed = http->framed;
    const bool parsed = framed.index != nullptr
                            ? parse_framed_request(text, *framed.state, *framed.index, request)
                            : parse_request(text, request);
    if (!parsed) {
        // The connection closes after a bad request: the rest of its byte stream cannot be
        // trusted.
        queue_refusal(*http, fd, kBadRequestAnswer, text);
        return true;
    }
    RequestOrigin origin;
    origin.fd = fd;
    origin.io = &http->io;
    origin.http = http.get();
    origin.text = text;
    request.origin = &origin;
    HttpResponse& response = http->fresh_response();
    const FileRelease release_file{response};
    bool servers_own = false;
    try {
        servers_own = answer(router, request, response);
    } catch (const std::exception& error) {
        origin.http = nullptr;  // the answer hooks cannot take the answer later
        drop_taken_answer(origin.later);
        return answer_failure(*http, fd, text, request, error.what(), http->closes_for_drain());
    } catch (...) {
        origin.http = nullptr;
        drop_taken_answer(origin.later);
        return answer_failure(*http, fd, text, request, "unknown exception",
                              http->closes_for_drain());
    }
    origin.http = nullptr;
    if (origin.later) [[unlikely]] {
        return take_later_answer(*http, fd, text, request, std::move(origin.later));
    }
    return queue_answer(*http, fd, text, request, response, servers_own,
                        http->closes_for_drain());
}

bool HttpServer::send_http_response(int fd, const HttpResponse& response, bool with_body,
                                    bool closes) {
    WriteSettings settings{with_body, closes, {}};
    const std::shared_ptr<const FileBody>& file = response.file;
    if (file) {
        settings.framing = BodyFraming::LENGTH;
        settings.length = file->length;
    }
    if (write_answer(*http, fd, response, settings)) {
        return false;
    }
    if (file && carried_body_size(response, with_body) > 0) {
        http->io.queue_file(fd, file->fd, file->offset, file->length, file);
    }
    return true;
}

}  // namespace hs
