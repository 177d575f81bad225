// Heap allocations per request of every sample route, in steady state, counted by a replaced
// global operator new.
//
//   alloc_bench           the counts, then the time per request of each route (Google Benchmark)
//   alloc_bench --trace   the counts, then a backtrace of each allocation of one steady-state
//                         request per route that allocates
//
// Before the counts, the copies of a body (8 KiB, 1 MiB) on its way from its handler to a socket
// that takes it in pieces: the bytes memcpy moves in copies of at least 4 KiB, counted by a
// replaced memcpy, per answer. The handler builds the body; the server copies it at most once (a
// short body into the batch beside its head; a long one not at all).
//
// Two measurements per route:
// - whole path: the request is written into one end of a socket pair and the server's own
//   reader (HttpServer::on_read, as the event loop calls it) reads, frames, parses, routes,
//   answers and writes it to the socket; the bytes that come out are checked;
// - by stage: the steps of the dispatch one at a time, as it takes them (parse into a request
//   whose header map lives in an arena on the stack; route, which fills the parameters; the
//   handler, into a response reused between requests; the answer bytes, appended to a reused
//   string), so that a count can be put down to the step that makes it.
// Each figure is the count over many requests after a warm-up, divided by the requests (16 for
// the pipelined case, whose stages are those of one of its requests): what the
// server allocates for every request, not what a first request leaves behind for the next.
#include <benchmark/benchmark.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <hs/routing/router.h>
#include <hs/server/http_server.h>
#include "app/sample_routes.h"
#include "bench/browser_headers.h"
#include "http/request_parser.h"
#include "http/response_writer.h"

