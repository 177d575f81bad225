#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <hs/routing/router.h>

using namespace hs;

namespace {

// A handler that writes its tag into the body, so that a match shows which one was found.
Handler tagged(std::string tag) {
    return [tag](const HttpRequest&, HttpResponse& response) { response.body = tag; };
}

void add(Router& router, HttpMethod method, std::string_view pattern, std::string tag) {
    router.insert_path(pattern)->handlers[method] = tagged(std::move(tag));
}

// The tag of the handler found, or "none"; the captured parameters, copied, into `params`.
std::string found(const Router& router, std::string_view path,
                  std::unordered_map<std::string, std::string>* params = nullptr,
                  HttpMethod method = HttpMethod::GET) {
    RouteParams captured;
    const Handler* handler = router.match(path, method, captured);
    if (params != nullptr) {
        for (const RouteParams::Entry& entry : captured) {
            params->emplace(entry.name, entry.value);
        }
        EXPECT_EQ(params->size(), captured.size()) << "a name captured twice";
    }
    if (handler == nullptr) {
        return "none";
    }
    HttpResponse response;
    (*handler)(HttpRequest{}, response);
    return response.body;
}

struct MatchCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> routes;  // GET pattern, tag
    std::string path;
    std::string tag;
    std::unordered_map<std::string, std::string> params;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class Matching : public testing::TestWithParam<MatchCase> {};

TEST_P(Matching, FindsHandlerAndCaptures) {
    Router router;
    for (const auto& [pattern, tag] : GetParam().routes) {
        router.get(pattern, tagged(tag));
    }
    std::unordered_map<std::string, std::string> params;
    EXPECT_EQ(found(router, GetParam().path, &params), GetParam().tag);
    if (GetParam().tag != "none") {
        EXPECT_EQ(params, GetParam().params);
    }
}

using Routes = std::vector<std::pair<std::string, std::string>>;
const Routes kUsers = {{"/users", "list"}, {"/users/:id", "item"}};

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
        MatchCase{"NoBacktracking", {{"/users/new/edit", "edit"}, {"/users/:id", "item"}},
                  "/users/new", "none", {}},
        MatchCase{"StepNodeHasNoHandler", {{"/api/status", "status"}}, "/api", "none", {}},
        MatchCase{"EmptyParamName", {{"/users/:", "anon"}}, "/users/x", "anon", {{"", "x"}}},
        MatchCase{"ParamNodeKeepsFirstName", {{"/users/:id", "item"}, {"/users/:uid/posts", "posts"}},
                  "/users/9/posts", "posts", {{"id", "9"}}},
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

TEST(Router, PatternSpellingsShareOneNode) {
    Router router;
    TrieNode* node = router.insert_path("/users");
    EXPECT_EQ(router.insert_path("/users/"), node);
    EXPECT_EQ(router.insert_path("//users"), node);
    EXPECT_EQ(router.insert_path("users"), node);
    EXPECT_EQ(router.insert_path(""), router.root.get());
    EXPECT_EQ(router.insert_path("/"), router.root.get());
    EXPECT_EQ(node->segment, "users");
    TrieNode* param = router.insert_path("/users/:id");
    EXPECT_TRUE(param->is_param);
    EXPECT_EQ(param->param_name, "id");
    EXPECT_TRUE(param->segment.empty());
}

TEST(Router, MethodsAreSeparate) {
    Router router;
    add(router, HttpMethod::GET, "/users", "list");
    add(router, HttpMethod::POST, "/users", "create");
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::GET), "list");
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::POST), "create");
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::PATCH), "none");
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::HEAD), "none");
    EXPECT_EQ(found(router, "/users", nullptr, HttpMethod::UNKNOWN), "none");
}

TEST(Router, LaterRegistrationReplaces) {
    Router router;
    router.get("/x", tagged("first"));
    router.get("/x", tagged("second"));
    EXPECT_EQ(found(router, "/x"), "second");
}

}  // namespace
