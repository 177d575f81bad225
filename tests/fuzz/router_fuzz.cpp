// The route trie with arbitrary patterns and paths. The input is lines: "+PATTERN" registers a GET
// handler with Router::get, ">PATTERN" a POST handler set into the node Router::insert_path
// returns, and any other line is a path to match with both methods. Checked against a model that
// tries every registered route on its own and takes the first by the documented precedence:
// - the handler found and the parameters captured on any path, and on a path built from each
//   registered pattern, are the model's: a literal before a parameter before a wildcard at the
//   first segment where two matching routes differ, a route that ends before its wildcard, each
//   route capturing under its own names (a handler set at a node under the names of the pattern
//   last inserted there), a wildcard taking the rest of the path raw;
// - every captured value lies inside the path;
// - a pattern with more than RouteParams::kMaxParams captures, or with a wildcard before its last
//   segment, is refused and changes nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <hs/routing/router.h>
#include "fuzz_check.h"

using namespace hs;

namespace {

using Params = std::unordered_map<std::string, std::string>;

// One segment of a path, with where it starts.
struct Segment {
    std::string_view text;
    std::size_t start = 0;
};

// Slashes only separate segments: leading, repeated and trailing ones yield nothing.
std::vector<Segment> segments_of(std::string_view text) {
    std::vector<Segment> segments;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find('/', pos), text.size());
        if (end > pos) {
            segments.push_back({text.substr(pos, end - pos), pos});
        }
        pos = end + 1;
    }
    return segments;
}

enum Kind { LITERAL = 0, PARAM = 1, END = 2, WILDCARD = 3 };

Kind kind_of(std::string_view segment) {
    return segment.front() == ':' ? PARAM : segment.front() == '*' ? WILDCARD : LITERAL;
}

// A pattern's shape: its literals, and ":" or "*" for its captures; patterns of one shape end at
// one node.
using Shape = std::vector<std::string>;

struct Pattern {
    Shape shape;
    std::vector<std::string> names;
    bool valid = true;  // what the router accepts
};

Pattern pattern_of(std::string_view text) {
    Pattern pattern;
    const std::vector<Segment> segments = segments_of(text);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string_view segment = segments[i].text;
        const Kind kind = kind_of(segment);
        if (kind == LITERAL) {
            pattern.shape.emplace_back(segment);
            continue;
        }
        pattern.shape.emplace_back(kind == PARAM ? ":" : "*");
        pattern.names.emplace_back(segment.substr(1));
        pattern.valid = pattern.valid && (kind == PARAM || i + 1 == segments.size());
    }
    pattern.valid = pattern.valid && pattern.names.size() <= RouteParams::kMaxParams;
    return pattern;
}

struct ModelRoute {
    int id = 0;
    std::optional<std::vector<std::string>> names;  // none: the node's
};

// What the registrations should have built.
struct Model {
    std::map<std::pair<Shape, HttpMethod>, ModelRoute> routes;
    std::map<Shape, std::vector<std::string>> node_names;
    std::vector<std::string> literals;  // every literal segment of every pattern

    void add(const Pattern& pattern, HttpMethod method, int id, bool own_names) {
        node_names[pattern.shape] = pattern.names;
        ModelRoute& route = routes[{pattern.shape, method}];
        route.id = id;
        route.names = own_names ? std::optional(pattern.names) : std::nullopt;
        for (const std::string& segment : pattern.shape) {
            if (segment != ":" && segment != "*") {
                literals.push_back(segment);
            }
        }
    }

    // The kinds `shape` matches `path` with, position by position, and its captures; none when it
    // does not match.
    static std::optional<std::vector<Kind>> match(const Shape& shape, std::string_view path,
                                                  const std::vector<Segment>& segments,
                                                  std::vector<std::string_view>& captured) {
        std::vector<Kind> kinds;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == "*") {
                captured.push_back(i < segments.size() ? path.substr(segments[i].start)
                                                       : std::string_view{});
                kinds.push_back(WILDCARD);
                return kinds;
            }
            if (i == segments.size()) {
                return std::nullopt;
            }
            if (shape[i] == ":") {
                captured.push_back(segments[i].text);
                kinds.push_back(PARAM);
            } else if (shape[i] == segments[i].text) {
                kinds.push_back(LITERAL);
            } else {
                return std::nullopt;
            }
        }
        if (shape.size() != segments.size()) {
            return std::nullopt;
        }
        kinds.push_back(END);
        return kinds;
    }

    // The id of the route that answers, or -1, and what it captured.
    int expected(std::string_view path, HttpMethod method, Params& params) const {
        const std::vector<Segment> segments = segments_of(path);
        std::optional<std::vector<Kind>> best;
        const std::pair<const std::pair<Shape, HttpMethod>, ModelRoute>* chosen = nullptr;
        std::vector<std::string_view> chosen_captures;
        for (const auto& entry : routes) {
            if (entry.first.second != method) {
                continue;
            }
            std::vector<std::string_view> captured;
            std::optional<std::vector<Kind>> kinds =
                match(entry.first.first, path, segments, captured);
            if (kinds && (!best || *kinds < *best)) {
                best = kinds;
                chosen = &entry;
                chosen_captures = captured;
            }
        }
        if (chosen == nullptr) {
            return -1;
        }
        const std::vector<std::string>& names =
            chosen->second.names ? *chosen->second.names : node_names.at(chosen->first.first);
        for (std::size_t i = 0; i < names.size(); ++i) {
            params[names[i]] = std::string(chosen_captures[i]);
        }
        return chosen->second.id;
    }
};

