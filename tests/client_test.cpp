// Real clients against the server binary, each in a private network namespace: curl, ab, h2load,
// wrk, nginx as a reverse proxy, Node.js's http module and headless Chromium; and two copies of
// the server sharing port 8080.

#include "e2e_harness.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr auto kClientTimeout = 30s;
constexpr auto kLoadTimeout = 60s;
const std::string kBase = "http://127.0.0.1:8080";

const std::string kHello = "Hello, World! HTTP Server with Router\n";
const std::string kStatus = R"({"status":"running","version":"1.0"})";
const std::string kUsers = R"({"users":[{"id":1,"name":"Alice"},{"id":2,"name":"Bob"}]})";
const std::string kUser123 = R"({"id":123,"name":"User123"})";

std::string created(const std::string& received) {
    return R"({"message":"User created","received":")" + received + "\"}";
}

ProgramResult curl(std::vector<std::string> arguments, const std::string& input = "") {
    std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--max-time", "20"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, input, kClientTimeout);
}

void expect_success(const ProgramResult& result) {
    ASSERT_TRUE(result.status.has_value()) << "did not end in time; stdout:\n"
                                           << result.out << "\nstderr:\n" << result.err;
    ASSERT_FALSE(WIFEXITED(*result.status) && WEXITSTATUS(*result.status) == 127)
        << "could not run the program (is it installed? scripts/test installs it)";
    EXPECT_TRUE(WIFEXITED(*result.status) && WEXITSTATUS(*result.status) == 0)
        << describe_status(*result.status) << "\nstdout:\n" << result.out << "\nstderr:\n"
        << result.err;
}

size_t count_of(std::string_view text, std::string_view needle) {
    size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// A file of `size` bytes that are not all alike, so that a truncated or shifted echo shows.
std::string patterned(size_t size) {
    std::string body(size, 'x');
    for (size_t i = 0; i < size; i += 7) body[i] = static_cast<char>('a' + (i / 7) % 26);
    return body;
}

// A temporary directory, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir() {
        char path[] = "/tmp/client-test-XXXXXX";
        if (mkdtemp(path) != nullptr) path_ = path;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string path_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------------------------
// curl

using CurlTest = RunningServerTest;

TEST_F(CurlTest, SeveralUrlsShareOneConnection) {
    const ProgramResult result = curl({"--verbose", kBase + "/", kBase + "/api/status",
                                       kBase + "/users", kBase + "/users/123"});
    ASSERT_NO_FATAL_FAILURE(expect_success(result));
    EXPECT_EQ(result.out, kHello + kStatus + kUsers + kUser123);
    EXPECT_EQ(count_of(result.err, "* Connected to"), 1u) << result.err;
    EXPECT_EQ(count_of(result.err, "* Re-using existing connection"), 3u) << result.err;
    EXPECT_EQ(count_of(result.err, "< Connection: keep-alive"), 4u) << result.err;
}

TEST_F(CurlTest, SendsBodiesWithEveryMethod) {
    const std::string long_body = patterned(5000);
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"--data", "name=Alice", kBase + "/users"}, created("name=Alice")},
        {{"--data-binary", long_body, kBase + "/users"}, created(long_body.substr(0, 100))},
        {{"--json", R"({"name":"Bob"})", kBase + "/users"}, created(R"({\"name\":\"Bob\"})")},
        {{"-X", "PUT", "--data", "name=Carol", kBase + "/users/7"},
         R"({"message":"User 7 updated"})"},
        {{"-X", "DELETE", kBase + "/users/7"}, R"({"message":"User 7 deleted"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back() + " " + c.arguments.front());
        std::vector<std::string> arguments = {"--write-out", "\n%{http_code}"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProgramResult result = curl(arguments);
        ASSERT_NO_FATAL_FAILURE(expect_success(result));
        const bool post = c.arguments.back() == kBase + "/users";
        EXPECT_EQ(result.out, c.expected + (post ? "\n201" : "\n200"));
    }
}

// curl announces an upload of a file with "Expect: 100-continue" and, unanswered, would wait a
// second before sending the body anyway ("Done waiting for 100-continue"); the server answers at
// once: 100 Continue for a body it will take, the refusal for one over the limit.
TEST_F(CurlTest, ExpectContinueIsAnsweredAtOnce) {
    TempDir dir;
    const std::string body = patterned(200000);
    const std::string file = dir.write("upload", body);
    const ProgramResult taken = curl({"--verbose", "-X", "POST", "--upload-file", file,
                                      kBase + "/users"});
    ASSERT_NO_FATAL_FAILURE(expect_success(taken));
    EXPECT_TRUE(contains(taken.err, "> Expect: 100-continue")) << taken.err;
    EXPECT_TRUE(contains(taken.err, "< HTTP/1.1 100 Continue\r\n")) << taken.err;
    EXPECT_TRUE(contains(taken.err, "< HTTP/1.1 201 Created\r\n")) << taken.err;
    EXPECT_FALSE(contains(taken.err, "Done waiting for 100-continue")) << taken.err;
    EXPECT_EQ(taken.out, created(body.substr(0, 100)));

    // Past 1 MiB curl sends the header for a POST too; the body exceeds the 1048576-byte limit.
    const std::string too_big = dir.write("too-big", patterned(1048577));
    const ProgramResult refused = curl({"--verbose", "--data-binary", "@" + too_big,
                                        kBase + "/users"});
    ASSERT_NO_FATAL_FAILURE(expect_success(refused));
    EXPECT_TRUE(contains(refused.err, "> Expect: 100-continue")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "< HTTP/1.1 413 Content Too Large\r\n")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "< Connection: close\r\n")) << refused.err;
    EXPECT_FALSE(contains(refused.err, "100 Continue")) << refused.err;
    EXPECT_FALSE(contains(refused.err, "Done waiting for 100-continue")) << refused.err;
    EXPECT_EQ(refused.out, "Content Too Large");
}

