#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <hs/http/http_types.h>

namespace hs {

// The outcome of decoding percent-encoded text. `value` owns its bytes, so it outlives the
// request it was decoded from, and is empty unless the status is OK.
struct Decoded {
    enum class Status : std::uint8_t {
        OK,          // `value` holds the decoded bytes
        MISSING,     // query_param() found no pair of that name
        BAD_ESCAPE,  // a '%' not followed by two hex digits
    };

    Status status = Status::MISSING;
    std::string value;

    explicit operator bool() const { return status == Status::OK; }
};

// Decodes a route parameter or any other path segment (RFC 3986 section 2.1): each "%XX", with
// two hex digits in either case, becomes the byte they spell; every other byte, '+' included,
// stays as it is. Decoding is done once: "%2541" gives "%41".
//
// Returns OK with the decoded bytes, also for empty text, or BAD_ESCAPE when a '%' is not
// followed by two hex digits ("%", "%2", "%G1", "%%41"); nothing is guessed for such text. The
// decoded bytes may be anything, NUL, '/', "..", invalid UTF-8 among them: checking that they
// make a name, a number or a file the handler will accept is the handler's business.
Decoded percent_decode(std::string_view text);

// The value of the query parameter `name` in `request.query`, decoded as an HTML form encodes it
// (application/x-www-form-urlencoded): pairs separated by '&', a pair's name and value separated
// by its first '=', '+' standing for a space and "%XX" for a byte, so "%2B" is a '+'. `name` is
// compared byte for byte, letter case included, with each pair's decoded name; it is not itself
// decoded.
//
// - OK with the decoded value of the first pair whose name matches; later pairs of that name are
//   ignored. A '=' after the first belongs to the value ("a=b=c": "b=c").
// - OK with an empty value for a pair without '=' ("a&b=2": a is "") or with nothing after it.
// - An empty pair ("a=1&&b=2", a leading or trailing '&') holds no name and is skipped; a pair
//   "=x" has the empty name.
// - BAD_ESCAPE when the value of that first matching pair has a bad escape; a later pair of the
//   same name is not tried in its place. A bad escape in another pair's value does not matter.
// - A pair whose name has a bad escape matches no `name` and is skipped.
// - MISSING when no pair matches, and for an empty query.
//
// A ';' separates nothing: in "a=1;b=2", a is "1;b=2".
Decoded query_param(const HttpRequest& request, std::string_view name);

// The value of the first field line named `name`, in the order received, with the letters A to
// Z matched without letter case and every other byte exactly; nullopt when there is none. The
// view points into the request's bytes and is valid while the handler runs. Allocates nothing.
std::optional<std::string_view> header_value(const HttpRequest& request, std::string_view name);

// The values of every field line named `name` (matched as header_value() matches), in the order
// received: `for (std::string_view cookie : header_values(request, "Cookie"))`. Views into the
// request, valid while the handler runs; allocates nothing.
struct HeaderValues {
    struct Iterator {
        const RequestField* at = nullptr;
        const RequestField* last = nullptr;
        std::string_view name;

        std::string_view operator*() const { return at->value; }
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return at == other.at; }
    };

    Iterator begin() const { return first; }
    Iterator end() const { return {first.last, first.last, first.name}; }
    bool empty() const { return first.at == first.last; }

    Iterator first;
};
HeaderValues header_values(const HttpRequest& request, std::string_view name);

// The values of every field line named `name`, joined in the order received into one list (RFC
// 9110 section 5.3): with ", " between them, or with "; " for Cookie (RFC 6265 section 5.4).
// Set-Cookie lines are never joined, since their values may hold commas: the first one's value
// is returned. nullopt when there is no such line.
std::optional<std::string> header_list(const HttpRequest& request, std::string_view name);

// The address of the client that sent `request`, without its port: "192.0.2.7", "2001:db8::1"
// (an IPv4 client of a dual-stack listener in its IPv4 form). On a listener that expects the
// PROXY protocol, the client the balancer's header names. Empty for a request that did not
// come through a server, or when the socket no longer has a peer. Looked up once per connection;
// the view is valid while the handler runs.
std::string_view peer_address(const HttpRequest& request);
// The port of that client; 0 when there is no address.
std::uint16_t peer_port(const HttpRequest& request);

// Whether `request` came over TLS (a listener with certificates, ListenAddress::tls).
bool came_over_tls(const HttpRequest& request);
// The host name the client asked for in its TLS handshake (SNI), as it sent it: the view is
// valid while the handler runs. Empty when it named none, and for a request not over TLS.
std::string_view tls_server_name(const HttpRequest& request);

}  // namespace hs