// Calls the handler found, which tells its registration by the status code it sets; -1 for none.
int handler_id(const Handler* handler) {
    if (handler == nullptr || !*handler) {
        return -1;
    }
    HttpRequest request;
    HttpResponse response;
    (*handler)(request, response);
    return response.status_code;
}

bool lies_within(std::string_view part, std::string_view whole) {
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_path(const Router& router, const Model& model, std::string_view path) {
    for (HttpMethod method : {HttpMethod::GET, HttpMethod::POST}) {
        RouteParams params;
        const int id = handler_id(router.match(path, method, params));
        Params expected;
        FUZZ_CHECK(id == model.expected(path, method, expected));
        if (id == -1) {
            continue;
        }
        FUZZ_CHECK(params.size() == expected.size());
        for (const RouteParams::Entry& entry : params) {
            FUZZ_CHECK(lies_within(entry.value, path));
            auto found = expected.find(std::string(entry.name));
            FUZZ_CHECK(found != expected.end() && found->second == entry.value);
        }
    }
}

// A path built from `pattern`: its literals, a value for each parameter that no literal
// segment equals, and a few segments for a wildcard.
std::string path_for(const Pattern& pattern, const Model& model, bool doubled_slashes) {
    std::string path;
    for (std::size_t i = 0; i < pattern.shape.size(); ++i) {
        const std::string& segment = pattern.shape[i];
        path += doubled_slashes ? "//" : "/";
        if (segment == ":" || segment == "*") {
            std::string value = "#" + std::to_string(i);
            while (std::find(model.literals.begin(), model.literals.end(), value) !=
                   model.literals.end()) {
                value += '#';
            }
            path += segment == "*" ? value + "//x/" : value;
        } else {
            path += segment;
        }
    }
    if (doubled_slashes) {
        path += '/';
    }
    return path;
}

Handler handler_numbered(int id) {
    return [id](const HttpRequest&, HttpResponse& response) { response.status_code = id; };
}

// Registers a handler the way the line asks; false when the router refuses the pattern with
// std::invalid_argument.
bool registers(Router& router, std::string_view pattern, HttpMethod method, int id) {
    try {
        if (method == HttpMethod::GET) {
            router.get(pattern, handler_numbered(id));
        } else {
            router.insert_path(pattern)->handlers[method].handler = handler_numbered(id);
        }
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos <= input.size();) {
        const std::size_t end = std::min(input.find('\n', pos), input.size());
        lines.push_back(input.substr(pos, end - pos));
        pos = end + 1;
    }

    Router router;
    Model model;
    std::vector<Pattern> patterns;
    int next_id = 1;
    for (std::string_view line : lines) {
        if (line.empty() || (line.front() != '+' && line.front() != '>')) {
            continue;
        }
        const std::string_view text = line.substr(1);
        const HttpMethod method = line.front() == '+' ? HttpMethod::GET : HttpMethod::POST;
        const int id = next_id++;
        const Pattern pattern = pattern_of(text);
        // A refused pattern leaves the trie as it was, so the model leaves it out.
        FUZZ_CHECK(registers(router, text, method, id) == pattern.valid);
        if (pattern.valid) {
            model.add(pattern, method, id, method == HttpMethod::GET);
            patterns.push_back(pattern);
        }
    }

    for (const Pattern& pattern : patterns) {
        check_path(router, model, path_for(pattern, model, false));
        check_path(router, model, path_for(pattern, model, true));
    }
    for (std::string_view line : lines) {
        if (line.empty() || (line.front() != '+' && line.front() != '>')) {
            check_path(router, model, line);
        }
    }
    return 0;
}
