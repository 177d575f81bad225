#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    const Entry* begin() const { return entries.held; }
    const Entry* end() const { return entries.held + count; }

    // Sets `name` to `value`, replacing an earlier value of that name. Throws std::length_error
    // past kMaxParams names.
    void insert_or_assign(std::string_view name, std::string_view value);
    void clear() { count = 0; }

private:
    // Only the first `count` entries are ever read; the others are left unset, so that a request
    // does not pay for clearing all of them (a union's member is not constructed by the union).
    union Entries {
        Entries() {}
        Entry held[kMaxParams];
    };
    Entries entries;
    std::size_t count = 0;
};

bool operator==(const RouteParams& a, const RouteParams& b);

// Where the server keeps what it knows of a request's connection; read through the helpers in
// http/request_helpers.h, never directly.
struct RequestOrigin;

// One field line of a request, as views into its bytes: the name as sent, the value without the
// spaces after the colon.
struct RequestField {
    std::string_view name;
    std::string_view value;
    bool operator==(const RequestField&) const = default;
};

// One parsed request, as a handler sees it. Every view (path, query, version, body, the names and
// values of headers and params) points into bytes the server owns and is valid only until the
// handler returns: copy what must outlive it.
struct HttpRequest {
    HttpRequest() = default;
    // The field lines come from `memory`, which must outlive the request; the dispatch passes an
    // arena on its stack, so that parsing allocates nothing from the heap.
    explicit HttpRequest(std::pmr::memory_resource* memory) : headers(memory) {}

    HttpMethod method = HttpMethod::UNKNOWN;
    std::string_view path;     // the target up to its first '?', undecoded
    std::string_view query;    // the target after its first '?', undecoded; empty without one
    std::string_view version;  // "HTTP/1.1", "HTTP/1.0"
    std::string_view body;     // decoded when it came chunked; trailer lines are dropped
    // Every field line of the head, in the order received, names as sent: a repeated name (two
    // Cookie lines) is two entries. header_value(), header_values() and header_list() in
    // http/request_helpers.h look a name up without letter case.
    std::pmr::vector<RequestField> headers;
    RouteParams params;
    std::uint64_t content_length = 0;
    // Whether the connection persists after this request (HTTP/1.0: only on request).
    bool keep_alive = false;
    // Null outside a server (a request built by hand).
    const RequestOrigin* origin = nullptr;
};

// The further field lines of an answer, in the order they were made: a list with map-like access.
// Names are looked up without letter case (RFC 9110 section 5.1); each line keeps the spelling it
// was made with. Several lines may share a name (two Set-Cookie lines, RFC 6265 section 4.1).
struct ResponseHeaders {
    using value_type = std::pair<std::string, std::string>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    // The value of the first line named `name`; a line with an empty value is made at the end
    // when there is none.
    std::string& operator[](std::string_view name);
    // Appends a line, whatever lines of that name there are.
    void add(std::string name, std::string value);
    // The first line named `name`, or end().
    iterator find(std::string_view name);
    const_iterator find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != end(); }
    // Leaves one line named `name`, the first, holding `value`, or makes it at the end. Returns
    // that line and whether it is new, as a map's insert_or_assign does.
    std::pair<iterator, bool> insert_or_assign(std::string_view name, std::string value);
    // Removes every line named `name`; returns how many there were.
    std::size_t erase(std::string_view name);
    iterator erase(const_iterator line) { return lines.erase(line); }
    void clear() { lines.clear(); }

    std::size_t size() const { return lines.size(); }
    bool empty() const { return lines.empty(); }
    iterator begin() { return lines.begin(); }
    iterator end() { return lines.end(); }
    const_iterator begin() const { return lines.begin(); }
    const_iterator end() const { return lines.end(); }
    bool operator==(const ResponseHeaders&) const = default;

    std::vector<value_type> lines;
};

struct FileBody;

// What a handler fills. Every field owns its text. The server writes the status line,
// Content-Type, Content-Length, Date and Connection itself, by these rules:
//
// - The status is 200 to 599. Any other is a handler error, answered as a throwing handler is
//   (500): a client would take a 1xx for an interim answer and the next answer for this one's,
//   and a code of four digits is no status at all.
// - 204, 205 and 304 carry no body, whatever `body` holds: a client reads none after them
//   (RFC 9110 sections 15.3.5, 15.3.6, 15.4.5), so bytes sent anyway would be taken for the next
//   answer. 204 and 304 have no Content-Length; 205 has "Content-Length: 0". An answer to HEAD
//   carries Content-Length but no body.
// - Every name in `headers` is a token, and every byte of a value and of `content_type` is HTAB,
//   SP, 0x21-0x7E or 0x80-0xFF (RFC 9110 section 5.5): nothing a handler sets can end a line or
//   the head early. An answer that breaks this is a handler error, never sent.
// - An empty `content_type` writes no Content-Type line.
// - The framing fields are the server's (RFC 9112 section 6). A "Content-Length" entry must be
//   decimal digits equal to the length of the body the answer carries, and is then written once,
//   as the server's own line; on an answer to HEAD and on a 304 it is written as given (the
//   length a GET would have had, RFC 9110 section 8.6). A "Transfer-Encoding" entry, a
//   "Content-Length" entry on a 204 and one that breaks these rules are handler errors.
// - A "Connection" entry is not written: one whose value holds the token "close" closes the
//   connection after the answer, any other value is ignored, and the server writes the
//   Connection line itself, "close" or "keep-alive".
// - A "Date" entry is written in place of the server's own Date line.
//
// Letter case does not matter in these names. The extra lines are written in the order they were
// made, after Content-Length.
//
// A body may instead be a range of an open file (set_file_body below): `body` is then unused, and
// Content-Length counts the range.
struct HttpResponse {
    std::int32_t status_code = 200;
    std::string body;
    std::string content_type = "text/plain";
    // Further field lines, written after Content-Length.
    ResponseHeaders headers;
    // The file body set by set_file_body; null for a body in `body`. Shared by copies.
    std::shared_ptr<const FileBody> file;
};

// A range of an open file that is an answer's body. Owns the descriptor: closes it when the
// last response that shares it is gone.
struct FileBody {
    FileBody(int fd, std::uint64_t offset, std::uint64_t length)
        : fd(fd), offset(offset), length(length) {}
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Makes `length` bytes of the open file `fd`, from `offset`, the body of `response`, in place
// of what `body` held. The response takes the descriptor: it is closed once the answer is sent
// or dropped (copies of the response share it). The server sends the bytes with sendfile(2)
// where the transport allows, writes Content-Length from `length`, and closes the connection
// when the file ends before `length` bytes.
void set_file_body(HttpResponse& response, int fd, std::uint64_t offset, std::uint64_t length);

// What a route runs. It reads the request and fills the response, and may throw: the client is
// then answered "500 Internal Server Error", the connection goes on, and a line goes to standard
// error (at most one a second).
using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

}  // namespace hs
