#include "sample_routes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "json.h"

using hs::HttpRequest;
using hs::HttpResponse;

namespace {

constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kTextContentType = "text/plain";

constexpr std::size_t kReceivedExcerptLimit = 100;

// The response's body, emptied, with room for `size` bytes. The server hands every handler the
// same response, whose body keeps its room from one request to the next: building the answer in
// place allocates nothing once that room suffices.
std::string& fresh_body(HttpResponse& response, std::size_t size) {
    response.body.clear();
    response.body.reserve(size);
    return response.body;
}

// A numeric id stands bare as a JSON number; any other id becomes a JSON string, so that no
// client text can end the value early and add members of its own.
void append_id_value(std::string& out, std::string_view id) {
    if (is_json_integer(id)) {
        out += id;
        return;
    }
    out += '"';
    append_json_escaped(out, id);
    out += '"';
}

void append_decimal(std::string& out, std::uint64_t value) {
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// How many distinct names the request's field lines have, letter case included: the echo has
// always counted names, not lines. Sorts the names on the stack for a usual request.
std::size_t distinct_field_names(const HttpRequest& request) {
    constexpr std::size_t kOnStack = 64;
    std::array<std::string_view, kOnStack> stack_names;
    std::vector<std::string_view> heap_names;
    std::span<std::string_view> names;
    if (request.headers.size() <= kOnStack) {
        names = std::span(stack_names).first(request.headers.size());
    } else {
        heap_names.resize(request.headers.size());
        names = heap_names;
    }
    std::transform(request.headers.begin(), request.headers.end(), names.begin(),
                   [](const hs::RequestField& field) { return field.name; });
    std::sort(names.begin(), names.end());
    return static_cast<std::size_t>(std::unique(names.begin(), names.end()) - names.begin());
}

void answer_user_message(const HttpRequest& request, HttpResponse& response,
                         std::string_view closing) {
    const std::string_view id = request.params.at("id");
    constexpr std::string_view kOpening = "{\"message\":\"User ";
    std::string& body = fresh_body(response, kOpening.size() + id.size() + closing.size());
    body += kOpening;
    append_json_escaped(body, id);
    body += closing;
    response.content_type = kJsonContentType;
}

}  // namespace

void register_sample_routes(hs::Router& router) {
    // The program answers HEAD and unknown methods with 404, as it always has.
    router.head_from_get = false;
    router.method_not_allowed = false;
    router.get("/", handle_root);
    router.get("/api/status", handle_status);
    router.get("/users", handle_list_users);
    router.get("/users/:id", handle_get_user);
    router.post("/users", handle_create_user);
    router.get("/request-info", handle_request_info);
    router.put("/users/:id", handle_update_user);
    router.remove("/users/:id", handle_delete_user);
}

void handle_root(const HttpRequest&, HttpResponse& response) {
    response.body = "Hello, World! HTTP Server with Router\n";
    response.content_type = kTextContentType;
}

void handle_status(const HttpRequest&, HttpResponse& response) {
    response.body = R"({"status":"running","version":"1.0"})";
    response.content_type = kJsonContentType;
}

void handle_list_users(const HttpRequest&, HttpResponse& response) {
    response.body = R"({"users":[{"id":1,"name":"Alice"},{"id":2,"name":"Bob"}]})";
    response.content_type = kJsonContentType;
}

void handle_create_user(const HttpRequest& request, HttpResponse& response) {
    // The excerpt never ends inside a character, so a cut cannot leave a truncated sequence
    // that the escaping would turn into U+FFFD.
    const std::string_view excerpt =
        request.body.substr(0, utf8_safe_prefix_length(request.body, kReceivedExcerptLimit));
    constexpr std::string_view kOpening = R"({"message":"User created","received":")";
    constexpr std::string_view kClosing = R"("})";
    std::string& body = fresh_body(response, kOpening.size() + excerpt.size() + kClosing.size());
    body += kOpening;
    append_json_escaped(body, excerpt);
    body += kClosing;
    response.content_type = kJsonContentType;
    response.status_code = 201;
}

void handle_get_user(const HttpRequest& request, HttpResponse& response) {
    const std::string_view id = request.params.at("id");
    constexpr std::string_view kOpening = R"({"id":)";
    constexpr std::string_view kMiddle = R"(,"name":"User)";
    constexpr std::string_view kClosing = R"("})";
    // Room for the id twice, and for the quotes it gets when it is not a number.
    std::string& body = fresh_body(
        response, kOpening.size() + kMiddle.size() + kClosing.size() + 2 * id.size() + 2);
    body += kOpening;
    append_id_value(body, id);
    body += kMiddle;
    append_json_escaped(body, id);
    body += kClosing;
    response.content_type = kJsonContentType;
}

void handle_update_user(const HttpRequest& request, HttpResponse& response) {
    answer_user_message(request, response, R"( updated"})");
}

void handle_delete_user(const HttpRequest& request, HttpResponse& response) {
    answer_user_message(request, response, R"( deleted"})");
}

void handle_request_info(const HttpRequest& request, HttpResponse& response) {
    constexpr std::string_view kMethodLabel = "Method: ";
    constexpr std::string_view kPathLabel = "\nPath: ";
    constexpr std::string_view kQueryLabel = "\nQuery: ";
    constexpr std::string_view kHeadersLabel = "\nHeaders: ";
    constexpr std::string_view kBodyLengthLabel = "\nBody length: ";
    constexpr std::size_t kMaxDecimalDigits = 20;
    std::string& summary = fresh_body(
        response, kMethodLabel.size() + kPathLabel.size() + kQueryLabel.size() +
                      kHeadersLabel.size() + kBodyLengthLabel.size() + 1 + request.path.size() +
                      request.query.size() + 3 * kMaxDecimalDigits);
    summary += kMethodLabel;
    append_decimal(summary, static_cast<std::uint64_t>(request.method));
    summary += kPathLabel;
    summary += request.path;
    summary += kQueryLabel;
    summary += request.query;
    summary += kHeadersLabel;
    append_decimal(summary, distinct_field_names(request));
    summary += kBodyLengthLabel;
    append_decimal(summary, request.body.size());
    summary += '\n';
    response.content_type = kTextContentType;
}
