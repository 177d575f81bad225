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

// Runs the hooks before routing, then what answers the request: its route's handler, the 501 or
// 405 answer, the fallback or the 404 answer. Returns whether the answer is the server's own.
bool answer(const Router& router, HttpRequest& request, HttpResponse& response) {
    for (const BeforeHook& hook : router.before_hooks) {
        if (hook(request, response) == BeforeRouting::ANSWERED) {
            return false;
        }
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
// HttpResponse: then nothing is written, and the fault is returned.
HeadFault write_answer(HttpConnections& http, int fd, const HttpResponse& response,
                       bool with_body, bool closes) {
    const WriteSettings settings{with_body, closes,
                                 http.date_header ? http.date.now() : std::string_view{}};
    const HeadFault fault = append_response(http.io.batch_for(fd), response, settings);
    if (!fault && closes) {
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
        if (!write_answer(http, fd, failure, with_body, hooked_closes)) {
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

// Queues the final answer to `request`, now or later (`servers_own` for one the server made):
// every answer but the fixed refusals leaves this way, through the answer hooks and the one
// check of its head. Returns whether the connection closes after it.
bool queue_answer(HttpConnections& http, int fd, std::string_view text, const HttpRequest& request,
                  HttpResponse& response, bool servers_own, bool drain_closes) {
    bool failure_closes = false;
    if (http.has_answer_hooks() && answered_as_failure(http, fd, text, request, response,
                                                       servers_own, drain_closes, failure_closes)) {
        return failure_closes;
    }
    const bool with_body = answer_has_body(request);
    const bool closes = !request.keep_alive || announces_close(response) || drain_closes;
    if (const HeadFault fault = write_answer(http, fd, response, with_body, closes)) {
        return answer_failure(http, fd, text, request, fault, drain_closes);
    }
    http.log_answer(fd, text, &request, response.status_code,
                    carried_body_size(response, with_body));
    return closes;
}

// A later answer closes the connection while draining when nothing came behind it.
bool drain_closes_later(HttpConnections& http, int fd) {
    const HttpConnection* connection = http.find_connection(fd);
    return http.draining && (connection == nullptr || connection->stream.empty());
}

}  // namespace

void deliver_later_answer(const std::shared_ptr<PendingAnswer>& state) {
    HttpConnections& http = *state->http;
    const int fd = state->fd;
    // Dropped when the connection ended, the time ran out, or the descriptor now names another
    // connection: only the connection that waits for this very state takes it.
    if (http.end_waiting(fd, state.get()) == nullptr) {
        return;
    }
    const HttpRequest& request = state->kept_copy->request;
    const bool drain_closes = drain_closes_later(http, fd);
    if (state->failed) {
        answer_failure(http, fd, state->kept_copy->text, request, state->failure, drain_closes);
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
    bool servers_own = false;
    try {
        servers_own = answer(router, request, response);
    } catch (const std::exception& error) {
        origin.http = nullptr;  // the answer hooks cannot take the answer later
        if (origin.later) {
            origin.later->abandon();  // taken, then thrown: the answer is this 500
        }
        return answer_failure(*http, fd, text, request, error.what(), http->closes_for_drain());
    } catch (...) {
        origin.http = nullptr;
        if (origin.later) {
            origin.later->abandon();
        }
        return answer_failure(*http, fd, text, request, "unknown exception",
                              http->closes_for_drain());
    }
    origin.http = nullptr;
    if (origin.later) {
        std::shared_ptr<PendingAnswer> state = std::move(origin.later);
        state->in_handler = false;
        if (state->given_in_handler) {
            // Given before the handler returned, on this thread: it leaves at once.
            return state->failed
                       ? answer_failure(*http, fd, text, request, state->failure,
                                        http->closes_for_drain())
                       : queue_answer(*http, fd, text, request, state->answer, false,
                                      http->closes_for_drain());
        }
        // The answer comes later: the requests behind this one wait for it.
        state->keep_request();
        http->begin_waiting(fd, std::move(state));
        return false;
    }
    return queue_answer(*http, fd, text, request, response, servers_own,
                        http->closes_for_drain());
}

bool HttpServer::send_http_response(int fd, const HttpResponse& response, bool with_body,
                                    bool closes) {
    return !write_answer(*http, fd, response, with_body, closes);
}

}  // namespace hs
