#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/http_types.h"

// Hash and equality that let a map keyed by std::string be searched with a std::string_view,
// so that a lookup by a request segment copies nothing.
struct SegmentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

struct MethodHash {
    std::size_t operator()(HttpMethod method) const noexcept {
        return static_cast<std::size_t>(method);
    }
};

// One segment of the registered route patterns.
struct TrieNode {
    TrieNode() = default;
    explicit TrieNode(std::string_view literal) : segment(literal) {}

    std::string segment;     // literal text; empty for the root and for parameter nodes
    std::string param_name;  // for a parameter node, the name after ':' (may be empty)
    std::unordered_map<HttpMethod, Handler, MethodHash> handlers;
    // Literal children under their whole segment text, the parameter child under ":". No literal
    // segment begins with ':', so the two never collide, and two literals that share a first
    // character (users, uploads) are both reachable.
    std::unordered_map<std::string, std::unique_ptr<TrieNode>, SegmentHash, std::equal_to<>>
        children;
    bool is_param = false;
};

// Maps a request path and method to a handler. Filled before serving starts, only read after.
struct Router {
    Router();

    // Returns the node for `pattern`, creating the missing ones. Slashes only separate segments;
    // a segment that begins with ':' is a parameter named by the rest of it.
    TrieNode* insert_path(std::string_view pattern);

    // Registers `handler` for GET on `pattern`, replacing an earlier one.
    void get(std::string_view pattern, Handler handler);

    // Walks `path` segment by segment, a literal child before the parameter child and without
    // backtracking, capturing parameter segments into `params`. Returns the handler registered
    // for `method` at the node reached, or an empty Handler.
    Handler match(std::string_view path, HttpMethod method,
                  std::unordered_map<std::string, std::string>& params) const;

    std::unique_ptr<TrieNode> root;
};
