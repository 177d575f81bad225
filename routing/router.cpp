#include <hs/routing/router.h>

#include <stdexcept>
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

constexpr std::string_view kParamKey = ":";

TrieNode* param_child_of(TrieNode& node, std::string_view name) {
    auto& child = node.children[std::string(kParamKey)];
    if (!child) {
        child = std::make_unique<TrieNode>();
        child->is_param = true;
        child->param_name = name;
    }
    return child.get();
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

// Every path through the trie follows one registered pattern, so a match never captures more
// parameters than the pattern with the most.
void check_param_count(std::string_view pattern) {
    std::size_t pos = 0;
    std::size_t params = 0;
    std::string_view segment;
    while (next_segment(pattern, pos, segment)) {
        params += segment.front() == ':' ? 1 : 0;
    }
    if (params > RouteParams::kMaxParams) {
        throw std::invalid_argument("route pattern has more than " +
                                    std::to_string(RouteParams::kMaxParams) +
                                    " parameters: " + std::string(pattern));
    }
}

}  // namespace

bool MethodHandlers::empty() const {
    for (const Handler& handler : slots) {
        if (handler) {
            return false;
        }
    }
    return true;
}

std::size_t MethodHandlers::size() const {
    std::size_t count = 0;
    for (const Handler& handler : slots) {
        count += handler ? 1 : 0;
    }
    return count;
}

Router::Router() : root(std::make_unique<TrieNode>()) {}

TrieNode* Router::insert_path(std::string_view pattern) {
    check_param_count(pattern);
    TrieNode* node = root.get();
    std::size_t pos = 0;
    std::string_view segment;
    while (next_segment(pattern, pos, segment)) {
        // A parameter child keeps the name of the pattern that created it.
        node = segment.front() == ':' ? param_child_of(*node, segment.substr(1))
                                      : literal_child_of(*node, segment);
    }
    return node;
}

void Router::route(HttpMethod method, std::string_view pattern, Handler handler) {
    insert_path(pattern)->handlers[method] = std::move(handler);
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

const TrieNode* Router::find(std::string_view path, RouteParams& params) const {
    const TrieNode* node = root.get();
    std::size_t pos = 0;
    std::string_view segment;
    while (next_segment(path, pos, segment)) {
        // No literal begins with ':' and the key ":" names the parameter child, so a request
        // segment that begins with ':' skips the literal lookup and is captured like any other.
        auto literal = segment.front() == ':' ? node->children.end() : node->children.find(segment);
        if (literal != node->children.end()) {
            node = literal->second.get();
            continue;
        }
        auto param = node->children.find(kParamKey);
        if (param == node->children.end()) {
            return nullptr;
        }
        node = param->second.get();
        params.insert_or_assign(node->param_name, segment);
    }
    return node;
}

const Handler* Router::match(std::string_view path, HttpMethod method,
                             RouteParams& params) const {
    const TrieNode* node = find(path, params);
    return node == nullptr ? nullptr : node->handlers.find(method);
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
