#include <hs/routing/router.h>

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

namespace hs {

namespace {

// Returns the next segment of `text` at or after `pos` and moves `pos` past it; slashes only
// separate segments, so leading, repeated and trailing ones yield nothing. Returns false when no
// segment is left.
bool next_segment(std::string_view text, std::size_t& pos, std::string_view& segment) {
    while (pos < text.size() && text[pos] == '/') {
        ++pos;
    }
    if (pos == text.size()) {
        return false;
    }
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) {
        end = text.size();
    }
    segment = text.substr(pos, end - pos);
    pos = end;
    return true;
}

TrieNode* literal_child_of(TrieNode& node, std::string_view segment) {
    auto found = node.children.find(segment);
    if (found != node.children.end()) {
        return found->second.get();
    }
    auto child = std::make_unique<TrieNode>(segment);
    TrieNode* raw = child.get();
    node.children.emplace(std::string(segment), std::move(child));
    return raw;
}

TrieNode* child_of(std::unique_ptr<TrieNode>& slot) {
    if (!slot) {
        slot = std::make_unique<TrieNode>();
    }
    return slot.get();
}

// What a walk captures, in path order; what a branch captured is dropped when the walk leaves it.
// Left uninitialised, so that a walk costs nothing to start: only the first `count` are
// meaningful.
struct Captures {
    struct Span {
        std::size_t start;
        std::size_t size;
    };
    std::array<Span, RouteParams::kMaxParams> spans;
    std::size_t count = 0;

    void push(std::size_t start, std::size_t size) { spans[count++] = Span{start, size}; }
};

// Which routes a walk looks for.
struct Wanted {
    HttpMethod method = HttpMethod::GET;
    bool get_for_head = false;  // HEAD takes a GET route
    bool any_method = false;

    const Route* route_at(const TrieNode& node) const {
        if (any_method) {
            for (const Route& route : node.handlers.slots) {
                if (route.handler) {
                    return &route;
                }
            }
            return nullptr;
        }
        const Route* route = node.handlers.find(method);
        if (route == nullptr && get_for_head && method == HttpMethod::HEAD) {
            route = node.handlers.find(HttpMethod::GET);
        }
        return route;
    }
};

struct Found {
    const TrieNode* node = nullptr;
    const Route* route = nullptr;
};

// The literal child of `node` for `segment`, or null. A node with few children is searched
// without hashing the segment.
const TrieNode* literal_child(const TrieNode& node, std::string_view segment) {
    constexpr std::size_t kFewChildren = 4;
    if (node.children.size() <= kFewChildren) {
        for (const auto& [text, child] : node.children) {
            if (text == segment) {
                return child.get();
            }
        }
        return nullptr;
    }
    auto found = node.children.find(segment);
    return found == node.children.end() ? nullptr : found->second.get();
}

// Tries the children of `node` for the path from `pos` on: the literal, then the parameter, then
// the wildcard. Each node is reached after the same number of segments on every walk, so a walk
// visits each node at most once, however often it goes back.
Found walk(const TrieNode& node, std::string_view path, std::size_t pos, const Wanted& wanted,
           Captures& captures) {
    while (pos < path.size() && path[pos] == '/') {
        ++pos;
    }
    // Taken once per walk, at its end (at once for "/"): marked likely so that it is laid out
    // with the start of the walk.
    if (pos == path.size()) [[likely]] {
        if (const Route* route = wanted.route_at(node)) {
            return {&node, route};
        }
        if (node.wildcard) {
            if (const Route* route = wanted.route_at(*node.wildcard)) {
                captures.push(pos, 0);
                return {node.wildcard.get(), route};
            }
        }
        return {};
    }
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
        end = path.size();
    }
    const std::string_view segment = path.substr(pos, end - pos);
    if (const TrieNode* literal = literal_child(node, segment)) {
        if (Found found = walk(*literal, path, end, wanted, captures); found.route) {
            return found;
        }
    }
    if (node.param) {
        const std::size_t mark = captures.count;
        captures.push(pos, segment.size());
        if (Found found = walk(*node.param, path, end, wanted, captures); found.route) {
            return found;
        }
        captures.count = mark;
    }
    if (node.wildcard) {
        if (const Route* route = wanted.route_at(*node.wildcard)) {
            captures.push(pos, path.size() - pos);
            return {node.wildcard.get(), route};
        }
    }
    return {};
}

// Whether a pattern segment captures: a parameter or a wildcard.
bool is_capture(std::string_view segment) {
    return segment.front() == ':' || segment.front() == '*';
}