// curl streams standard input as a chunked body, announced with "Expect: 100-continue"; the
// server asks for the body at once, and the handler sees the decoded bytes.
TEST_F(CurlTest, ChunkedUploadIsDecoded) {
    std::string body(300000, 'x');
    for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = 'y';
    ProgramResult info = curl({"--verbose", "-X", "GET", "-H", "Transfer-Encoding: chunked",
                               "-H", "Expect: 100-continue", "--data-binary", "@-",
                               "http://127.0.0.1:8080/request-info?up"},
                              body);
    ASSERT_NO_FATAL_FAILURE(expect_success(info));
    EXPECT_TRUE(info.out.starts_with("Method: 0\nPath: /request-info\nQuery: up\nHeaders: "))
        << info.out;
    EXPECT_TRUE(info.out.ends_with("\nBody length: 300000\n")) << info.out;
    EXPECT_NE(info.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << info.err;

    ProgramResult created = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@-",
                                  "http://127.0.0.1:8080/users"},
                                 body);
    ASSERT_NO_FATAL_FAILURE(expect_success(created));
    EXPECT_EQ(created.out, R"({"message":"User created","received":")" + body.substr(0, 100) + R"("})");
}

// With "Connection: close" the answer says so and the server closes, so curl needs a new
// connection for the second URL.
TEST_F(CurlTest, ConnectionCloseIsHonoured) {
    const ProgramResult result = curl({"--verbose", "-H", "Connection: close", kBase + "/",
                                       kBase + "/api/status"});
    ASSERT_NO_FATAL_FAILURE(expect_success(result));
    EXPECT_EQ(result.out, kHello + kStatus);
    EXPECT_EQ(count_of(result.err, "< Connection: close\r\n"), 2u) << result.err;
    EXPECT_TRUE(contains(result.err, "* Closing connection 0")) << result.err;
    EXPECT_EQ(count_of(result.err, "* Connected to"), 2u) << result.err;
    EXPECT_FALSE(contains(result.err, "Re-using existing connection")) << result.err;
}

// ---------------------------------------------------------------------------------------------
// ab: HTTP/1.0, with (-k) and without keep-alive

struct AbCase {
    std::string name;
    bool keep_alive;
    std::string path;
    std::string post_body;  // sent with -p when not empty
    size_t document_length;

    friend void PrintTo(const AbCase& c, std::ostream* os) { *os << c.name; }
};

class AbTest : public RunningServerTest, public testing::WithParamInterface<AbCase> {};

