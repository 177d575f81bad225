#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <memory_resource>
#include <span>
#include <string>

#include <hs/http/later_answer.h>
#include <hs/routing/router.h>
#include <hs/server/http_server.h>
#include "app/sample_routes.h"
#include "bench/browser_headers.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "server/server_probe.h"
#include "tests/memory_transport.h"

using namespace hs;

namespace {

const std::string kMinimalRequest = "GET / HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";

// What a desktop browser sends for a page: about 500 bytes, eleven header lines.
const std::string kBrowserRequest =
    "GET /users/123?tab=profile HTTP/1.1\r\n" + std::string(kBrowserHeaders) + "\r\n";

// As the dispatch parses: the header map's entries come from an arena on the stack.
void parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        alignas(std::max_align_t) std::array<std::byte, 4096> arena;
        std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
        HttpRequest request(&memory);
        bool parsed = parse_request(text, request);
        benchmark::DoNotOptimize(parsed);
        benchmark::DoNotOptimize(request.headers.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseMinimal(benchmark::State& state) {
    parse(state, kMinimalRequest);
}
BENCHMARK(BM_ParseMinimal);

void BM_ParseBrowser(benchmark::State& state) {
    parse(state, kBrowserRequest);
}
BENCHMARK(BM_ParseBrowser);

void match(benchmark::State& state, std::string_view path) {
    Router router;
    register_sample_routes(router);
    for (auto _ : state) {
        RouteParams params;
        const Handler* handler = router.match(path, HttpMethod::GET, params);
        benchmark::DoNotOptimize(handler);
    }
}

void BM_MatchUserItem(benchmark::State& state) {
    match(state, "/users/123");
}
BENCHMARK(BM_MatchUserItem);

void BM_MatchNotFound(benchmark::State& state) {
    match(state, "/api/missing/page");
}
BENCHMARK(BM_MatchNotFound);

void BM_WriteGreeting(benchmark::State& state) {
    HttpResponse response;
    handle_root(HttpRequest{}, response);
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_response(out, response);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_WriteGreeting);

// An answer with the field lines a service typically sets, each of them checked as it is written.
void BM_WriteWithHeaders(benchmark::State& state) {
    HttpResponse response;
    response.status_code = 201;
    response.body = R"({"id":1,"name":"Alice"})";
    response.content_type = "application/json";
    response.headers["Location"] = "/users/1";
    response.headers["Cache-Control"] = "no-store";
    response.headers["Set-Cookie"] = "session=0123456789abcdef; Path=/; HttpOnly; Secure";
    response.headers["Vary"] = "Accept-Encoding";
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_response(out, response);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_WriteWithHeaders);

// The whole user-space path of one read that brought 16 pipelined requests, as wrk sends them:
// framing, parsing, routing, the handler and the answers' bytes. Only the system calls are left
// out. Reported per request.
void BM_ServePipelinedRead(benchmark::State& state) {
    Router router;
    register_sample_routes(router);
    HttpServer server(0, router);
    ServerProbe probe(server);
    std::string batch;
    for (int i = 0; i < 16; ++i) {
        batch += "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    }
    std::string bytes = batch;
    for (auto _ : state) {
        probe.feed(5, std::span<char>(bytes));
        benchmark::DoNotOptimize(probe.queued().data());
        probe.clear_queued();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 16));
}
BENCHMARK(BM_ServePipelinedRead);

// One request per read through connection I/O over a memory transport, answered by its handler
// (synchronous) or through answer_later given at once on the loop's thread, then the loop's
// handed-in calls run: what a later answer adds to a request, system calls apart.
void serve_one_per_read(benchmark::State& state, bool later) {
    Router router;
    if (later) {
        router.get("/", [](const HttpRequest& request, HttpResponse&) {
            LaterAnswer answer = answer_later(request);
            HttpResponse response;
            response.body = "hello";
            answer.give(std::move(response));
        });
    } else {
        router.get("/", [](const HttpRequest&, HttpResponse& response) {
            response.body = "hello";
        });
    }
    ServerOptions options;
    options.listen = {ListenAddress{"127.0.0.1", 0}};
    HttpServer server(options, router);
    if (!server.start()) {
        state.SkipWithError(server.start_error.c_str());
        return;
    }
    ServerProbe probe(server);
    MemoryPipe pipe;
    probe.track(5, memory_end(5, pipe));
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    for (auto _ : state) {
        pipe.send(request);
        probe.read(5, EPOLLIN);
        server.run_calls_handed_in();
        benchmark::DoNotOptimize(pipe.to_peer.data());
        pipe.to_peer.clear();
    }
    if (pipe.server_closed) {
        state.SkipWithError("the connection closed");
    }
}

void BM_AnswerNow(benchmark::State& state) {
    serve_one_per_read(state, false);
}
BENCHMARK(BM_AnswerNow);

void BM_AnswerLaterAtOnce(benchmark::State& state) {
    serve_one_per_read(state, true);
}
BENCHMARK(BM_AnswerLaterAtOnce);

}  // namespace

BENCHMARK_MAIN();
