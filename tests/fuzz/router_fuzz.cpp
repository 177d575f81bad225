// The route trie with arbitrary patterns and paths. The input is lines: "+PATTERN" registers a GET
// handler with Router::get, ">PATTERN" a POST handler through Router::insert_path, and any other
// line is a path to match with both methods. Checked:
// - a path built from a registered pattern (its literal segments, and for each parameter a value
//   that no literal segment equals) reaches the handler last registered for that pattern and
//   method, with each parameter captured under the name of the pattern that created its node;
// - on any path, the handler found and the parameters captured are those of a literal-first walk
//   without backtracking over the registered patterns, and every captured value is a segment of
//   the path;
// - a pattern with more than RouteParams::kMaxParams parameters is refused and changes nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <hs/routing/router.h>
#include "fuzz_check.h"

using namespace hs;

namespace {

using Segments = std::vector<std::string>;
using Params = std::unordered_map<std::string, std::string>;

// Slashes only separate segments: leading, repeated and trailing ones yield nothing.
Segments segments_of(std::string_view text) {
    Segments segments;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find('/', pos), text.size());
        if (end > pos) {
            segments.emplace_back(text.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return segments;
}

bool is_param(const std::string& segment) {
    return !segment.empty() && segment.front() == ':';
}

// What the registrations should have built: the trie's nodes, numbered from the root's 0, each
// child under its literal segment or ":"; the parameter name each parameter node got from the
// pattern that created it; and the last handler registered at each node per method.
struct Model {
    std::map<std::pair<int, std::string>, int> children;
    std::map<int, std::string> param_names;
    std::map<std::pair<int, HttpMethod>, int> handlers;
    std::set<std::string> literals;  // every literal segment of every pattern

    int child(int node, const std::string& key) const {
        auto found = children.find({node, key});
        return found == children.end() ? -1 : found->second;
    }

    // Registers `pattern` and returns the node it leads to.
    int add(const Segments& pattern, HttpMethod method, int id) {
        int node = 0;
        for (const std::string& segment : pattern) {
            const int next = static_cast<int>(children.size()) + 1;
            const std::string key = is_param(segment) ? ":" : segment;
            auto [entry, created] = children.try_emplace({node, key}, next);
            if (created && is_param(segment)) {
                param_names.emplace(next, segment.substr(1));
            }
            if (!is_param(segment)) {
                literals.insert(segment);
            }
            node = entry->second;
        }
        handlers[{node, method}] = id;
        return node;
    }

    int handler_at(int node, HttpMethod method) const {
        auto found = handlers.find({node, method});
        return found == handlers.end() ? -1 : found->second;
    }

    // The walk the router documents: a literal child before the parameter child, no backtracking.
    // Returns the handler's id, or -1, and what the walk captured.
    int expected(const Segments& path, HttpMethod method, Params& captured) const {
        int node = 0;
        for (const std::string& segment : path) {
            const int literal = is_param(segment) ? -1 : child(node, segment);
            if (literal != -1) {
                node = literal;
                continue;
            }
            node = child(node, ":");
            if (node == -1) {
                return -1;
            }
            captured[param_names.at(node)] = segment;
        }
        return handler_at(node, method);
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

Params map_of(const RouteParams& params) {
    Params map;
    for (const RouteParams::Entry& entry : params) {
        map.emplace(entry.name, entry.value);
    }
    return map;
}

struct Registration {
    Segments segments;
    HttpMethod method;
};

void check_path(const Router& router, const Model& model, std::string_view path) {
    const Segments segments = segments_of(path);
    for (HttpMethod method : {HttpMethod::GET, HttpMethod::POST}) {
        RouteParams params;
        const int id = handler_id(router.match(path, method, params));
        Params captured;
        FUZZ_CHECK(id == model.expected(segments, method, captured));
        FUZZ_CHECK(params.size() <= RouteParams::kMaxParams);
        for (const RouteParams::Entry& entry : params) {
            FUZZ_CHECK(std::find(segments.begin(), segments.end(), entry.value) != segments.end());
        }
        if (id != -1) {
            FUZZ_CHECK(map_of(params) == captured);
        }
    }
}

// A path for `pattern` whose parameter values are no literal segment of any pattern, so that the
// walk takes the parameter child at each of them; each value is distinct.
void check_pattern(const Router& router, const Model& model, const Registration& registration,
                   bool doubled_slashes) {
    std::string path;
    std::map<std::string, std::string> last_value_of_name;
    int node = 0;
    for (std::size_t i = 0; i < registration.segments.size(); ++i) {
        const std::string& segment = registration.segments[i];
        path += doubled_slashes ? "//" : "/";
        if (is_param(segment)) {
            node = model.child(node, ":");
            std::string value = "#" + std::to_string(i);
            while (model.literals.count(value) != 0) {
                value += '#';
            }
            path += value;
            last_value_of_name[model.param_names.at(node)] = value;
        } else {
            node = model.child(node, segment);
            path += segment;
        }
    }
    if (doubled_slashes) {
        path += '/';
    }
    RouteParams params;
    const int id = handler_id(router.match(path, registration.method, params));
    FUZZ_CHECK(id == model.handler_at(node, registration.method));
    FUZZ_CHECK(params.size() == last_value_of_name.size());
    for (const auto& [name, value] : last_value_of_name) {
        const std::string_view* found = params.find(name);
        FUZZ_CHECK(found != nullptr);
        FUZZ_CHECK(*found == value);
    }
}

Handler handler_numbered(int id) {
    return [id](const HttpRequest&, HttpResponse& response) { response.status_code = id; };
}

// A pattern with more parameters than a request can capture is refused with
// std::invalid_argument, by either way of registering it.
bool refuses_pattern(Router& router, std::string_view pattern, HttpMethod method, int id) {
    try {
        if (method == HttpMethod::GET) {
            router.get(pattern, handler_numbered(id));
        } else {
            router.insert_path(pattern)->handlers[method] = handler_numbered(id);
        }
    } catch (const std::invalid_argument&) {
        return true;
    }
    return false;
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
    std::vector<Registration> registrations;
    int next_id = 1;
    for (std::string_view line : lines) {
        if (line.empty() || (line.front() != '+' && line.front() != '>')) {
            continue;
        }
        const std::string_view pattern = line.substr(1);
        const HttpMethod method = line.front() == '+' ? HttpMethod::GET : HttpMethod::POST;
        const int id = next_id++;
        Registration registration{segments_of(pattern), method};
        if (std::count_if(registration.segments.begin(), registration.segments.end(), is_param) >
            static_cast<std::ptrdiff_t>(RouteParams::kMaxParams)) {
            // Refused before the trie changes: the checks below find the router as the model,
            // which leaves the pattern out.
            FUZZ_CHECK(refuses_pattern(router, pattern, method, id));
            continue;
        }
        if (method == HttpMethod::GET) {
            router.get(pattern, handler_numbered(id));
        } else {
            router.insert_path(pattern)->handlers[method] = handler_numbered(id);
        }
        model.add(registration.segments, method, id);
        registrations.push_back(std::move(registration));
    }

    for (const Registration& registration : registrations) {
        check_pattern(router, model, registration, false);
        check_pattern(router, model, registration, true);
    }
    for (std::string_view line : lines) {
        if (line.empty() || (line.front() != '+' && line.front() != '>')) {
            check_path(router, model, line);
        }
    }
    return 0;
}
