#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <hs/http/http_types.h>

namespace hs {

// Hash and equality that let a map keyed by std::string be searched with a std::string_view,
// so that a lookup by a request segment copies nothing.
struct SegmentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// One registered route: its handler and the names its pattern gives to what it captures, in
// the order of the pattern's segments (Router::route fills them).
struct Route {
    Handler handler;
    std::vector<std::string> param_names;
};

// The routes that end at one node, one slot per method; an empty slot has no handler.
struct MethodHandlers {
    Route& operator[](HttpMethod method) { return slots[static_cast<std::size_t>(method)]; }
    // The route for `method`, or null.
    const Route* find(HttpMethod method) const {
        const Route& route = slots[static_cast<std::size_t>(method)];
        return route.handler ? &route : nullptr;
    }
    bool empty() const;
    // How many methods have a handler.
    std::size_t size() const;

    std::array<Route, static_cast<std::size_t>(HttpMethod::UNKNOWN) + 1> slots;
};

// One segment of the registered route patterns. Patterns of the same shape (the same literals,
// parameters and wildcard in the same places) end at the same node, whatever their names.
struct TrieNode {
    TrieNode() = default;
    explicit TrieNode(std::string_view literal) : segment(literal) {}

    std::string segment;  // literal text; empty for the root, parameter and wildcard nodes
    MethodHandlers handlers;
    // The capture names of the pattern last inserted here: a route set into `handlers` without
    // names of its own captures under them.
    std::vector<std::string> param_names;
    // Literal children under their whole segment text, so that two literals that share a first
    // character (users, uploads) are both reachable.
    std::unordered_map<std::string, std::unique_ptr<TrieNode>, SegmentHash, std::equal_to<>>
        children;
    std::unique_ptr<TrieNode> param;     // matches any one segment
    std::unique_ptr<TrieNode> wildcard;  // matches the rest of the path; has no children
};

// A final answer on its way out, as an answer hook sees it: every answer the server writes, its
// own included, except "100 Continue". A hook may add, change and remove header lines; it may give
// a body and a content type of its own only to an answer the server made itself; it cannot change
// the status. What it leaves must keep the rules of HttpResponse (<hs/http/http_types.h>).
struct OutgoingAnswer {
    OutgoingAnswer(HttpResponse& response, bool servers_own)
        : response_(response), servers_own_(servers_own) {}

    std::int32_t status() const { return response_.status_code; }
    ResponseHeaders& headers() { return response_.headers; }
    const std::string& body() const { return response_.body; }
    const std::string& content_type() const { return response_.content_type; }
    // True for the answers the server makes itself: 404 and 405 without a fallback, 501, 500
    // for a handler that failed, 503 for an answer overdue or a body past the memory budget, and
    // the refusals before a request is parsed (400, 413, 431, 501, 505).
    bool servers_own() const { return servers_own_; }
    // Gives an answer the server made itself `body` and `content_type` in place of its text.
    // Throws std::logic_error for a handler's answer, whose body is the handler's.
    void replace_body(std::string body, std::string content_type);

private:
    HttpResponse& response_;
    bool servers_own_;
};

// What a hook before routing decides.
enum class BeforeRouting : std::uint8_t {
    GO_ON,     // the request is routed as usual
    ANSWERED,  // the hook filled the response: it is the answer, and nothing further runs
};

// Runs before routing, with the request as a handler sees it (no route parameters yet) and the
// response a handler would fill. It may answer at once (a preflight, a refused token, a rate
// limit) or let the request go on; it may also take the answer with answer_later, as a handler
// may. A hook that throws is answered as a handler that throws (500).
using BeforeHook = std::function<BeforeRouting(const HttpRequest&, HttpResponse&)>;

// Runs on every final answer before it is written, on the loop's thread, for answers given
// later too (when they are written). `request` is the request answered, as its handler saw it,
// valid while the hook runs; answer_later throws in an answer hook.
//
// A request refused before it was parsed (400, 431, 413, 501, 505, and 503 for a body past the
// memory budget) reaches the hook with only what its request line tells: its method, path,
// query and version when the line is whole and well formed (a 413 and a 503 always have one; a
// 400 or a 431 may not), else method UNKNOWN and empty views; no header lines, no body, no
// parameters, keep_alive false. Its peer's address is known.
//
// A hook that throws, or that leaves a head that breaks the rules of HttpResponse: on an error
// answer (status 400 or more) the answer is written as it was before the hooks ran; on any
// other the answer is a handler error (500, which the hooks then see). Either way a line goes to
// standard error, as for a handler that throws.
using AnswerHook = std::function<void(const HttpRequest& request, OutgoingAnswer& answer)>;

// Maps a request path and method to a handler.
//
// A pattern is a path whose segments are literals, parameters or, last, a wildcard:
// "/users/:id" matches /users/7 and captures "7" under "id"; "/static/*path" matches /static,
// /static/ and everything below it, and captures the rest of the path raw, slashes included
// ("a//b" for /static/a//b, "" for /static and /static/). A lone "*" captures under the empty
// name. Slashes only separate segments, so "/users", "/users/" and "//users" are one pattern, and
// a request path matches the same way. Matching takes the raw bytes of the path: nothing is
// decoded (percent_decode in http/request_helpers.h decodes a captured value).
//
// Precedence: a route answers a request when its pattern matches the path and it has a handler
// for the request's method (HEAD also takes a GET handler when `head_from_get` is set). At each
// segment the walk tries the literal child first, then the parameter child, then the wildcard,
// and goes back to try the next when a branch leads to no such route; so /users/new/edit beside
// /users/:id leaves /users/new to the parameter, and a GET route under a literal does not hide a
// POST route under a parameter. What a branch captured is forgotten when the walk leaves it.
//
// Each route keeps the parameter names of its own pattern: /users/:id and /users/:uid/posts
// capture under "id" and "uid". Registering a pattern of the same shape and method again replaces
// the handler and the names. Routes are registered before the server starts; the router must not
// change while it serves, and must outlive it.
struct Router {
    Router();