TEST_P(AbTest, AnswersEveryRequest) {
    const AbCase& c = GetParam();
    constexpr int kRequests = 1000;
    TempDir dir;
    std::vector<std::string> argv = {"ab", "-n", std::to_string(kRequests), "-c", "8", "-s", "10"};
    if (c.keep_alive) argv.push_back("-k");
    if (!c.post_body.empty()) {
        argv.insert(argv.end(), {"-p", dir.write("body", c.post_body), "-T", "text/plain"});
    }
    argv.push_back(kBase + c.path);
    const ProgramResult result = run_program(argv, "", kLoadTimeout);
    ASSERT_NO_FATAL_FAILURE(expect_success(result));
    const std::string& out = result.out;
    EXPECT_TRUE(contains(out, "Complete requests:      " + std::to_string(kRequests) + "\n"))
        << out;
    EXPECT_TRUE(contains(out, "Failed requests:        0\n")) << out;
    EXPECT_FALSE(contains(out, "Non-2xx responses")) << out;
    EXPECT_TRUE(contains(out, "Document Length:        " + std::to_string(c.document_length) +
                                  " bytes\n"))
        << out;
    if (c.keep_alive) {
        EXPECT_TRUE(contains(out, "Keep-Alive requests:    " + std::to_string(kRequests) + "\n"))
            << out;
    } else {
        EXPECT_FALSE(contains(out, "Keep-Alive requests")) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Http10, AbTest,
    testing::Values(AbCase{"Root", false, "/", "", kHello.size()},
                    AbCase{"RootKeepAlive", true, "/", "", kHello.size()},
                    AbCase{"Status", false, "/api/status", "", kStatus.size()},
                    AbCase{"StatusKeepAlive", true, "/api/status", "", kStatus.size()},
                    AbCase{"UserKeepAlive", true, "/users/123", "", kUser123.size()},
                    AbCase{"Post", false, "/users", "name=Alice", created("name=Alice").size()},
                    AbCase{"PostKeepAlive", true, "/users", "name=Alice",
                           created("name=Alice").size()}),
    row_name<AbCase>);

// ---------------------------------------------------------------------------------------------
// h2load (HTTP/1.1 mode) and wrk, spread over the 2xx routes

const std::vector<std::string> kOkPaths = {"/", "/api/status", "/users", "/users/123"};

class H2loadTest : public RunningServerTest, public testing::WithParamInterface<int> {};

// With -m above 1, h2load pipelines that many requests on each HTTP/1.1 connection.
TEST_P(H2loadTest, HasNoErrorsAndOnly2xx) {
    const int pipelined = GetParam();
    std::vector<std::string> argv = {"h2load", "--h1", "-n", "4000", "-c", "8",
                                     "-m", std::to_string(pipelined)};
    for (const std::string& path : kOkPaths) argv.push_back(kBase + path);
    const ProgramResult result = run_program(argv, "", kLoadTimeout);
    ASSERT_NO_FATAL_FAILURE(expect_success(result));
    EXPECT_TRUE(contains(result.out, "requests: 4000 total, 4000 started, 4000 done, 4000 "
                                     "succeeded, 0 failed, 0 errored, 0 timeout\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "status codes: 4000 2xx, 0 3xx, 0 4xx, 0 5xx\n"))
        << result.out;
    // 1000 answers of each route: the bodies add up to exactly this many bytes.
    const size_t data = 1000 * (kHello.size() + kStatus.size() + kUsers.size() + kUser123.size());
    EXPECT_TRUE(contains(result.out, "(" + std::to_string(data) + ") data")) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Pipelining, H2loadTest, testing::Values(1, 8),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Depth" + std::to_string(info.param);
                         });

using WrkTest = RunningServerTest;

// wrk prints "Non-2xx or 3xx responses" and "Socket errors" lines only when there were any.
TEST_F(WrkTest, HasNoErrorsAndOnly2xx) {
    const ProgramResult result =
        run_program({"wrk", "-t", "2", "-c", "16", "-d", "2s", "--timeout", "5s", "-s",
                     std::string(CLIENTS_DIR) + "/wrk_routes.lua", kBase + "/"},
                    "", kLoadTimeout);
    ASSERT_NO_FATAL_FAILURE(expect_success(result));
    EXPECT_FALSE(contains(result.out, "Non-2xx")) << result.out;
    EXPECT_FALSE(contains(result.out, "Socket errors")) << result.out;
    const auto at = result.out.find(" requests in ");
    ASSERT_NE(at, std::string::npos) << result.out;
    const auto line = result.out.rfind('\n', at) + 1;
    EXPECT_GT(std::stoul(result.out.substr(line, at - line)), 100u) << result.out;
}

// ---------------------------------------------------------------------------------------------
// nginx as a reverse proxy, keeping its upstream connections open

using NginxTest = RunningServerTest;

// Every TCP connection to port 8080 this namespace has seen lately: established, closing or in
// time-wait, from either end, counted once per client port.
size_t connections_to_server() {
    std::set<unsigned short> client_ports;
    for (const TcpSocket& s : tcp_sockets()) {
        if (s.state == kTcpListen) continue;
        if (s.remote_port == kPort) client_ports.insert(s.local_port);
        if (s.local_port == kPort) client_ports.insert(s.remote_port);
    }
    return client_ports.size();
}

TEST_F(NginxTest, ProxiesEveryRouteByteForByteOverKeptConnections) {
    TempDir prefix;
    std::string config = read_file(std::string(CLIENTS_DIR) + "/nginx.conf.in");
    ASSERT_FALSE(config.empty());
    for (auto at = config.find("@PREFIX@"); at != std::string::npos;
         at = config.find("@PREFIX@", at)) {
        config.replace(at, 8, prefix.path());
    }
    const std::string config_path = prefix.write("nginx.conf", config);
    BackgroundProgram nginx;
    ASSERT_EQ(nginx.start({"nginx", "-p", prefix.path(), "-c", config_path, "-e",
                           prefix.path() + "/error.log"}),
              "");
    ASSERT_TRUE(wait_for_port(8081, kProcessTimeout))
        << "nginx did not listen on 8081; stderr:\n"
        << nginx.err() << "\nerror.log:\n" << read_file(prefix.path() + "/error.log");

    struct Route {
        std::vector<std::string> arguments;  // before the path
        std::string path;
    };
    const std::vector<Route> routes = {
        {{}, "/"},
        {{}, "/api/status"},
        {{}, "/users"},
        {{}, "/users/123"},
        {{"--data", "name=Alice"}, "/users"},
        {{"-X", "PUT"}, "/users/42"},
        {{"-X", "DELETE"}, "/users/42"},
        {{}, "/request-info?x=1"},
        {{}, "/missing"},
    };
    const auto fetch = [](const Route& route, const std::string& base) {
        std::vector<std::string> arguments = {"--write-out", "\n%{http_code}"};
        arguments.insert(arguments.end(), route.arguments.begin(), route.arguments.end());
        arguments.push_back(base + route.path);
        return curl(arguments);
    };

    // Through nginx first, so that every connection to 8080 until the count is nginx's.
    constexpr int kRepeats = 10;
    std::vector<std::string> proxied;
    for (int i = 0; i < kRepeats; ++i) {
        for (const Route& route : routes) {
            const ProgramResult result = fetch(route, "http://127.0.0.1:8081");
            ASSERT_NO_FATAL_FAILURE(expect_success(result));
            proxied.push_back(result.out);
        }
    }
    const size_t upstream_connections = connections_to_server();
    EXPECT_GE(upstream_connections, 1u);
    EXPECT_LE(upstream_connections, 2u)
        << routes.size() * kRepeats << " requests through nginx took " << upstream_connections
        << " connections to the server";

    for (size_t i = 0; i < routes.size(); ++i) {
        SCOPED_TRACE(routes[i].path);
        const ProgramResult direct = fetch(routes[i], kBase);
        ASSERT_NO_FATAL_FAILURE(expect_success(direct));
        EXPECT_EQ(proxied[i], direct.out);
        EXPECT_EQ(proxied[i + routes.size() * (kRepeats - 1)], direct.out);
    }
    EXPECT_EQ(proxied[0], kHello + "\n200");
    EXPECT_EQ(proxied[routes.size() - 1], "Not Found\n404");

    const auto status = nginx.stop(kProcessTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    const std::string log = read_file(prefix.path() + "/error.log");
    EXPECT_FALSE(contains(log, "[error]")) << log;
    EXPECT_FALSE(contains(log, "upstream prematurely closed")) << log;
}

// ---------------------------------------------------------------------------------------------
// Node.js's http client, whose parser is strict

using NodeTest = RunningServerTest;

struct NodeAnswer {
    int status = 0;
    bool reused = false;
    std::string type;
    std::string connection;
    std::string body;
};

// Every route through one keep-alive agent; `https` adds the CA file and the server name.
void node_parses_every_route(unsigned short port, const std::vector<std::string>& https = {}) {
    const std::string chunked_body = patterned(3000);
    struct Case {
        std::string request;  // "METHOD PATH MODE [BODY]", see node_client.js
        int status;
        std::string type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET / -", 200, "text/plain", kHello},
        {"GET /api/status -", 200, "application/json", kStatus},
        {"GET /users -", 200, "application/json", kUsers},
        {"GET /users/123 -", 200, "application/json", kUser123},
        {"POST /users length name=Alice", 201, "application/json", created("name=Alice")},
        {"POST /users chunked " + chunked_body, 201, "application/json",
         created(chunked_body.substr(0, 100))},
        {"PUT /users/7 length name=Carol", 200, "application/json",
         R"({"message":"User 7 updated"})"},
        {"DELETE /users/7 -", 200, "application/json", R"({"message":"User 7 deleted"})"},
        {"GET /request-info?a=1 -", 200, "text/plain",
         "Method: 0\nPath: /request-info\nQuery: a=1\nHeaders: 2\nBody length: 0\n"},
        {"GET /missing -", 404, "text/plain", "Not Found"},
        {"HEAD /users -", 404, "text/plain", ""},
        {"GET / -", 200, "text/plain", kHello},
    };
    std::string input;
    for (const Case& c : cases) input += c.request + "\n";
    std::vector<std::string> argv = {"node", std::string(CLIENTS_DIR) + "/node_client.js",
                                     std::to_string(port)};
    argv.insert(argv.end(), https.begin(), https.end());
    const ProgramResult result = run_program(argv, input, kClientTimeout);
    ASSERT_NO_FATAL_FAILURE(expect_success(result));

    std::istringstream out(result.out);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.request.substr(0, 40));
        NodeAnswer answer;
        size_t length = 0;
        int reused = 0;
        ASSERT_TRUE(out >> answer.status >> reused >> answer.type >> answer.connection >> length)
            << result.out;
        out.ignore(1);
        answer.body.resize(length);
        out.read(answer.body.data(), static_cast<std::streamsize>(length));
        out.ignore(1);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.type, c.type);
        EXPECT_EQ(answer.connection, "keep-alive");
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(reused == 1, i > 0) << "request " << i << " went out on a new socket";
    }
    std::string word;
    size_t sockets = 0;
    ASSERT_TRUE(out >> word >> sockets) << result.out;
    EXPECT_EQ(word, "sockets");
    EXPECT_EQ(sockets, 1u);
}

