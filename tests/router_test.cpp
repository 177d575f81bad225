/*
 * Registers handlers on a Router, matches paths against it and checks which handler is found and
 * what is captured. Handlers from `tagged` write their tag into the body, so `found` can match,
 * run the result and return a plain string to compare, or "none" for a miss. Rules that fit a
 * table row run through the Matching suite, each row on a router of its own. The tests after it
 * look into shared tree nodes, method fallback, refused patterns and replacement.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <hs/routing/router.h>

using namespace hs;

namespace {

// A handler that writes its tag into the body, so that a match shows which one was found.
Handler tagged(std::string tag) {
    // The tag is captured by value because the handler stays in the router after this call has
    // returned.
    return [tag](const HttpRequest&, HttpResponse& response) { response.body = tag; };
}

void add(Router& router, HttpMethod method, std::string_view pattern, std::string tag) {
    router.route(method, pattern, tagged(std::move(tag)));
}

// The tag of the handler found, or "none"; the captured parameters, copied, into `params`.
std::string found(const Router& router, std::string_view path,
                  std::unordered_map<std::string, std::string>* params = nullptr,
                  HttpMethod method = HttpMethod::GET) {
    RouteParams captured;
    const Handler* handler = router.match(path, method, captured);
    // Captures are copied before the null check, so after a miss the map holds whatever match
    // left; it is worth comparing only when a handler was found.
    if (params != nullptr) {
        for (const RouteParams::Entry& entry : captured) {
            params->emplace(entry.name, entry.value);
        }
        // The map must come in empty. emplace leaves an existing key alone, so captures x=1 and
        // x=2 would give one key against two entries and fail here instead of losing the second
        // unseen.
        EXPECT_EQ(params->size(), captured.size()) << "a name captured twice";
    }
    if (handler == nullptr) {
        return "none";
    }
    HttpResponse response;
    (*handler)(HttpRequest{}, response);
    return response.body;
}

struct RouteSpec {
    std::string pattern;
    std::string tag;
    HttpMethod method = HttpMethod::GET;
};

// One row: the routes, registered in this order, then the request and its result. With the tag
// "none" `params` is ignored. `name` becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct MatchCase {
    const char* name;
    std::vector<RouteSpec> routes;
    std::string path;
    std::string tag;
    std::unordered_map<std::string, std::string> params;
    HttpMethod method = HttpMethod::GET;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MatchCase; without it a failing row prints as raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class Matching : public testing::TestWithParam<MatchCase> {};

TEST_P(Matching, FindsHandlerAndCaptures) {
    Router router;
    for (const RouteSpec& route : GetParam().routes) {
        add(router, route.method, route.pattern, route.tag);
    }
    std::unordered_map<std::string, std::string> params;
    EXPECT_EQ(found(router, GetParam().path, &params, GetParam().method), GetParam().tag);
    if (GetParam().tag != "none") {
        EXPECT_EQ(params, GetParam().params);
    }
}

using Routes = std::vector<RouteSpec>;
// The wildcard is registered first, so a literal that still wins shows that the order of
// registration does not decide.
const Routes kStatic = {{"/static/*path", "static"}, {"/static/index", "index"}};
// For /a/lit/b the literal `lit` has no `b` below it, so the search must go back to `:x`; /a/lit/d
// fails under both.
const Routes kBranches = {{"/a/:x/b", "param"}, {"/a/lit/c", "literal"}};
// The literal has a handler for GET alone, so POST /m/lit must pass over it and reach `:id` with
// id=lit.
const Routes kMethods = {{"/m/lit", "get-literal"}, {"/m/:id", "post-param", HttpMethod::POST}};
const Routes kUsers = {{"/users", "list"}, {"/users/:id", "item"}};

// At each level a literal is preferred to a parameter and a parameter to a wildcard, and a choice
// that leads nowhere is undone with its captures. For /f/1/other, `:a` takes 1 but `end` is not
// `other`, so `*rest` takes 1/other and no `a` remains. Repeated slashes are ignored between
// literals, yet kept inside a wildcard's text, as in a//b.
INSTANTIATE_TEST_SUITE_P(
    Router, Matching,
    testing::Values(
        MatchCase{"RootSlash", {{"/", "root"}}, "/", "root", {}},
        MatchCase{"RootDoubleSlash", {{"/", "root"}}, "//", "root", {}},
        MatchCase{"RootEmptyPath", {{"/", "root"}}, "", "root", {}},
        MatchCase{"RootOnlyItself", {{"/", "root"}}, "/x", "none", {}},
        MatchCase{"TrailingSlash", kUsers, "/users/", "list", {}},
        MatchCase{"RepeatedSlashes", kUsers, "//users", "list", {}},
        MatchCase{"Param", kUsers, "/users/42", "item", {{"id", "42"}}},
        MatchCase{"ParamTrailingSlash", kUsers, "/users/42/", "item", {{"id", "42"}}},
        MatchCase{"TooDeep", kUsers, "/users/42/x", "none", {}},
        MatchCase{"CaseMatters", kUsers, "/Users", "none", {}},
        MatchCase{"NoDecoding", kUsers, "/users/a%20b", "item", {{"id", "a%20b"}}},
        MatchCase{"ColonSegmentIsCaptured", kUsers, "/users/:id", "item", {{"id", ":id"}}},
        MatchCase{"LiteralBeforeParam", {{"/users/new", "new"}, {"/users/:id", "item"}},
                  "/users/new", "new", {}},
        MatchCase{"ParamBesideLiteral", {{"/users/new", "new"}, {"/users/:id", "item"}},
                  "/users/7", "item", {{"id", "7"}}},
        MatchCase{"BacktracksToParam", {{"/users/new/edit", "edit"}, {"/users/:id", "item"}},
                  "/users/new", "item", {{"id", "new"}}},
        MatchCase{"LiteralDeeper", {{"/users/new/edit", "edit"}, {"/users/:id", "item"}},
                  "/users/new/edit", "edit", {}},
        MatchCase{"StepNodeHasNoHandler", {{"/api/status", "status"}}, "/api", "none", {}},
        MatchCase{"EmptyParamName", {{"/users/:", "anon"}}, "/users/x", "anon", {{"", "x"}}},
        MatchCase{"EachRouteKeepsItsNames", {{"/users/:id", "item"}, {"/users/:uid/posts", "posts"}},
                  "/users/9/posts", "posts", {{"uid", "9"}}},
        MatchCase{"FirstRouteKeepsItsNames", {{"/users/:id", "item"}, {"/users/:uid/posts", "posts"}},
                  "/users/9", "item", {{"id", "9"}}},
        MatchCase{"FailedBranchCapturesNothing", kBranches, "/a/lit/b", "param", {{"x", "lit"}}},
        MatchCase{"LiteralBranch", kBranches, "/a/lit/c", "literal", {}},
        MatchCase{"NoBranchLeadsAnywhere", kBranches, "/a/lit/d", "none", {}},
        MatchCase{"FailedParamLeavesWildcardAlone", {{"/f/:a/end", "end"}, {"/f/*rest", "rest"}},
                  "/f/1/other", "rest", {{"rest", "1/other"}}},
        MatchCase{"WildcardBare", kStatic, "/static", "static", {{"path", ""}}},
        MatchCase{"WildcardSlash", kStatic, "/static/", "static", {{"path", ""}}},
        MatchCase{"WildcardKeepsSlashes", kStatic, "/static/a//b", "static", {{"path", "a//b"}}},
        MatchCase{"WildcardKeepsTrailingSlash", kStatic, "/static/a/", "static", {{"path", "a/"}}},
        MatchCase{"LiteralBeforeWildcard", kStatic, "/static/index", "index", {}},
        MatchCase{"WildcardBelowLiteral", kStatic, "/static/index/x", "static",
                  {{"path", "index/x"}}},
        MatchCase{"ParamBeforeWildcard", {{"/s/:one", "one"}, {"/s/*rest", "rest"}}, "/s/a", "one",
                  {{"one", "a"}}},
        MatchCase{"WildcardAfterParam", {{"/s/:one", "one"}, {"/s/*rest", "rest"}}, "/s/a/b",
                  "rest", {{"rest", "a/b"}}},
        MatchCase{"LoneStarHasEmptyName", {{"/files/*", "files"}}, "/files/x/y", "files",
                  {{"", "x/y"}}},
        MatchCase{"RootWildcard", {{"/*all", "all"}}, "/", "all", {{"all", ""}}},
        MatchCase{"MethodPassesOverLiteral", kMethods, "/m/lit", "post-param", {{"id", "lit"}},
                  HttpMethod::POST},
        MatchCase{"MethodTakesLiteral", kMethods, "/m/lit", "get-literal", {}},
        MatchCase{"MethodMatchesNothing", kMethods, "/m/lit", "none", {}, HttpMethod::PUT},
        MatchCase{"HeadTakesGet", kMethods, "/m/lit", "get-literal", {}, HttpMethod::HEAD},
        MatchCase{"RepeatedNameKeepsLast", {{"/a/:x/b/:x", "ab"}}, "/a/1/b/2", "ab", {{"x", "2"}}},
        MatchCase{"ColonInsideSegmentIsLiteral", {{"/a:b", "lit"}}, "/a:b", "lit", {}},
        MatchCase{"SameFirstCharacterFirst", {{"/users", "users"}, {"/uploads", "uploads"}},
                  "/users", "users", {}},
        MatchCase{"SameFirstCharacterSecond", {{"/users", "users"}, {"/uploads", "uploads"}},
                  "/uploads", "uploads", {}},
        MatchCase{"SameFirstCharacterNeither", {{"/users", "users"}, {"/uploads", "uploads"}},
                  "/u", "none", {}},
        MatchCase{"PrefixOfLiteral", {{"/users", "users"}}, "/user", "none", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pointers are compared for identity: another spelling must return the existing node instead of
// growing a second branch.
TEST(Router, PatternSpellingsShareOneNode) {
    Router router;
    TrieNode* node = router.insert_path("/users");
    EXPECT_EQ(router.insert_path("/users/"), node);
    EXPECT_EQ(router.insert_path("//users"), node);
    EXPECT_EQ(router.insert_path("users"), node);
    EXPECT_EQ(router.insert_path(""), router.root.get());
    EXPECT_EQ(router.insert_path("/"), router.root.get());
    EXPECT_EQ(node->segment, "users");
    // A node has one parameter child whatever the name, so its segment stays empty and the names
    // have to be kept per route, as the rows with `id` and `uid` require.
    TrieNode* param = router.insert_path("/users/:id");
    EXPECT_EQ(param, node->param.get());
    EXPECT_EQ(router.insert_path("/users/:other"), param);
    EXPECT_TRUE(param->segment.empty());
    TrieNode* wildcard = router.insert_path("/users/*rest");
    EXPECT_EQ(wildcard, node->wildcard.get());
}

// A handler set into a node's slot directly captures under the names of the pattern that led
// there.
TEST(Router, HandlerSetAtANodeCapturesUnderItsPatternsNames) {
    Router router;
    // route is not called here, so insert_path is the one step that sees the pattern, and the
    // names must come from it.
    router.insert_path("/p/:name/*rest")->handlers[HttpMethod::POST].handler = tagged("post");
    std::unordered_map<std::string, std::string> params;
    EXPECT_EQ(found(router, "/p/x/y/z", &params, HttpMethod::POST), "post");
    EXPECT_EQ(params, (std::unordered_map<std::string, std::string>{{"name", "x"},
                                                                    {"rest", "y/z"}}));
}

TEST(Router, MethodsAreSeparate) {
    Router router;
    add(router, HttpMethod::GET, "/users", "list");
    add(router, HttpMethod::POST, "/users", "create");
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::GET), "list");
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::POST), "create");
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::PATCH), "none");
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::HEAD), "list");
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::UNKNOWN), "none");
    // Switched off after registration and honoured by the next match, so the flag is not baked
    // into the routes.
    router.head_from_get = false;
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::HEAD), "none");
    // find takes no method, so it tells a known path from an unknown one, where match gives null
    // for PATCH /users as well as for /other.
    EXPECT_NE(router.find("/users"), nullptr);
    EXPECT_EQ(router.find("/other"), nullptr);
}

TEST(Router, RefusesPatternsItCannotMatch) {
    Router router;
    // A wildcard takes the whole rest of the path, so a segment behind it could never be reached.
    EXPECT_THROW(router.get("/a/*rest/b", tagged("x")), std::invalid_argument);
    EXPECT_THROW(router.get("/*/x", tagged("x")), std::invalid_argument);
    // Builds /:p0/:p1 and so on with exactly kMaxParams parameters. That many are accepted; one
    // capture more is refused, so a wildcard counts towards the limit too.
    std::string many;
    for (std::size_t i = 0; i < RouteParams::kMaxParams; ++i) {
        many += "/:p" + std::to_string(i);
    }
    router.get(many, tagged("most"));
    EXPECT_THROW(router.get(many + "/*rest", tagged("x")), std::invalid_argument);
    EXPECT_EQ(found(router, "/a/*rest/b"), "none");
}

TEST(Router, LaterRegistrationReplaces) {
    Router router;
    router.get("/x", tagged("first"));
    router.get("/x", tagged("second"));
    EXPECT_EQ(found(router, "/x"), "second");
    // Both patterns end at the same node, so the second registration has to replace the names with
    // the handler; otherwise the 1 would come back under `first`.
    router.get("/y/:first", tagged("first"));
    router.get("/y/:second", tagged("second"));
    std::unordered_map<std::string, std::string> params;
    EXPECT_EQ(found(router, "/y/1", &params), "second");
    EXPECT_EQ(params, (std::unordered_map<std::string, std::string>{{"second", "1"}}));
}

}  // namespace