    // Registers `handler` for `method` on `pattern`. A pattern with more than
    // RouteParams::kMaxParams parameters and wildcards, or with a wildcard that is not its last
    // segment, throws std::invalid_argument.
    void route(HttpMethod method, std::string_view pattern, Handler handler);
    void get(std::string_view pattern, Handler handler);
    void post(std::string_view pattern, Handler handler);
    void put(std::string_view pattern, Handler handler);
    void patch(std::string_view pattern, Handler handler);
    // DELETE (a keyword in C++).
    void remove(std::string_view pattern, Handler handler);

    // Answers every request that no route answers: an unknown path, and a known path asked with
    // a method it has no handler for (unless `method_not_allowed` is set). When empty, such a
    // request gets "404 Not Found".
    Handler fallback;
    // HEAD on a path with a GET route and no HEAD route runs the GET handler and sends its head
    // without the body (RFC 9110 section 9.3.2; section 9.1: a general-purpose server must
    // support HEAD).
    bool head_from_get = true;
    // A path that routes of other methods match gets "405 Method Not Allowed" with an Allow line
    // naming the methods of the route the walk finds first (RFC 9110 section 15.5.6), and a method
    // the server does not know gets "501 Not Implemented" (section 9.1), instead of the fallback.
    bool method_not_allowed = true;

    // Run in order before routing; the first that answers ends the chain. Without any, routing
    // costs what it did.
    std::vector<BeforeHook> before_hooks;
    // Run in order on every final answer before it is written. Without any, every answer is
    // written as made, the server's fixed answers as their constant bytes.
    std::vector<AnswerHook> answer_hooks;

    // Returns the node for `pattern`, creating the missing ones, and makes the pattern's capture
    // names the node's; a segment that begins with ':' is a parameter, one that begins with '*'
    // a wildcard. Throws as `route` does.
    TrieNode* insert_path(std::string_view pattern);

    // The route that answers `method` on `path`, by the precedence above, with what it captured
    // in `params` (views into `path` and into this router); null when none does. The pointer and
    // the views stay valid while the router is unchanged and `path` lives. Allocates nothing.
    const Route* lookup(std::string_view path, HttpMethod method, RouteParams& params) const;
    // The handler of that route, or null.
    const Handler* match(std::string_view path, HttpMethod method, RouteParams& params) const;
    // The node of the first route of any method whose pattern matches `path`, by the same
    // precedence; null when there is none.
    const TrieNode* find(std::string_view path) const;

    std::unique_ptr<TrieNode> root;
};

// The method token of `method` ("GET"), or "UNKNOWN".
std::string_view method_name(HttpMethod method);

}  // namespace hs