TEST_F(NodeTest, KeepAliveAgentParsesEveryRoute) {
    node_parses_every_route(kPort);
}

// ---------------------------------------------------------------------------------------------
// Headless Chromium

// The DOM headless Chromium makes of `url`, with `flags` beside those this machine needs (a fresh
// profile; no sandbox as root, where Chromium will not start with one); "" with a test failure
// when Chromium does not end well in time.
std::string dumped_dom(const std::string& url, const std::vector<std::string>& flags = {}) {
    TempDir profile;
    std::vector<std::string> argv = {"chromium", "--headless", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile.path()};
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--dump-dom", url});
    BackgroundProgram chromium;
    if (const std::string error = chromium.start(argv); !error.empty()) {
        ADD_FAILURE() << "chromium: " << error;
        return "";
    }
    const auto status = chromium.wait_exit(kLoadTimeout);
    std::string dom;
    if (!status.has_value()) {
        ADD_FAILURE() << "chromium did not end in time; stderr:\n" << chromium.err();
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        ADD_FAILURE() << describe_status(*status) << "\nstderr:\n" << chromium.err();
    } else {
        dom = chromium.out();
    }
    chromium.stop(kProcessTimeout);
    return dom;
}

using ChromiumTest = RunningServerTest;

TEST_F(ChromiumTest, ShowsTheGreetingAndTheStatus) {
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"/", kHello},
        {"/api/status", kStatus},
    };
    for (const auto& [path, text] : pages) {
        SCOPED_TRACE(path);
        // A text or JSON answer is shown as one <pre> element holding the body.
        const std::string dom = dumped_dom(kBase + path);
        const auto pre = dom.find("<pre");
        ASSERT_NE(pre, std::string::npos) << dom;
        const auto from = dom.find('>', pre) + 1;
        EXPECT_EQ(dom.substr(from, dom.find("</pre>", from) - from), text) << dom;
    }
}