namespace {

// What the counting operator new records while `counting` is set.
struct AllocationCount {
    bool counting = false;
    std::size_t calls = 0;
    std::size_t bytes = 0;
};
AllocationCount tally;

// Bytes moved by memcpy in copies of at least kLargeCopyBytes, while `copies_counted` is set.
constexpr std::size_t kLargeCopyBytes = 4 * 1024;
bool copies_counted = false;
std::size_t large_copy_bytes = 0;

// Backtraces of the allocations of one request, kept in static storage: the recording itself
// must not allocate.
constexpr std::size_t kMaxTraces = 32;
constexpr int kMaxFrames = 24;
struct Trace {
    std::size_t bytes = 0;
    int frames = 0;
    std::array<void*, kMaxFrames> addresses{};
};
struct TraceLog {
    bool recording = false;
    std::size_t count = 0;
    std::array<Trace, kMaxTraces> traces{};
};
TraceLog trace_log;

void record(std::size_t size) {
    if (!tally.counting) {
        return;
    }
    ++tally.calls;
    tally.bytes += size;
    if (trace_log.recording && trace_log.count < kMaxTraces) {
        Trace& trace = trace_log.traces[trace_log.count++];
        trace.bytes = size;
        trace.frames = backtrace(trace.addresses.data(), kMaxFrames);
    }
}

void* allocate(std::size_t size) {
    record(size);
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    record(size);
    const auto align = static_cast<std::size_t>(alignment);
    void* memory = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

// Every memcpy of the program that reaches the library's symbol (the server's, the standard
// library's) comes here; the copy itself is memmove's, which gives the same bytes.
extern "C" void* memcpy(void* to, const void* from, std::size_t size) noexcept {
    if (copies_counted && size >= kLargeCopyBytes) {
        large_copy_bytes += size;
    }
    return std::memmove(to, from, size);
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}

namespace {

using namespace hs;

// The headers wrk sends; a desktop browser's are in browser_headers.h.
constexpr std::string_view kShortHeaders = "Host: 127.0.0.1:8080\r\n";

struct Case {
    std::string name;
    std::string request;
    std::string_view status_line;  // what the answer must start with
    int batch = 1;                 // requests in `request`, sent in one write
};

std::string request_text(std::string_view line, std::string_view headers,
                         std::string_view body = "") {
    std::string text(line);
    text += "\r\n";
    text += headers;
    if (!body.empty()) {
        text += "Content-Type: application/json\r\nContent-Length: ";
        text += std::to_string(body.size());
        text += "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
}

std::string pipelined(const std::string& one, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += one;
    }
    return text;
}

// As many field lines as the stack arena holds, repeated names among them.
std::string many_field_lines() {
    std::string lines(kShortHeaders);
    for (int i = 1; i < 64; ++i) {
        lines += i % 2 == 0 ? "Cookie: c" : "X-Line-";
        lines += std::to_string(i) + (i % 2 == 0 ? "=1\r\n" : ": v\r\n");
    }
    return lines;
}

std::vector<Case> cases() {
    const std::string body64(64, 'b');
    return {
        {"GET /", request_text("GET / HTTP/1.1", kShortHeaders), "HTTP/1.1 200 "},
        {"GET /api/status", request_text("GET /api/status HTTP/1.1", kShortHeaders),
         "HTTP/1.1 200 "},
        {"GET /users", request_text("GET /users HTTP/1.1", kShortHeaders), "HTTP/1.1 200 "},
        {"GET /users/123", request_text("GET /users/123 HTTP/1.1", kShortHeaders),
         "HTTP/1.1 200 "},
        {"POST /users (64 B)", request_text("POST /users HTTP/1.1", kShortHeaders, body64),
         "HTTP/1.1 201 "},
        {"GET /request-info?a=1",
         request_text("GET /request-info?a=1 HTTP/1.1", kShortHeaders), "HTTP/1.1 200 "},
        {"PUT /users/123", request_text("PUT /users/123 HTTP/1.1", kShortHeaders),
         "HTTP/1.1 200 "},
        {"DELETE /users/123", request_text("DELETE /users/123 HTTP/1.1", kShortHeaders),
         "HTTP/1.1 200 "},
        // Not sample routes, but answers the dispatch makes itself, and a request as a browser
        // sends it.
        {"GET /nowhere (404)", request_text("GET /nowhere HTTP/1.1", kShortHeaders),
         "HTTP/1.1 404 "},
        {"GET /users/123, browser headers",
         request_text("GET /users/123?tab=profile HTTP/1.1", kBrowserHeaders), "HTTP/1.1 200 "},
        {"GET /request-info, 64 fields",
         request_text("GET /request-info HTTP/1.1", many_field_lines()), "HTTP/1.1 200 "},
        {"GET /, 16 pipelined per write", pipelined(request_text("GET / HTTP/1.1", kShortHeaders), 16),
         "HTTP/1.1 200 ", 16},
    };
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "alloc_bench: %s\n", what.c_str());
    std::exit(1);
}

// A server that is never started, with one client connection: a socket pair whose server end
// the server's reader serves as it would an accepted TCP connection.
struct Bench {
    Router router;
    std::unique_ptr<HttpServer> server;
    int server_end = -1;
    int client_end = -1;
    std::array<char, 65536> answer{};

    Bench() {
        register_sample_routes(router);
        server = std::make_unique<HttpServer>(ServerOptions{}, router);
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
            fail(std::string("socketpair: ") + std::strerror(errno));
        }
        server_end = ends[0];
        client_end = ends[1];
        server->on_accept(server_end);
    }
    ~Bench() {
        close(client_end);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    void send_request(const Case& c) {
        if (write(client_end, c.request.data(), c.request.size()) !=
            static_cast<ssize_t>(c.request.size())) {
            fail("the request did not fit in the socket at once");
        }
    }

    // One request through the server's reader; returns the size of the answer.
    std::size_t serve(const Case& c, bool count) {
        send_request(c);
        tally.counting = count;
        server->on_read(server_end, EPOLLIN);
        tally.counting = false;
        ssize_t n = read(client_end, answer.data(), answer.size());
        if (n <= 0) {
            fail(c.name + ": no answer");
        }
        return static_cast<std::size_t>(n);
    }

    void check(const Case& c) {
        std::size_t n = serve(c, false);
        if (std::string_view(answer.data(), n).substr(0, c.status_line.size()) != c.status_line) {
            fail(c.name + ": the answer is not " + std::string(c.status_line) + "...: " +
                 std::string(answer.data(), std::min<std::size_t>(n, 80)));
        }
    }
};

// The stages of the dispatch, each counted apart.
struct StageCounts {
    double parse = 0;
    double route = 0;
    double handler = 0;
    double answer = 0;
};

template <typename Step>
void counted(std::size_t& calls, Step&& step) {
    std::size_t before = tally.calls;
    tally.counting = true;
    step();
    tally.counting = false;
    calls += tally.calls - before;
}

StageCounts count_stages(const Router& router, const Case& c, int requests) {
    // The request text as the framer hands it over: the bytes of one request.
    const std::string_view text =
        std::string_view(c.request).substr(0, c.request.size() / static_cast<std::size_t>(c.batch));
    HttpResponse response;
    std::string out;
    std::size_t parse = 0, route = 0, handler_calls = 0, answer = 0;
    for (int i = 0; i < requests; ++i) {
        alignas(std::max_align_t) std::array<std::byte, 4096> arena;
        std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
        HttpRequest request(&memory);
        bool parsed = false;
        counted(parse, [&] { parsed = parse_request(text, request); });
        if (!parsed) {
            fail(c.name + ": not parsed");
        }
        const Handler* handler = nullptr;
        counted(route, [&] {
            handler = router.match(request.path, request.method, request.params);
        });
        // As the dispatch resets the response it reuses.
        response.status_code = 200;
        response.body.clear();
        response.content_type.assign("text/plain");
        response.headers.clear();
        counted(handler_calls, [&] {
            if (handler != nullptr) {
                (*handler)(request, response);
            } else {
                response.status_code = 404;
                response.body = "Not Found";
                response.content_type = "text/plain";
            }
        });
        out.clear();
        counted(answer, [&] { append_response(out, response); });
    }
    const double n = requests;
    return {parse / n, route / n, handler_calls / n, answer / n};
}

constexpr int kWarmUp = 200;
constexpr int kCounted = 2000;

struct WholePath {
    double calls = 0;
    double bytes = 0;
};

WholePath count_whole_path(Bench& bench, const Case& c) {
    bench.check(c);
    for (int i = 0; i < kWarmUp; ++i) {
        bench.serve(c, false);
    }
    tally.calls = 0;
    tally.bytes = 0;
    for (int i = 0; i < kCounted; ++i) {
        bench.serve(c, true);
    }
    const double requests = static_cast<double>(kCounted) * c.batch;
    return {static_cast<double>(tally.calls) / requests,
            static_cast<double>(tally.bytes) / requests};
}

std::string demangled(const char* symbol) {
    // backtrace_symbols gives "binary(mangled+offset) [address]".
    std::string line(symbol);
    std::size_t open = line.find('(');
    std::size_t plus = line.find('+', open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
        return line;
    }
    std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || name == nullptr) {
        return line;
    }
    std::string result = name;
    std::free(name);
    return result + line.substr(plus, line.find(')', plus) - plus);
}

void print_traces(Bench& bench, const Case& c) {
    bench.serve(c, false);
    tally.calls = 0;
    trace_log.count = 0;
    trace_log.recording = true;
    bench.serve(c, true);
    trace_log.recording = false;
    if (trace_log.count == 0) {
        return;
    }
    std::printf("\n%s: %zu allocation(s) in one request\n", c.name.c_str(), tally.calls);
    for (std::size_t i = 0; i < trace_log.count; ++i) {
        const Trace& trace = trace_log.traces[i];
        std::printf("  #%zu, %zu bytes:\n", i + 1, trace.bytes);
        char** symbols = backtrace_symbols(trace.addresses.data(), trace.frames);
        // The first frames are this file's operator new (with what it inlined); the rest is who
        // asked.
        bool asker = false;
        for (int f = 0; f < trace.frames && symbols != nullptr; ++f) {
            std::string frame = demangled(symbols[f]);
            asker = asker || frame.find("operator new") == std::string::npos;
            if (!asker) {
                continue;
            }
            std::printf("      %s\n", frame.c_str());
            if (frame.find("read_connection") != std::string::npos) {
                break;
            }
        }
        std::free(symbols);
    }
}

// Serves GET of a body of `kBody` bytes to a socket pair (whose buffers hold less than 1 MiB),
// reading it as the server sends it; returns the bytes copied in large copies per answer, in
// bodies.
double count_body_copies(std::size_t kBody) {
    Router router;
    router.get("/large", [kBody](const HttpRequest&, HttpResponse& response) {
        response.body.assign(kBody, 'x');  // the handler's own building of it
    });
    HttpServer server(ServerOptions{}, router);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        fail(std::string("socketpair: ") + std::strerror(errno));
    }
    server.on_accept(ends[0]);
    const std::string request = request_text("GET /large HTTP/1.1", kShortHeaders);
    constexpr int kAnswers = 8;
    std::array<char, 65536> buffer{};
    std::size_t copied = 0;
    for (int i = 0; i < kAnswers; ++i) {
        if (write(ends[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            fail("large body: the request did not fit");
        }
        large_copy_bytes = 0;
        std::size_t got = 0;
        std::size_t answer = SIZE_MAX;  // known once the head has come
        copies_counted = true;
        server.on_read(ends[0], EPOLLIN);
        while (got < answer) {
            const ssize_t n = read(ends[1], buffer.data(), buffer.size());
            if (n > 0) {
                if (answer == SIZE_MAX) {
                    const std::string_view first(buffer.data(), static_cast<std::size_t>(n));
                    answer = first.find("\r\n\r\n") + 4 + kBody;
                }
                got += static_cast<std::size_t>(n);
            } else {
                server.on_read(ends[0], EPOLLOUT);
            }
        }
        copies_counted = false;
        copied += large_copy_bytes;
        large_copy_bytes = 0;
    }
    close(ends[1]);
    return static_cast<double>(copied) / kAnswers / kBody;
}

void print_counts(Bench& bench, const std::vector<Case>& all) {
    std::printf("Copies of a body on its way to the socket, per answer: 8 KiB %.2f, 1 MiB %.2f\n\n",
                count_body_copies(8 * 1024), count_body_copies(1024 * 1024));
    std::printf("Heap allocations per request in steady state (mean over %d requests after %d)\n",
                kCounted, kWarmUp);
    std::printf("%-32s %8s %8s | %7s %7s %7s %7s\n", "route", "whole", "bytes", "parse", "route",
                "handler", "answer");
    for (const Case& c : all) {
        WholePath whole = count_whole_path(bench, c);
        StageCounts stages = count_stages(bench.router, c, kCounted);
        std::printf("%-32s %8.2f %8.0f | %7.2f %7.2f %7.2f %7.2f\n", c.name.c_str(), whole.calls,
                    whole.bytes, stages.parse, stages.route, stages.handler, stages.answer);
    }
    std::printf("(whole: through the server's reader, from the socket's bytes to the written answer;"
                "\n bytes: heap bytes asked for per request; parse, route, handler, answer: the"
                " dispatch's\n steps counted one at a time)\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool trace = false;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--trace") {
            trace = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    // The first backtrace loads the unwinder, which allocates: done here, outside any count.
    std::array<void*, 4> prime{};
    backtrace(prime.data(), static_cast<int>(prime.size()));

    Bench bench;
    const std::vector<Case> all = cases();
    print_counts(bench, all);
    if (trace) {
        for (const Case& c : all) {
            print_traces(bench, c);
        }
        return 0;
    }
    std::fflush(stdout);

    for (const Case& c : all) {
        benchmark::RegisterBenchmark(("BM_Request/" + c.name).c_str(),
                                     [&bench, &c](benchmark::State& state) {
                                         std::size_t calls_before = tally.calls;
                                         for (auto _ : state) {
                                             bench.serve(c, true);
                                         }
                                         state.counters["allocs"] = benchmark::Counter(
                                             static_cast<double>(tally.calls - calls_before) /
                                                 c.batch,
                                             benchmark::Counter::kAvgIterations);
                                         state.SetItemsProcessed(state.iterations() * c.batch);
                                     });
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
