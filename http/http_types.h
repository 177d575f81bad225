#pragma once

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>

// Request methods. The numeric values are fixed: the route trie keys its handler tables by them
// and the request echo prints the number.
enum class HttpMethod : std::uint8_t {
    GET = 0,
    POST = 1,
    PUT = 2,
    DELETE = 3,
    PATCH = 4,
    HEAD = 5,
    OPTIONS = 6,
    UNKNOWN = 7,
};

// One parsed request. Every view points into the request text handed to
// HttpServer::process_request and is valid only until that call returns.
struct HttpRequest {
    HttpRequest() = default;
    // The header map's entries come from `memory`, which must outlive the request; the dispatch
    // passes an arena on its stack, so that parsing allocates nothing from the heap.
    explicit HttpRequest(std::pmr::memory_resource* memory) : headers(memory) {}

    HttpMethod method = HttpMethod::UNKNOWN;
    std::string_view path;
    std::string_view query;
    std::string_view version;
    std::string_view body;
    // Names exactly as sent: Host and host are two entries; a repeated name keeps its last value.
    std::pmr::unordered_map<std::string_view, std::string_view> headers;
    // Route parameters, owned: copies of the path segments the route lookup captured.
    std::unordered_map<std::string, std::string> params;
    std::uint64_t content_length = 0;
    // Whether the connection persists after this request (HTTP/1.0: only on request).
    bool keep_alive = false;
};

// What a handler fills. Every field owns its text.
struct HttpResponse {
    std::int32_t status_code = 200;
    std::string body;
    std::string content_type = "text/plain";
    // Further header lines, written after Content-Length.
    std::unordered_map<std::string, std::string> headers;
};

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