// The notes service with --static: Chromium loads a page from the directory, whose script
// fetches a second file under /static and writes it into the page.
using ChromiumStaticTest = ServerTest;

// The page Chromium loads; each element with an id is filled by the script as its answer comes.
const std::string kStaticPage = R"(<!doctype html>
<html>
<head><meta charset="utf-8"><title>static</title></head>
<body>
<p id="fetched">waiting</p>
<script>
fetch("/static/texts/greeting.txt")
  .then((answer) => answer.text().then((text) => answer.status + " " + text))
  .catch((error) => "failed: " + error)
  .then((shown) => { document.getElementById("fetched").textContent = shown; });
</script>
</body>
</html>
)";

// The text of the element with id `id` in the dumped DOM `dom`.
std::string element_text(const std::string& dom, const std::string& id) {
    const auto start = dom.find("id=\"" + id + "\"");
    if (start == std::string::npos) return "";
    const auto from = dom.find('>', start) + 1;
    return dom.substr(from, dom.find('<', from) - from);
}

TEST_F(ChromiumStaticTest, PageFromTheStaticDirectoryFetchesAnotherFile) {
    TempDir site;
    site.write("index.html", kStaticPage);
    ASSERT_TRUE(std::filesystem::create_directory(site.path() + "/texts"));
    site.write("texts/greeting.txt", "a file beside the page");
    ServerProcess& notes = spawn_server({"--static", site.path(), "8080"}, NOTES_BINARY);
    ASSERT_TRUE(notes.wait_for_output("notes listening on port 8080", kProcessTimeout))
        << "stdout:\n" << notes.out() << "\nstderr:\n" << notes.err();

    // Virtual time runs until the page's fetches are done, then the DOM is dumped.
    const std::string dom =
        dumped_dom(kBase + "/static/", {"--virtual-time-budget=10000"});
    EXPECT_TRUE(contains(dom, "<title>static</title>")) << dom;
    EXPECT_EQ(element_text(dom, "fetched"), "200 a file beside the page") << dom;
}

// A page from the static directory subscribes to the notes service's event stream with
// EventSource; the test reads the events it received from the DOM.
const std::string kEventsPage = R"(<!doctype html>
<html>
<head><meta charset="utf-8"><title>events</title></head>
<body>
<p id="events">waiting</p>
<script>
const received = [];
const source = new EventSource("/events?every=50");
source.onmessage = (event) => {
  received.push(event.data);
  if (received.length === 3) {
    source.close();
    document.getElementById("events").textContent = received.join(",");
  }
};
source.onerror = () => { document.getElementById("events").textContent = "error"; };
</script>
</body>
</html>
)";

TEST_F(ChromiumStaticTest, PageSubscribesToTheEventStream) {
    TempDir site;
    site.write("index.html", kEventsPage);
    ServerProcess& notes = spawn_server({"--static", site.path(), "8080"}, NOTES_BINARY);
    ASSERT_TRUE(notes.wait_for_output("notes listening on port 8080", kProcessTimeout))
        << "stdout:\n" << notes.out() << "\nstderr:\n" << notes.err();

    const std::string dom =
        dumped_dom(kBase + "/static/", {"--virtual-time-budget=10000"});
    EXPECT_EQ(element_text(dom, "events"), "1,2,3") << dom;
}

// ---------------------------------------------------------------------------------------------
// The notes example: its headers and JSON errors on every answer, as a client outside sees them

const std::string kNotesToken = "t0ken-for.tests";

// The notes example on port 8080, its writes guarded by kNotesToken.
class NotesTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure()) return;
        ServerProcess& notes = spawn_server({"--token", kNotesToken, "8080"}, NOTES_BINARY);
        ASSERT_TRUE(notes.wait_for_output("notes listening on port 8080\n", kProcessTimeout))
            << "stdout:\n" << notes.out() << "\nstderr:\n" << notes.err();
    }
};

// One answer as curl saw it: the status, the head's lines (CR LF dropped) and the body.
struct CurlAnswer {
    int status = 0;
    std::vector<std::string> lines;
    std::string body;

    std::string header(std::string_view name) const {
        for (const std::string& line : lines) {
            if (line.size() > name.size() + 1 && line.compare(0, name.size(), name) == 0 &&
                line[name.size()] == ':') {
                return line.substr(name.size() + 2);
            }
        }
        return "";
    }
};

// Runs curl with `arguments` for one answer, its head written before its body.
CurlAnswer curl_answer(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--include", "-H", "Expect:"});
    const ProgramResult result = curl(arguments);
    CurlAnswer answer;
    EXPECT_NO_FATAL_FAILURE(expect_success(result));
    const std::size_t end = result.out.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no head in: " << result.out;
        return answer;
    }
    std::istringstream head(result.out.substr(0, end));
    for (std::string line; std::getline(head, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        answer.lines.push_back(line);
    }
    answer.status = std::stoi(answer.lines.front().substr(9, 3));
    answer.body = result.out.substr(end + 4);
    return answer;
}

