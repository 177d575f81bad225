/*
 * Lets the router's hooks work on an answer and decides whether the result may be sent. run_hooks
 * boils exceptions, a changed status and head faults down to one string, which apply_answer_hooks
 * turns into a report and then a restored answer or false. A fixed refusal exists only as bytes,
 * so queue_refusal_through_hooks first rebuilds a request and a response from text, then takes the
 * same path and writes the result into the connection's batch.
 */
#include "http/answer_hooks.h"

#include <exception>
#include <optional>
#include <string>

#include <hs/routing/router.h>
#include "http/request_parser.h"
#include "http/response_writer.h"

namespace hs {

namespace {

// Runs every hook on `response`; returns what went wrong, empty when nothing did.
std::string run_hooks(const std::vector<AnswerHook>& hooks, const HttpRequest& request,
                      HttpResponse& response, bool servers_own, bool answers_head) {
    const std::int32_t status = response.status_code;
    try {
        OutgoingAnswer answer(response, servers_own);
        // The first hook that throws ends the loop, so later hooks do not run and `response` keeps
        // the changes made so far.
        for (const AnswerHook& hook : hooks) {
            hook(request, answer);
        }
    } catch (const std::exception& error) {
        // An empty string means success to the caller, so an exception whose message is empty
        // needs words of its own to count as a failure.
        return error.what()[0] != '\0' ? error.what() : "an exception without a message";
    } catch (...) {
        return "unknown exception";
    }
    if (response.status_code != status) {
        return "an answer hook changed the status";
    }
    if (const HeadFault fault = check_head(response, answers_head)) {
        std::string what(fault.what);
        if (!fault.field.empty()) {
            what += ": ";
            what += fault.field;
        }
        return what;
    }
    return {};
}

}  // namespace

bool apply_answer_hooks(HttpConnections& http, const HttpRequest& request, HttpResponse& response,
                        bool servers_own, bool answers_head) {
    // An error answer is put back as it was if the hooks fail on it: kept, on this colder path.
    const bool error_answer = response.status_code >= 400;
    std::optional<HttpResponse> before;
    if (error_answer) {
        before = response;
    }
    const std::string what =
        run_hooks(*http.answer_hooks, request, response, servers_own, answers_head);
    if (what.empty()) {
        return true;
    }
    http.io.failures.report(http.io.now_ms, "answer hook failed", method_name(request.method),
                            request.path, what);
    if (error_answer) {
        response = std::move(*before);
        return true;
    }
    // A failed 200 stays as the hooks left it and must not be sent; the 500 that replaces it runs
    // through the hooks in its turn.
    return false;
}

void response_of_fixed(std::string_view answer, HttpResponse& response) {
    const std::size_t head_end = answer.find("\r\n\r\n");
    response.status_code = status_of(answer);
    response.body.assign(answer.substr(head_end + 4));
    response.content_type.clear();
    response.headers.clear();
    std::size_t line = answer.find("\r\n") + 2;
    // `head_end` is where the last field's own line break starts, so the walk stops at `head_end +
    // 2`. In "HTTP/1.1 400 X\r\nA: b\r\n\r\n" the field starts at 16, `head_end` is 20, and `line`
    // becomes 22. Without fields the loop is never entered.
    while (line < head_end + 2) {
        const std::size_t end = answer.find("\r\n", line);
        const std::string_view field = answer.substr(line, end - line);
        const std::size_t colon = field.find(": ");
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = field.substr(colon + 2);
        if (name == "Content-Type") {
            response.content_type.assign(value);
        } else if (name != "Content-Length" && name != "Connection") {
            response.headers.add(std::string(name), std::string(value));
        }
        line = end + 2;
    }
}

void read_refused_request(std::string_view text, HttpRequest& request) {
    // Parsed into a scratch request, so a line that fails halfway leaves nothing behind in
    // `request`.
    HttpRequest line;
    if (parse_request_line(text, line) == std::string_view::npos) {
        return;
    }
    request.method = line.method;
    request.path = line.path;
    request.query = line.query;
    request.version = line.version;
}

void queue_refusal_through_hooks(HttpConnections& http, int fd, std::string_view answer,
                                 std::string_view request_text) {
    HttpRequest request;
    read_refused_request(request_text, request);
    RequestOrigin origin;  // no `http`: an answer hook cannot take an answer later
    origin.fd = fd;
    origin.io = &http.io;
    origin.text = request_text;
    request.origin = &origin;
    HttpResponse response;
    response_of_fixed(answer, response);
    apply_answer_hooks(http, request, response, true, false);  // an error answer: it stands
    WriteSettings settings;
    settings.closes = true;
    settings.date_line = http.date_header ? http.date.now() : std::string_view{};
    if (append_response(http.io.batch_for(fd), response, settings)) {
        // Unreachable: the hooks' head was checked, or put back as the fixed answer's.
        http.log_answer(fd, request_text, nullptr, status_of(answer), body_bytes_of(answer));
        http.io.queue(fd, answer, true);
        return;
    }
    // Reached only once the answer is in the batch; the branch above asks for the close through
    // `queue` instead.
    http.io.batch_closes();
    http.log_answer(fd, request_text, nullptr, response.status_code,
                    carried_body_size(response, true));
}

}  // namespace hs
