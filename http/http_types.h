#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hs {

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

// Route parameters of one request: each name as the route pattern spells it, each value the path
// segment that stood in its place, undecoded. Both are views: the names into the router, the
// values into the request's path, so they are valid while the handler runs and no longer.
struct RouteParams {
    // No route pattern may have more parameters than this; the router refuses one that does.
    static constexpr std::size_t kMaxParams = 16;

    struct Entry {
        std::string_view name;
        std::string_view value;
    };

    // The value captured for `name`. Throws std::out_of_range when there is none.
    std::string_view at(std::string_view name) const;
    // The value captured for `name`, or null when there is none.
    const std::string_view* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const Entry* begin() const { return entries.data(); }
    const Entry* end() const { return entries.data() + count; }

    // Sets `name` to `value`, replacing an earlier value of that name. Throws std::length_error
    // past kMaxParams names.
    void insert_or_assign(std::string_view name, std::string_view value);
    void clear() { count = 0; }

private:
    std::array<Entry, kMaxParams> entries{};
    std::size_t count = 0;
};

bool operator==(const RouteParams& a, const RouteParams& b);

// Where the server keeps what it knows of a request's connection; read through the helpers in
// http/request_helpers.h, never directly.
struct RequestOrigin;

// One parsed request, as a handler sees it. Every view (path, query, version, body, the names and
// values of headers and params) points into bytes the server owns and is valid only until the
// handler returns: copy what must outlive it.
struct HttpRequest {
    HttpRequest() = default;
    // The header map's entries come from `memory`, which must outlive the request; the dispatch
    // passes an arena on its stack, so that parsing allocates nothing from the heap.
    explicit HttpRequest(std::pmr::memory_resource* memory) : headers(memory) {}

    HttpMethod method = HttpMethod::UNKNOWN;
    std::string_view path;     // the target up to its first '?', undecoded
    std::string_view query;    // the target after its first '?', undecoded; empty without one
    std::string_view version;  // "HTTP/1.1", "HTTP/1.0"
    std::string_view body;     // decoded when it came chunked
    // Names exactly as sent: Host and host are two entries; a repeated name keeps its last value.
    // header_value() in http/request_helpers.h looks a name up without letter case.
    std::pmr::unordered_map<std::string_view, std::string_view> headers;
    RouteParams params;
    std::uint64_t content_length = 0;
    // Whether the connection persists after this request (HTTP/1.0: only on request).
    bool keep_alive = false;
    // Null outside a server (a request built by hand).
    const RequestOrigin* origin = nullptr;
};

// What a handler fills. Every field owns its text. The server writes Content-Type, Content-Length
// and Connection itself.
//
// - A 204 or 304 goes without body bytes and without Content-Length: a client reads no body after
//   them, so bytes sent anyway would be taken for the next answer. An answer to HEAD carries
//   Content-Length but no body.
// - A status below 200 is a handler error, answered as a throwing handler is (500): a client
//   would take the answer after it for this request's.
// - A "Connection" entry in `headers` that holds "close" closes the connection after the answer;
//   the server writes the Connection line itself, "close" or "keep-alive", in place of the entry.
struct HttpResponse {
    std::int32_t status_code = 200;
    std::string body;
    std::string content_type = "text/plain";
    // Further header lines, written after Content-Length.
    std::unordered_map<std::string, std::string> headers;
};

// What a route runs. It reads the request and fills the response, and may throw: the client is
// then answered "500 Internal Server Error", the connection goes on, and a line goes to standard
// error (at most one a second).
using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

}  // namespace hs