bool is_request_id(const std::string& id) {
    return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every answer, the errors of the server and of the service alike, carries the CORS header and a
// request id of its own, and every error body is JSON; a preflight is answered for any path, and
// a write needs the token.
TEST_F(NotesTest, EveryAnswerCarriesTheServiceHeaders) {
    TempDir dir;
    const std::string long_note = dir.write("long", std::string(5000, 'n'));
    const std::string plain = "Content-Type: text/plain";
    const std::string bearer = "Authorization: Bearer " + kNotesToken;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string body;  // exactly, its final line feed dropped
    };
    const std::vector<Case> cases = {
        {{kBase + "/health"}, 200, "ok"},
        {{"-H", plain, "-H", bearer, "--data-binary", "milk", kBase + "/notes"}, 201,
         R"({"id":1,"text":"milk"})"},
        {{"-H", plain, "--data-binary", "milk", kBase + "/notes"}, 401,
         R"({"error":"a token is needed"})"},
        {{"-H", plain, "-H", "Authorization: Bearer wrong", "-X", "DELETE", kBase + "/notes/1"},
         401, R"({"error":"the token is wrong"})"},
        {{"-H", plain, "-H", bearer, "--data-binary", "@" + long_note, kBase + "/notes"}, 413,
         R"({"error":"a note is at most 4096 bytes"})"},
        {{kBase + "/notes/99"}, 404, R"({"error":"no note 99"})"},
        {{kBase + "/nowhere"}, 404, R"({"error":"no route for GET /nowhere"})"},
        {{"-H", bearer, "-X", "PUT", kBase + "/notes/1"}, 405,
         R"({"error":"PUT is not allowed on /notes/1"})"},
        {{kBase + "/fail"}, 500, R"({"error":"internal error"})"},
        {{"-X", "OPTIONS", kBase + "/anything/at/all"}, 204, ""},
    };
    std::set<std::string> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back() + " " + std::to_string(c.status));
        const CurlAnswer answer = curl_answer(c.arguments);
        EXPECT_EQ(answer.status, c.status);
        std::string body = answer.body;
        if (!body.empty() && body.back() == '\n') body.pop_back();
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
        const std::string id = answer.header("X-Request-Id");
        EXPECT_TRUE(is_request_id(id)) << id;
        ids.insert(id);
        if (c.status >= 400) {
            EXPECT_EQ(answer.header("Content-Type"), "application/json");
        }
        if (c.status == 401) {
            EXPECT_TRUE(answer.header("WWW-Authenticate").starts_with("Bearer realm=\"notes\""));
        }
        if (c.status == 405) {
            EXPECT_EQ(answer.header("Allow"), "GET, HEAD, DELETE");
        }
        if (c.status == 204) {
            EXPECT_NE(answer.header("Access-Control-Allow-Methods"), "");
            EXPECT_NE(answer.header("Access-Control-Allow-Headers"), "");
        }
    }
    EXPECT_EQ(ids.size(), cases.size());
}

// ---------------------------------------------------------------------------------------------
// Headless Chromium reading the notes example from a page of another origin

// A page served from port 8081 fetches the example on port 8080: a 200, and a 413 the server
// refuses before reading the body, each with its request id, whose status and JSON body the page
// writes into its DOM. The write carries the token, so the browser asks a preflight first.
TEST_F(NotesTest, ChromiumReadsAnswersAndRefusalsCrossOrigin) {
    TempDir site;
    site.write("index.html", R"(<!doctype html>
<html><body><pre id="out">waiting</pre><script>
async function read(path, init) {
  try {
    const answer = await fetch("http://127.0.0.1:8080" + path, init);
    const id = answer.headers.get("X-Request-Id") || "none";
    return answer.status + " " + id + " " + (await answer.text()).trim();
  } catch (error) {
    return "failed " + path + ": " + error;
  }
}
(async () => {
  const lines = [await read("/health"), await read("/notes", {
    method: "POST",
    headers: {"Content-Type": "text/plain", "Authorization": "Bearer )" + kNotesToken + R"("},
    body: "n".repeat(5000),
  })];
  document.getElementById("out").textContent = lines.join("\n");
})();
</script></body></html>
)");
    BackgroundProgram pages;
    ASSERT_EQ(pages.start({"python3", "-m", "http.server", "--bind", "127.0.0.1",
                           "--directory", site.path(), "8081"}),
              "");
    ASSERT_TRUE(wait_for_port(8081, kClientTimeout)) << pages.err();

    // Virtual time waits for the page's fetches before the DOM is dumped.
    const std::string dom =
        dumped_dom("http://127.0.0.1:8081/index.html", {"--virtual-time-budget=20000"});
    const auto pre = dom.find("<pre id=\"out\">");
    ASSERT_NE(pre, std::string::npos) << dom;
    const auto from = dom.find('>', pre) + 1;
    std::istringstream text(dom.substr(from, dom.find("</pre>", from) - from));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << dom;
    // "STATUS ID BODY", the JSON's quotes escaped by the DOM's serialisation.
    const auto expect_line = [](const std::string& line, const std::string& status,
                                const std::string& body) {
        ASSERT_GT(line.size(), status.size() + 18) << line;
        EXPECT_EQ(line.substr(0, status.size() + 1), status + " ") << line;
        EXPECT_TRUE(is_request_id(line.substr(status.size() + 1, 16))) << line;
        EXPECT_EQ(line.substr(status.size() + 18), body) << line;
    };
    expect_line(lines[0], "200", "ok");
    expect_line(lines[1], "413", R"({"error":"a note is at most 4096 bytes"})");
    pages.stop(kProcessTimeout);
}

