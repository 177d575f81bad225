// The server of the stream benchmarks (bench/load/streams), on the library's public headers:
//
//   GET /stream?bytes=N   a chunked body of N bytes, made on the loop in pieces of 64 KiB, each
//                         offered as soon as the connection has room for it
//   GET /events?every=MS  Server-Sent Events "data: N", one timer per stream
//   GET /large?bytes=N    an ordinary answer of N bytes, built whole by its handler
//
// Usage: stream_server PORT [BUDGET_MIB]. Once a second it hands memory the allocator holds free
// back to the system (malloc_trim), so that RSS shows what the server holds.
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <hs/http/request_helpers.h>
#include <hs/http/stream_answer.h>
#include <hs/routing/router.h>
#include <hs/server/http_server.h>

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;

std::uint64_t number_in(const hs::HttpRequest& request, std::string_view name,
                        std::uint64_t fallback) {
    const hs::Decoded value = hs::query_param(request, name);
    std::uint64_t number = fallback;
    if (value) {
        std::from_chars(value.value.data(), value.value.data() + value.value.size(), number);
    }
    return number;
}

// A producer of `left` bytes that offers its next piece whenever the stream takes one.
struct Producer {
    hs::StreamAnswer stream;
    std::uint64_t left = 0;
    std::string pattern = std::string(kPieceBytes, 'x');

    void pump() {
        while (left > 0) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceBytes));
            if (stream.write(std::string(pattern.data(), size)) != hs::StreamOffer::TAKEN) {
                return;  // told again when there is room, or the stream is over
            }
            left -= size;
        }
        stream.end();
    }
};

struct EventFeed {
    hs::StreamAnswer stream;
    hs::TimerId timer = 0;
    std::uint64_t sent = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: stream_server PORT [BUDGET_MIB]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    hs::Router router;
    router.get("/stream", [](const hs::HttpRequest& request, hs::HttpResponse&) {
        auto producer = std::make_shared<Producer>();
        producer->left = number_in(request, "bytes", 1 << 20);
        producer->stream = hs::stream_answer(request, hs::HttpResponse{});
        producer->stream.on_room([producer] { producer->pump(); });
        producer->pump();
    });
    router.get("/events", [](const hs::HttpRequest& request, hs::HttpResponse&) {
        hs::HttpResponse head;
        head.content_type = "text/event-stream";
        auto feed = std::make_shared<EventFeed>();
        feed->stream = hs::stream_answer(request, std::move(head));
        hs::EpollSocket* loop = hs::event_loop_of(request);
        const auto every = static_cast<std::uint32_t>(number_in(request, "every", 1000));
        feed->timer = loop->add_timer(every, [feed] {
            if (feed->stream.write("data: " + std::to_string(feed->sent + 1) + "\n\n") ==
                hs::StreamOffer::TAKEN) {
                ++feed->sent;
            }
        }, true);
        feed->stream.on_closed([loop, feed] { loop->cancel_timer(feed->timer); });
    });
    router.get("/large", [](const hs::HttpRequest& request, hs::HttpResponse& response) {
        response.body.assign(number_in(request, "bytes", 1 << 20), 'x');
    });
    hs::ServerOptions options;
    options.listen = {hs::ListenAddress{"", static_cast<std::uint16_t>(std::atoi(argv[1]))}};
    if (argc > 2) {
        options.memory_budget = static_cast<std::size_t>(std::atoll(argv[2])) << 20;
    }
    hs::HttpServer server(options, router);
    if (!server.start()) {
        std::fprintf(stderr, "stream_server: %s\n", server.start_error.c_str());
        return 1;
    }
    server.add_timer(1000, [] { malloc_trim(0); }, true);
    std::printf("listening on %u\n", static_cast<unsigned>(server.port));
    std::fflush(stdout);
    server.run();
    return 0;
}
