#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The handlers of one route pattern, one slot per method; an empty slot has none.
struct MethodHandlers {
    Handler& operator[](HttpMethod method) { return slots[static_cast<std::size_t>(method)]; }
    // The handler for `method`, or null.
    const Handler* find(HttpMethod method) const {
        const Handler& handler = slots[static_cast<std::size_t>(method)];
        return handler ? &handler : nullptr;
    }
    bool empty() const;
    // How many methods have a handler.
    std::size_t size() const;

    std::array<Handler, static_cast<std::size_t>(HttpMethod::UNKNOWN) + 1> slots;
};

// One segment of the registered route patterns.
struct TrieNode {
    TrieNode() = default;
    explicit TrieNode(std::string_view literal) : segment(literal) {}

    std::string segment;     // literal text; empty for the root and for parameter nodes
    std::string param_name;  // for a parameter node, the name after ':' (may be empty)
    MethodHandlers handlers;
    // Literal children under their whole segment text, the parameter child under ":". No literal
    // segment begins with ':', so the two never collide, and two literals that share a first
    // character (users, uploads) are both reachable.
    std::unordered_map<std::string, std::unique_ptr<TrieNode>, SegmentHash, std::equal_to<>>
        children;
    bool is_param = false;
};

// Maps a request path and method to a handler.
//
// A pattern is a path whose segments are literals or parameters: "/users/:id" matches /users/7
// and captures "7" under "id". Slashes only separate segments, so "/users", "/users/" and
// "//users" are one pattern, and a request path matches the same way. Matching takes the raw
// bytes of the path: nothing is decoded (percent_decode in http/request_helpers.h decodes a
// captured value), and a literal segment is preferred to a parameter, without backtracking.
//
// Registering the same method and pattern twice keeps the later handler. Routes are registered
// before the server starts; the router must not change while it serves, and must outlive it.
struct Router {
    Router();

    // Registers `handler` for `method` on `pattern`. A pattern with more than
    // RouteParams::kMaxParams parameters throws std::invalid_argument.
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
    // HEAD on a path with a GET handler and no HEAD handler runs the GET handler and sends its
    // head without the body (RFC 9110 section 9.3.2).
    bool head_from_get = false;
    // A known path asked with a method it has no handler for gets "405 Method Not Allowed" with
    // an Allow line naming the methods it has (RFC 9110 section 15.5.6), instead of the fallback.
    bool method_not_allowed = false;

    // Returns the node for `pattern`, creating the missing ones; a segment that begins with ':'
    // is a parameter named by the rest of it. Throws as `route` does.
    TrieNode* insert_path(std::string_view pattern);

    // Walks `path` segment by segment, capturing parameter segments into `params` (views into
    // `path` and into this router). Returns the node reached, or null when the path leaves the
    // trie.
    const TrieNode* find(std::string_view path, RouteParams& params) const;

    // The handler registered for `method` at the node `path` reaches, or null. The pointer and
    // the captured params stay valid while the router is unchanged and `path` lives.
    const Handler* match(std::string_view path, HttpMethod method, RouteParams& params) const;

    std::unique_ptr<TrieNode> root;
};

// The method token of `method` ("GET"), or "UNKNOWN".
std::string_view method_name(HttpMethod method);

}  // namespace hs