// ---------------------------------------------------------------------------------------------
// HTTPS: a TLS listener on port 8443 with two certificate pairs (a.test first, with the chain up
// to the test CA, then b.test and *.wild.test, from tls/make_certificates), plain HTTP on 8080.

constexpr unsigned short kTlsPort = 8443;

class TlsClientTest : public ServerTest {
protected:
    void SetUp() override {
        if (!SERVER_HAS_TLS) GTEST_SKIP() << "a build without TLS";
        ServerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(expect_success(run_program(
            {std::string(TLS_DIR) + "/make_certificates", files.path()}, "", kClientTimeout)));
        ServerProcess& server = spawn_server(
            {"--listen", "127.0.0.1:8443", "--tls-cert", file("a-chain.pem"), "--tls-key",
             file("a.key"), "--tls-cert", file("b.pem"), "--tls-key", file("b.key"), "--listen",
             "127.0.0.1:8080"});
        ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop\n", kProcessTimeout))
            << server.err();
        // The kernel's TLS is there once the server has tried it (which loads the module where
        // it can): the banner says which path runs.
        const bool kernel_tls = contains(read_file("/proc/sys/net/ipv4/tcp_available_ulp"), "tls");
        EXPECT_TRUE(server.out().starts_with(
            std::string("Server running on https://127.0.0.1:8443\n"
                        "Server running on http://127.0.0.1:8080\n") +
            (kernel_tls ? "TLS records encrypted in user space (the kernel's TLS is available, "
                          "unused)\n"
                        : "TLS records encrypted in user space (the kernel's TLS is not "
                          "available)\n")))
            << server.out();
    }

    std::string file(const std::string& name) const { return files.path() + "/" + name; }

    // curl to https://NAME:8443PATH, with NAME at 127.0.0.1 and the test CA trusted.
    ProgramResult curl_tls(const std::string& name, const std::string& path,
                           std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"--cacert", file("ca.pem"), "--resolve",
                                              name + ":8443:127.0.0.1"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.push_back("https://" + name + ":8443" + path);
        return curl(arguments);
    }

    TempDir files;
};

TEST_F(TlsClientTest, CurlOverTls13And12GetsThePairOfTheNameItAsks) {
    for (const std::string version : {"1.3", "1.2"}) {
        for (const auto& [name, subject] :
             {std::pair{"a.test", "CN=a"}, std::pair{"b.test", "CN=b"},
              std::pair{"x.wild.test", "CN=b"}}) {
            SCOPED_TRACE(version + " " + name);
            const ProgramResult result =
                curl_tls(name, "/", {"--verbose", "--tlsv" + version, "--tls-max", version});
            ASSERT_NO_FATAL_FAILURE(expect_success(result));
            EXPECT_EQ(result.out, kHello);
            EXPECT_TRUE(contains(result.err, "SSL connection using TLSv" + version)) << result.err;
            EXPECT_TRUE(contains(result.err, std::string("subject: ") + subject)) << result.err;
            EXPECT_TRUE(contains(result.err, "ALPN: server accepted http/1.1")) << result.err;
        }
    }
    // A name no pair has gets the first pair, which curl then refuses for that name.
    const ProgramResult unknown = curl_tls("c.test", "/");
    ASSERT_TRUE(unknown.status.has_value());
    EXPECT_TRUE(WIFEXITED(*unknown.status) && WEXITSTATUS(*unknown.status) == 60) << unknown.err;
}

TEST_F(TlsClientTest, OpensslOfferingTls10Or11GetsTheProtocolVersionAlert) {
    for (const std::string flag : {"-tls1", "-tls1_1"}) {
        const ProgramResult result =
            run_program({"openssl", "s_client", "-connect", "127.0.0.1:8443", flag, "-cipher",
                         "DEFAULT@SECLEVEL=0"},
                        "", kClientTimeout);
        ASSERT_TRUE(result.status.has_value()) << flag;
        EXPECT_FALSE(WIFEXITED(*result.status) && WEXITSTATUS(*result.status) == 0) << flag;
        EXPECT_TRUE(contains(result.err, "alert protocol version")) << flag << "\n" << result.err;
    }
}

TEST_F(TlsClientTest, PlainHttpOnTheTlsPortIsToldSo) {
    const ProgramResult result =
        curl({"--include", "http://127.0.0.1:8443/"});
    ASSERT_NO_FATAL_FAILURE(expect_success(result));
    EXPECT_EQ(result.out,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 40\r\n"
              "Connection: close\r\n\r\nThis port speaks HTTPS, not plain HTTP.\n");
}

TEST_F(TlsClientTest, NodeHttpsAgentParsesEveryRoute) {
    node_parses_every_route(kTlsPort, {file("ca.pem"), "a.test"});
}

