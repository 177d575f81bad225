#include <unistd.h>

#include <array>
#include <cstddef>
#include <exception>
#include <memory_resource>
#include <string>

#include <hs/server/http_server.h>
#include "base/check.h"
#include "base/text.h"
#include "http/fixed_answers.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "server/connections.h"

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

// Runs what answers the request: its handler, the 405 answer, the fallback or the 404 answer.
void answer(const Router& router, HttpRequest& request, HttpResponse& response) {
    const TrieNode* node = router.find(request.path, request.params);
    const Handler* handler = node == nullptr ? nullptr : node->handlers.find(request.method);
    if (handler == nullptr && node != nullptr && request.method == HttpMethod::HEAD &&
        router.head_from_get) {
        handler = node->handlers.find(HttpMethod::GET);
    }
    if (handler != nullptr) {
        (*handler)(request, response);
    } else if (node != nullptr && router.method_not_allowed && !node->handlers.empty()) {
        fill_method_not_allowed(response, allowed_methods(node->handlers, router.head_from_get));
    } else if (router.fallback) {
        router.fallback(request, response);
    } else {
        fill_not_found(response);
    }
}

// Appends `text` to `line` from `at`, each byte outside printable ASCII (and the backslash) as
// \xHH, stopping at `end`. Returns the new end of the line.
char* put_escaped(char* at, char* end, std::string_view text) {
    return escape_into(at, end, text, {.backslash = true});
}

// Answers "500 Internal Server Error" for a request whose handler failed, and reports it. Returns
// whether the connection closes after the answer.
bool answer_failure(Connections& connections, int fd, std::string_view text,
                    const HttpRequest& request, bool with_body, std::string_view what) {
    connections.failures.report(connections.now_ms, "handler failed", request.method,
                                request.path, what);
    const bool closes = !request.keep_alive || connections.closes_for_drain();
    connections.log_answer(fd, text, &request, 500,
                           with_body ? kInternalErrorBody.size() : 0);
    std::string& out = connections.out_for(fd);
    out.append(kInternalErrorHead);
    out.append(closes ? kCloseEnd : kKeepAliveEnd);
    if (with_body) {
        out.append(kInternalErrorBody);
    }
    connections.out_closes = connections.out_closes || closes;
    return closes;
}

}  // namespace

void FailureLog::report(std::uint32_t now_ms, std::string_view label, HttpMethod method,
                        std::string_view path, std::string_view what) {
    constexpr std::uint32_t kInterval = 1000;
    if (any && now_ms - last_ms < kInterval) {
        ++left_out;
        return;
    }
    std::array<char, 1024> line;
    char* at = line.data();
    char* end = line.data() + line.size() - 1;  // room for the line feed
    at = copy_into(at, end, label);
    at = copy_into(at, end, ": ");
    if (!path.empty()) {
        at = copy_into(at, end, method_name(method));
        at = copy_into(at, end, " ");
        at = put_escaped(at, end, path);
        at = copy_into(at, end, ": ");
    }
    at = put_escaped(at, end, what);
    if (left_out > 0) {
        at = copy_into(at, end, " (");
        at = decimal_into(at, end, left_out);
        at = copy_into(at, end, " more left out since the last report)");
    }
    HS_CHECK(at < line.data() + line.size());
    *at++ = '\n';
    (void)!write(STDERR_FILENO, line.data(), static_cast<std::size_t>(at - line.data()));
    any = true;
    last_ms = now_ms;
    left_out = 0;
}

HttpResponse& Connections::fresh_response() {
    response.status_code = 200;
    response.body.clear();
    response.content_type.assign("text/plain");
    response.headers.clear();
    return response;
}

bool HttpServer::process_request(int fd, std::string_view text) {
    // Room for the header map of a typical request; a larger one continues on the heap.
    alignas(std::max_align_t) std::array<std::byte, 4096> arena;
    std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
    HttpRequest request(&memory);
    if (!parse_request(text, request)) {
        // The connection closes after a bad request: the rest of its byte stream cannot be
        // trusted.
        connections->log_answer(fd, text, nullptr, 400, body_bytes_of(kBadRequestAnswer));
        connections->queue(fd, kBadRequestAnswer, true);
        return true;
    }
    RequestOrigin origin{fd, connections.get()};
    request.origin = &origin;
    // An answer to HEAD has no body (RFC 9110 section 9.3.2): a client reads none, and bytes
    // sent anyway would be taken for the start of the next answer.
    const bool with_body = request.method != HttpMethod::HEAD;
    HttpResponse& response = connections->fresh_response();
    try {
        answer(router, request, response);
    } catch (const std::exception& error) {
        return answer_failure(*connections, fd, text, request, with_body, error.what());
    } catch (...) {
        return answer_failure(*connections, fd, text, request, with_body, "unknown exception");
    }
    if (response.status_code < 200) {
        // A client takes a 1xx for an interim answer, and the next answer for this one's.
        return answer_failure(*connections, fd, text, request, with_body,
                              "a status below 200 is not a final answer");
    }
    const bool closes =
        !request.keep_alive || announces_close(response) || connections->closes_for_drain();
    connections->log_answer(fd, text, &request, response.status_code,
                            with_body && !has_no_content(response.status_code)
                                ? response.body.size()
                                : 0);
    send_http_response(fd, response, with_body, closes);
    return closes;
}

}  // namespace hs