// The names of what `pattern` captures, in order; throws std::invalid_argument for a pattern that
// captures more than RouteParams::kMaxParams values or has a wildcard before its last segment.
// Every path through the trie follows one registered pattern, so no walk captures more.
std::vector<std::string> capture_names(std::string_view pattern) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    std::string_view segment;
    bool after_wildcard = false;
    while (next_segment(pattern, pos, segment)) {
        if (after_wildcard) {
            throw std::invalid_argument("a wildcard must be the last segment of a route pattern: " +
                                        std::string(pattern));
        }
        if (is_capture(segment)) {
            after_wildcard = segment.front() == '*';
            names.emplace_back(segment.substr(1));
        }
    }
    if (names.size() > RouteParams::kMaxParams) {
        throw std::invalid_argument("route pattern has more than " +
                                    std::to_string(RouteParams::kMaxParams) +
                                    " parameters: " + std::string(pattern));
    }
    return names;
}

}  // namespace

bool MethodHandlers::empty() const {
    for (const Route& route : slots) {
        if (route.handler) {
            return false;
        }
    }
    return true;
}

std::size_t MethodHandlers::size() const {
    std::size_t count = 0;
    for (const Route& route : slots) {
        count += route.handler ? 1 : 0;
    }
    return count;
}

Router::Router() : root(std::make_unique<TrieNode>()) {}

TrieNode* Router::insert_path(std::string_view pattern) {
    std::vector<std::string> names = capture_names(pattern);
    TrieNode* node = root.get();
    std::size_t pos = 0;
    std::string_view segment;
    while (next_segment(pattern, pos, segment)) {
        switch (segment.front()) {
        case ':': node = child_of(node->param); break;
        case '*': node = child_of(node->wildcard); break;
        default: node = literal_child_of(*node, segment); break;
        }
    }
    node->param_names = std::move(names);
    return node;
}

void Router::route(HttpMethod method, std::string_view pattern, Handler handler) {
    TrieNode* node = insert_path(pattern);
    Route& route = node->handlers[method];
    route.handler = std::move(handler);
    route.param_names = node->param_names;
}

void Router::get(std::string_view pattern, Handler handler) {
    route(HttpMethod::GET, pattern, std::move(handler));
}

void Router::post(std::string_view pattern, Handler handler) {
    route(HttpMethod::POST, pattern, std::move(handler));
}

void Router::put(std::string_view pattern, Handler handler) {
    route(HttpMethod::PUT, pattern, std::move(handler));
}

void Router::patch(std::string_view pattern, Handler handler) {
    route(HttpMethod::PATCH, pattern, std::move(handler));
}

void Router::remove(std::string_view pattern, Handler handler) {
    route(HttpMethod::DELETE, pattern, std::move(handler));
}

const Route* Router::lookup(std::string_view path, HttpMethod method,
                           RouteParams& params) const {
    Captures captures;
    const Found found = walk(*root, path, 0, Wanted{method, head_from_get, false}, captures);
    if (found.route == nullptr) [[unlikely]] {
        return nullptr;
    }
    // Every pattern that ends at a node has the same number of captures.
    const std::vector<std::string>& names = found.route->param_names.size() == captures.count
                                                ? found.route->param_names
                                                : found.node->param_names;
    for (std::size_t i = 0; i < captures.count; ++i) {
        const Captures::Span span = captures.spans[i];
        params.insert_or_assign(names[i], path.substr(span.start, span.size));
    }
    return found.route;
}

const Handler* Router::match(std::string_view path, HttpMethod method,
                             RouteParams& params) const {
    const Route* route = lookup(path, method, params);
    return route == nullptr ? nullptr : &route->handler;
}

const TrieNode* Router::find(std::string_view path) const {
    Captures captures;
    return walk(*root, path, 0, Wanted{HttpMethod::UNKNOWN, false, true}, captures).node;
}

void OutgoingAnswer::replace_body(std::string body, std::string content_type) {
    if (!servers_own_) {
        throw std::logic_error("an answer hook may replace the body of the server's own answers only");
    }
    response_.body = std::move(body);
    response_.content_type = std::move(content_type);
}

std::string_view method_name(HttpMethod method) {
    switch (method) {
    case HttpMethod::GET: return "GET";
    case HttpMethod::POST: return "POST";
    case HttpMethod::PUT: return "PUT";
    case HttpMethod::DELETE: return "DELETE";
    case HttpMethod::PATCH: return "PATCH";
    case HttpMethod::HEAD: return "HEAD";
    case HttpMethod::OPTIONS: return "OPTIONS";
    case HttpMethod::UNKNOWN: break;
    }
    return "UNKNOWN";
}

}  // namespace hs