// Python's ssl module with http.client, over one kept connection that offers h2 and http/1.1.
TEST_F(TlsClientTest, PythonHttpsParsesEveryRoute) {
    const std::string script = R"(
import http.client, socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
context.set_alpn_protocols(["h2", "http/1.1"])
tls = context.wrap_socket(socket.create_connection(("127.0.0.1", 8443), timeout=10),
                          server_hostname="b.test")
subject = dict(x[0] for x in tls.getpeercert()["subject"])
print(tls.version(), tls.selected_alpn_protocol(), subject["commonName"])
connection = http.client.HTTPConnection("b.test", 8443)
connection.sock = tls
for method, path, body in [
        ("GET", "/", None), ("GET", "/api/status", None), ("GET", "/users", None),
        ("GET", "/users/123", None), ("POST", "/users", "name=Alice"),
        ("PUT", "/users/7", "name=Carol"), ("DELETE", "/users/7", None),
        ("GET", "/request-info?a=1", None), ("GET", "/missing", None)]:
    connection.request(method, path, body=body)
    answer = connection.getresponse()
    print(answer.status, answer.read().decode())
)";
    const ProgramResult result =
        run_program({"python3", "-c", script, file("ca.pem")}, "", kClientTimeout);
    ASSERT_NO_FATAL_FAILURE(expect_success(result));
    EXPECT_EQ(result.out, "TLSv1.3 http/1.1 b\n200 " + kHello + "\n200 " + kStatus + "\n200 " +
                              kUsers + "\n200 " + kUser123 + "\n201 " + created("name=Alice") +
                              "\n200 " + R"({"message":"User 7 updated"})" + "\n200 " +
                              R"({"message":"User 7 deleted"})" +
                              "\n200 Method: 0\nPath: /request-info\nQuery: a=1\nHeaders: 2\n"
                              "Body length: 0\n\n404 Not Found\n");
}

// Chromium trusts the test CA by the hash of its key (the server sends the CA in a.test's chain),
// and shows the page.
TEST_F(TlsClientTest, ChromiumShowsTheGreeting) {
    const ProgramResult hash = run_program(
        {"sh", "-c",
         "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | "
         "openssl dgst -sha256 -binary | base64",
         "sh", file("ca.pem")},
        "", kClientTimeout);
    ASSERT_NO_FATAL_FAILURE(expect_success(hash));
    const std::string dom = dumped_dom(
        "https://a.test:8443/",
        {"--host-resolver-rules=MAP a.test 127.0.0.1",
         "--ignore-certificate-errors-spki-list=" + hash.out.substr(0, hash.out.find('\n'))});
    EXPECT_TRUE(contains(dom, "<pre")) << dom;
    EXPECT_TRUE(contains(dom, kHello)) << dom;
}

// ---------------------------------------------------------------------------------------------
// Two copies of the server on one port (SO_REUSEPORT)

using ScaleOutTest = ServerTest;

// The established connections on port 8080 whose server end process `pid` holds.
size_t connections_served_by(pid_t pid) {
    const std::vector<unsigned long> held = socket_inodes_of(pid);
    const std::set<unsigned long> inodes(held.begin(), held.end());
    size_t count = 0;
    for (const TcpSocket& s : tcp_sockets()) {
        if (s.state == kTcpEstablished && s.local_port == kPort && inodes.contains(s.inode)) {
            ++count;
        }
    }
    return count;
}

const std::string kGetRoot = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kHelloAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 38\r\n"
    "Connection: keep-alive\r\n\r\n" + kHello;

// Opens `n` connections, each answered once and left open.
void open_answered(std::vector<std::unique_ptr<Client>>& clients, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<Client>());
        Client& client = *clients.back();
        ASSERT_CONNECTED(client);
        ASSERT_TRUE(client.send_all(kGetRoot));
        ASSERT_EQ(client.read_answer(), kHelloAnswer) << "connection " << clients.size();
    }
}

TEST_F(ScaleOutTest, TwoCopiesShareThePortAndOneCarriesOnAlone) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    ServerProcess& first = server();
    ASSERT_NO_FATAL_FAILURE(start_server());
    ServerProcess& second = server();

    constexpr size_t kConnections = 64;
    std::vector<std::unique_ptr<Client>> clients;
    ASSERT_NO_FATAL_FAILURE(open_answered(clients, kConnections));
    const size_t by_first = connections_served_by(first.pid());
    const size_t by_second = connections_served_by(second.pid());
    EXPECT_GT(by_first, 0u);
    EXPECT_GT(by_second, 0u);
    EXPECT_EQ(by_first + by_second, kConnections);

    first.send_signal(SIGTERM);
    const auto status = first.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value()) << "the first copy did not exit after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);

    // The survivor keeps its own connections and takes every new one.
    for (auto& client : clients) {
        // Those of the stopped copy are closed; what a send to them does is not the point.
        static_cast<void>(client->send_all(kGetRoot));
    }
    size_t still_answered = 0;
    for (auto& client : clients) {
        if (client->read_answer(1s) == kHelloAnswer) ++still_answered;
    }
    EXPECT_EQ(still_answered, by_second);
    constexpr size_t kNew = 32;
    ASSERT_NO_FATAL_FAILURE(open_answered(clients, kNew));
    EXPECT_EQ(connections_served_by(second.pid()), by_second + kNew);
}

}  // namespace
