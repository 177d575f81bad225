#pragma once

#include <array>
#include <cstddef>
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
