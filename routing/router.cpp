#include "routing/router.h"

#include <utility>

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

}  // namespace

Router::Router() : root(std::make_unique<TrieNode>()) {}

TrieNode* Router::insert_path(std::string_view pattern) {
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

void Router::get(std::string_view pattern, Handler handler) {
    insert_path(pattern)->handlers[HttpMethod::GET] = std::move(handler);
}

Handler Router::match(std::string_view path, HttpMethod method,
                      std::unordered_map<std::string, std::string>& params) const {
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
            return {};
        }
        node = param->second.get();
        params.insert_or_assign(node->param_name, std::string(segment));
    }
    auto handler = node->handlers.find(method);
    return handler == node->handlers.end() ? Handler{} : handler->second;
}
