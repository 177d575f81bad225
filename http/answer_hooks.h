#pragma once

// The router's answer hooks, applied to every answer before it is written: the handlers' answers,
// answers given later, and the server's own, its fixed refusals included.

#include <string_view>

#include <hs/http/http_types.h>
#include "http/fixed_answers.h"
#include "http/http_connection.h"

namespace hs {

// Runs the router's answer hooks (there must be some) on `response`, the final answer to
// `request`: the server's own when `servers_own`, an answer to HEAD when `answers_head`. Every
// answer's head passes through here before it is written, so that the hooks see each exactly
// once. Returns true when the answer stands: the hooks ran and left a head that keeps the rules
// of HttpResponse, or they failed on an error answer (status 400 or more), which is then put back
// as it was before them. Returns false when they failed on any other answer, which must then be
// answered as a handler error. A failure is reported on standard error.
bool apply_answer_hooks(HttpConnections& http, const HttpRequest& request, HttpResponse& response,
                        bool servers_own, bool answers_head);

// The same for the response whose bytes the fixed answer `answer` is; see queue_refusal.
void queue_refusal_through_hooks(HttpConnections& http, int fd, std::string_view answer,
                                 std::string_view request_text);

// Queues the fixed answer `answer` for `fd`, which refuses the request at the start of
// `request_text` before it was parsed, logs it, and closes the connection after it. Without
// answer hooks it leaves as its constant bytes; with them, as the response those bytes spell,
// through apply_answer_hooks.
inline void queue_refusal(HttpConnections& http, int fd, std::string_view answer,
                          std::string_view request_text) {
    if (http.has_answer_hooks()) {
        queue_refusal_through_hooks(http, fd, answer, request_text);
        return;
    }
    http.log_answer(fd, request_text, nullptr, status_of(answer), body_bytes_of(answer));
    http.io.queue(fd, answer, true);
}

// The response whose bytes the whole fixed answer `answer` is: its status, its Content-Type, its
// body, and its lines other than the framing ones (Retry-After) as headers.
void response_of_fixed(std::string_view answer, HttpResponse& response);

// Fills `request` (fresh) with what the request line at the start of `text` tells: method, path,
// query and version, when the line is whole and well formed; leaves it as it is otherwise.
void read_refused_request(std::string_view text, HttpRequest& request);

}  // namespace hs
