#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <hs/http/later_answer.h>
#include <hs/http/stream_answer.h>
#include <hs/server/http_server.h>
#include "loopback.h"
#include "memory_transport.h"
#include "server/connection_io.h"
#include "server/server_probe.h"

using namespace hs;
using namespace std::chrono_literals;

namespace {

// A hang is a failure: SIGALRM's default action ends the test binary.
struct Watchdog {
    explicit Watchdog(unsigned seconds = 30) { alarm(seconds); }
    ~Watchdog() { alarm(0); }
};

// Bytes that are not all alike, so that a piece lost, doubled or shifted shows.
std::string pattern(std::size_t size, std::size_t seed = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + seed + i / 251) % 26);
    }
    return bytes;
}

// An open file holding `bytes`, unlinked at once: it lives while its descriptors do.
int file_with(const std::string& bytes) {
    char name[] = "/tmp/stream_answer_testXXXXXX";
    const int fd = mkstemp(name);
    EXPECT_NE(fd, -1);
    EXPECT_EQ(unlink(name), 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// The body of a chunked answer after its head, decoded; `complete` says whether its last chunk
// came.
std::string dechunk(std::string_view body, bool* complete = nullptr, std::string* trailers = nullptr) {
    std::string out;
    if (complete != nullptr) *complete = false;
    for (;;) {
        const std::size_t line_end = body.find("\r\n");
        if (line_end == std::string_view::npos) return out;
        const std::size_t size = std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
        body.remove_prefix(line_end + 2);
        if (size == 0) {
            if (complete != nullptr) *complete = body.ends_with("\r\n");
            if (trailers != nullptr) *trailers = std::string(body);
            return out;
        }
        if (body.size() < size + 2) return out;
        out.append(body.substr(0, size));
        body.remove_prefix(size + 2);
    }
}

std::string_view head_of(std::string_view answer) {
    return answer.substr(0, answer.find("\r\n\r\n") + 4);
}

std::string_view body_of(std::string_view answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string_view() : answer.substr(end + 4);
}

// A server driven by hand over the memory transport: /stream hands its stream to the test
// (known length from ?n=, else unknown), /badhead a stream whose head breaks the rules, /fast
// answers at once, /big answers a body of ?n= bytes, /file the file in `file_bytes`.
struct StreamMemory : testing::Test {
    StreamMemory() {
        router.get("/stream", [this](const HttpRequest& request, HttpResponse&) {
            HttpResponse head;
            head.status_code = status;
            head.content_type = "text/event-stream";
            const std::uint64_t length =
                request.query.starts_with("n=")
                    ? std::stoull(std::string(request.query.substr(2)))
                    : kUnknownLength;
            streams.push_back(stream_answer(request, std::move(head), length));
            streams.back().on_closed([this] { ++closed_told; });
        });
        router.get("/fast", [](const HttpRequest&, HttpResponse& response) {
            response.body = "fast";
        });
        router.get("/badhead", [this](const HttpRequest& request, HttpResponse&) {
            HttpResponse head;
            head.headers.add("X-Bad", "line\r\nbreak");
            streams.push_back(stream_answer(request, std::move(head)));
        });
        router.get("/big", [](const HttpRequest& request, HttpResponse& response) {
            response.body = pattern(std::stoull(std::string(request.query.substr(2))));
        });
        router.get("/file", [this](const HttpRequest&, HttpResponse& response) {
            response.status_code = file_status;
            file_fd = file_with(file_bytes);
            set_file_body(response, file_fd, file_offset, file_length);
        });
    }

    void start(ServerOptions options = {}) {
        options.listen = {ListenAddress{"127.0.0.1", 0}};
        server = std::make_unique<HttpServer>(options, router);
        probe = std::make_unique<ServerProbe>(*server);
        ASSERT_TRUE(server->start()) << server->start_error;
        probe->track(kFd, memory_end(kFd, pipe));
    }

    void request(std::string_view text) {
        pipe.send(text);
        probe->read(kFd, EPOLLIN);
    }

    // A second connection, kFd + 1 over `peer`, sends `text`.
    void request_beside(MemoryPipe& peer, std::string_view text) {
        probe->track(kFd + 1, memory_end(kFd + 1, peer));
        peer.send(text);
        probe->read(kFd + 1, EPOLLIN);
    }

    // The peer takes everything, the server sending more as room comes, until nothing moves.
    std::string drain() {
        std::string got;
        for (int idle = 0, round = 0; idle < 2 && round < 100'000; ++round) {
            server->run_calls_handed_in();
            probe->read(kFd, EPOLLOUT);
            std::string taken = pipe.take();
            idle = taken.empty() ? idle + 1 : 0;
            got += taken;
        }
        return got;
    }

    static constexpr int kFd = 9;
    Router router;
    std::int32_t status = 200;
    std::vector<StreamAnswer> streams;
    int closed_told = 0;
    std::string file_bytes;
    std::uint64_t file_offset = 0;
    std::uint64_t file_length = 0;
    std::int32_t file_status = 200;
    int file_fd = -1;  // the descriptor /file opened last
    MemoryPipe pipe;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<ServerProbe> probe;
};

// A stream of unknown length to an HTTP/1.1 client is chunked, pieces in order, an empty piece
// sends nothing, the trailers follow the last chunk; a request sent behind it waits until the
// stream ends and is answered after it on the same connection.
TEST_F(StreamMemory, ChunkedPiecesTrailersAndTheRequestBehind) {
    start();
    request("GET /stream HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(probe->state(kFd), ConnectionState::HELD);
    EXPECT_EQ(streams[0].write("hello"), StreamOffer::TAKEN);
    EXPECT_EQ(streams[0].write(""), StreamOffer::TAKEN);
    EXPECT_EQ(streams[0].write(" world"), StreamOffer::TAKEN);
    ResponseHeaders trailers;
    trailers.add("X-Checksum", "42");
    EXPECT_TRUE(streams[0].end(trailers));
    EXPECT_FALSE(streams[0].end());
    const std::string got = drain();
    const std::string_view head = head_of(got);
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string_view::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string_view::npos) << head;
    EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string_view::npos) << head;
    const std::string_view body = body_of(got);
    EXPECT_EQ(body.substr(0, body.find("HTTP/1.1")),
              "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: 42\r\n\r\n");
    EXPECT_TRUE(got.ends_with("\r\n\r\nfast")) << got;
    EXPECT_EQ(closed_told, 0);  // ended, not closed
    EXPECT_EQ(streams[0].write("late"), StreamOffer::CLOSED);
    EXPECT_FALSE(pipe.server_closed);
    EXPECT_EQ(probe->state(kFd), ConnectionState::IDLE);
}

// Faults of the producer: a trailer that breaks the rules of a field line closes the connection
// before the last chunk, so the client sees the body cut; a head that breaks them is answered 500
// and the stream is closed at once.
TEST_F(StreamMemory, BadTrailerCutsTheBodyAndBadHeadIs500) {
    start();
    request("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    streams[0].write("body");
    ResponseHeaders trailers;
    trailers.add("Bad Name", "x");
    EXPECT_TRUE(streams[0].end(trailers));
    const std::string got = drain();
    bool complete = true;
    EXPECT_EQ(dechunk(body_of(got), &complete), "body");
    EXPECT_FALSE(complete);
    EXPECT_EQ(got.find("Bad Name"), std::string::npos);
    EXPECT_TRUE(pipe.peer_sees_end());

    MemoryPipe second;
    request_beside(second, "GET /badhead HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_TRUE(streams[1].closed());
    EXPECT_EQ(streams[1].write("x"), StreamOffer::CLOSED);
    EXPECT_EQ(second.take().find("HTTP/1.1 500 Internal Server Error\r\n"), 0u);
}

// For an HTTP/1.0 client a body of unknown length is ended by closing: no framing line, the
// pieces as they are, and the connection's end after them.
TEST_F(StreamMemory, Http10BodyEndsWithTheConnection) {
    start();
    request("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    streams[0].write("one,");
    streams[0].write("two");
    streams[0].end();
    const std::string got = drain();
    const std::string_view head = head_of(got);
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string_view::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string_view::npos) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string_view::npos) << head;
    EXPECT_EQ(body_of(got), "one,two");
    EXPECT_TRUE(pipe.peer_sees_end());
}

// A stream of known length: Content-Length from it; the exact count keeps the connection; too
// few bytes close it after what was sent; a piece past the length is cut at the length and the
// connection closed, and the producer is told.
struct LengthCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;  // what the client gets
    bool closes;
    bool told;  // the producer's on_closed ran
};

struct StreamLength : StreamMemory, testing::WithParamInterface<LengthCase> {};

TEST_P(StreamLength, BodyHoldsToItsLength) {
    const LengthCase& row = GetParam();
    start();
    request("GET /stream?n=10 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    for (const std::string& piece : row.pieces) {
        streams[0].write(piece);
    }
    streams[0].end();
    const std::string got = drain();
    EXPECT_NE(head_of(got).find("Content-Length: 10\r\n"), std::string_view::npos) << got;
    EXPECT_EQ(body_of(got), row.body);
    EXPECT_EQ(pipe.server_closed || pipe.server_shut, row.closes);
    EXPECT_EQ(closed_told, row.told ? 1 : 0);
    EXPECT_TRUE(streams[0].closed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamLength,
    testing::Values(LengthCase{"Exact", {"01234", "56789"}, "0123456789", false, false},
                    LengthCase{"TooFew", {"0123"}, "0123", true, true},
                    LengthCase{"TooMany", {"01234", "56789xyz", "more"}, "0123456789", true,
                               true}),
    [](const testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

// HEAD, 204 and 304 answers of a stream are their head alone: no body byte, the stream closed at
// once, and the connection goes on with the next request.
struct HeadOnlyCase {
    const char* name;
    const char* method;
    std::int32_t status;
    const char* framing;  // the line the head carries, or "" for none
};

struct StreamHeadOnly : StreamMemory, testing::WithParamInterface<HeadOnlyCase> {};

TEST_P(StreamHeadOnly, SendsNoBodyByte) {
    const HeadOnlyCase& row = GetParam();
    status = row.status;
    router.head_from_get = true;
    start();
    request(std::string(row.method) + " /stream?n=5 HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_TRUE(streams[0].closed());
    EXPECT_EQ(streams[0].write("abcde"), StreamOffer::CLOSED);
    const std::string got = drain();
    const std::string_view head = head_of(got);
    if (*row.framing != '\0') {
        EXPECT_NE(head.find(row.framing), std::string_view::npos) << head;
    } else {
        EXPECT_EQ(head.find("Content-Length"), std::string_view::npos) << head;
    }
    EXPECT_EQ(got.substr(head.size(), 9), "HTTP/1.1 ") << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nfast")) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamHeadOnly,
    testing::Values(HeadOnlyCase{"Head", "HEAD", 200, "Content-Length: 5\r\n"},
                    HeadOnlyCase{"NoContent", "GET", 204, ""},
                    HeadOnlyCase{"NotModified", "GET", 304, ""}),
    [](const testing::TestParamInfo<HeadOnlyCase>& info) { return std::string(info.param.name); });

// A reader slower than the producer: pieces are refused once the connection holds its mark,
// the producer is told when there is room, and what the server holds for the stream never
// passes the mark and one piece, however much goes through; every byte arrives in order.
TEST_F(StreamMemory, SlowReaderHoldsTheStreamToTheMark) {
    ServerOptions options;
    options.output_high_water = 64 * 1024;
    start(options);
    pipe.peer_room = 4096;
    request("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    constexpr std::size_t kPiece = 20'000;
    constexpr std::size_t kPieces = 200;  // 4 MB through a 4 KB window
    std::size_t written = 0;
    std::size_t refusals = 0;
    std::size_t told = 0;
    StreamAnswer& stream = streams[0];
    const auto produce = [&] {
        while (written < kPieces) {
            const StreamOffer offer = stream.write(pattern(kPiece, written));
            if (offer != StreamOffer::TAKEN) {
                ++refusals;
                return;
            }
            ++written;
        }
        stream.end();
    };
    stream.on_room([&] {
        ++told;
        produce();
    });
    server->run_calls_handed_in();
    produce();
    std::string got;
    std::size_t most_held = 0;
    for (int round = 0; round < 1'000'000 && !(written == kPieces && pipe.to_peer.empty() &&
                                               probe->output_waiting(kFd) == 0);
         ++round) {
        server->run_calls_handed_in();
        most_held = std::max(most_held, probe->output_waiting(kFd));
        ASSERT_EQ(probe->budget_held(), probe->room_held());
        got += pipe.take(1000);
        probe->read(kFd, EPOLLOUT);
    }
    server->run_calls_handed_in();
    got += drain();
    EXPECT_GT(refusals, 0u);
    EXPECT_EQ(told, refusals);
    EXPECT_LE(most_held, options.output_high_water + kPiece + 64);
    std::string expected;
    for (std::size_t i = 0; i < kPieces; ++i) expected += pattern(kPiece, i);
    bool complete = false;
    EXPECT_TRUE(dechunk(body_of(got), &complete) == expected);
    EXPECT_TRUE(complete);
    EXPECT_EQ(probe->budget_held(), 0u);
}

// A producer that starts in its handler, writing until the stream is full, and goes on from its
// room callback: the pieces it offered in the handler are still on their way to the loop when the
// first room comes, and the later ones must queue behind them, not overtake them (nor, once the
// end overtook them, be dropped).
TEST_F(StreamMemory, PiecesOfferedInTheHandlerStayAheadOfLaterOnes) {
    constexpr std::size_t kPiece = 4096;
    constexpr std::size_t kPieces = 100;
    std::size_t written = 0;
    StreamAnswer eager;
    const auto produce = [&] {
        for (; written < kPieces; ++written) {
            if (eager.write(pattern(kPiece, written)) != StreamOffer::TAKEN) {
                return;
            }
        }
        eager.end();
    };
    router.get("/eager", [&](const HttpRequest& request, HttpResponse&) {
        eager = stream_answer(request, HttpResponse{});
        eager.on_room(produce);
        produce();
    });
    ServerOptions options;
    options.output_high_water = 16 * 1024;
    start(options);
    request("GET /eager HTTP/1.1\r\n\r\n");
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, kPieces);  // it was refused in the handler
    const std::string got = drain();
    std::string expected;
    for (std::size_t i = 0; i < kPieces; ++i) expected += pattern(kPiece, i);
    bool complete = false;
    EXPECT_TRUE(dechunk(body_of(got), &complete) == expected);
    EXPECT_TRUE(complete);
    EXPECT_EQ(written, kPieces);
}

enum class StreamLost : std::uint8_t { CLIENT_LEAVES, SEND_LIMIT, SERVER_GOES };

struct StreamLostCase {
    const char* name;
    StreamLost how;
};

void PrintTo(const StreamLostCase& row, std::ostream* out) { *out << row.name; }

struct StreamClosedWithCallsWaiting : StreamMemory,
                                      testing::WithParamInterface<StreamLostCase> {};

// A stream whose connection ends (the client leaves, the send limit, the server goes) while
// pieces another thread offered still wait in the loop's inbox: the producer is told once, the
// pieces waiting are dropped (none reaches the client, nothing of them stays counted), and every
// later call is refused.
TEST_P(StreamClosedWithCallsWaiting, DropsThemAndTellsTheProducer) {
    ServerOptions options;
    options.send_timeout_ms = 1000;
    start(options);
    probe->set_clock(1000);
    pipe.peer_room = 100;
    request("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    StreamAnswer stream = streams[0];
    EXPECT_EQ(stream.write(pattern(5000)), StreamOffer::TAKEN);  // waits for the slow peer
    ASSERT_GT(probe->output_waiting(kFd), 0u);
    std::thread([stream]() mutable {
        EXPECT_EQ(stream.write("late piece"), StreamOffer::TAKEN);
        EXPECT_EQ(stream.write(pattern(20'000, 1)), StreamOffer::TAKEN);
    }).join();
    switch (GetParam().how) {
    case StreamLost::CLIENT_LEAVES:
        pipe.close_peer();
        probe->read(kFd, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
        break;
    case StreamLost::SEND_LIMIT:
        probe->set_clock(1000 + options.send_timeout_ms + 1);
        probe->expire();
        break;
    case StreamLost::SERVER_GOES:
        probe.reset();
        server.reset();
        break;
    }
    EXPECT_EQ(closed_told, 1);
    if (server) {
        EXPECT_TRUE(pipe.server_closed);
        server->run_calls_handed_in();
        EXPECT_EQ(probe->budget_held(), 0u);
        EXPECT_EQ(probe->room_held(), 0u);
    }
    EXPECT_EQ(closed_told, 1);
    EXPECT_TRUE(stream.closed());
    EXPECT_EQ(stream.write("more"), StreamOffer::CLOSED);
    EXPECT_FALSE(stream.end());
    EXPECT_EQ(pipe.to_peer.find("late piece"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamClosedWithCallsWaiting,
    testing::Values(StreamLostCase{"ClientLeaves", StreamLost::CLIENT_LEAVES},
                    StreamLostCase{"SendLimit", StreamLost::SEND_LIMIT},
                    StreamLostCase{"ServerGoes", StreamLost::SERVER_GOES}),
    [](const testing::TestParamInfo<StreamLostCase>& info) { return std::string(info.param.name); });

// A producer that tells the other subscribers from the on_closed callback of one that is gone,
// which runs while that connection closes (here at its send limit, outside any connection's
// serving): the other stream gets its pieces and its end in order, and nothing is left held.
TEST_F(StreamMemory, ClosedCallbackWritesToAnotherStream) {
    ServerOptions options;
    options.send_timeout_ms = 1000;
    start(options);
    probe->set_clock(1000);
    probe->close(kFd);  // tracked again on the test's clock, beside the other
    pipe = MemoryPipe{};
    probe->track(kFd, memory_end(kFd, pipe));
    MemoryPipe other;
    request_beside(other, "GET /stream HTTP/1.1\r\n\r\n");
    request("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 2u);
    StreamAnswer gone = streams[1];
    StreamAnswer stays = streams[0];
    EXPECT_EQ(stays.write("before, "), StreamOffer::TAKEN);
    gone.on_closed([stays]() mutable {
        EXPECT_EQ(stays.write("one left, "), StreamOffer::TAKEN);
        EXPECT_EQ(stays.write(pattern(20'000)), StreamOffer::TAKEN);
        EXPECT_TRUE(stays.end());
    });
    pipe.take();
    pipe.peer_room = 10;
    EXPECT_EQ(gone.write(pattern(5000)), StreamOffer::TAKEN);
    ASSERT_GT(probe->output_waiting(kFd), 0u);
    probe->set_clock(1000 + options.send_timeout_ms + 1);
    probe->expire();
    EXPECT_TRUE(pipe.server_closed);
    server->run_calls_handed_in();
    std::string got = other.take();
    for (int round = 0; round < 100 && !got.ends_with("0\r\n\r\n"); ++round) {
        server->run_calls_handed_in();
        probe->read(kFd + 1, EPOLLOUT);
        got += other.take();
    }
    bool complete = false;
    EXPECT_TRUE(dechunk(body_of(got), &complete) == "before, one left, " + pattern(20'000));
    EXPECT_TRUE(complete);
    EXPECT_EQ(probe->state(kFd + 1), ConnectionState::IDLE);
    EXPECT_EQ(probe->budget_held(), probe->room_held());
    EXPECT_EQ(probe->budget_held(), 0u);
}

// A stream cut for a piece past its length, while earlier pieces still wait for a slow reader:
// its producer, told on_closed, writes to another stream at once. The cut piece's bytes stay
// behind the bytes that wait, and the reader gets the body in order up to the length.
TEST_F(StreamMemory, CutStreamWhoseProducerWritesElsewhereKeepsItsOrder) {
    start();
    MemoryPipe other;
    request_beside(other, "GET /stream HTTP/1.1\r\n\r\n");
    request("GET /stream?n=6000 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 2u);
    StreamAnswer cut = streams[1];
    StreamAnswer told = streams[0];
    cut.on_closed([told]() mutable { EXPECT_EQ(told.write("one was cut"), StreamOffer::TAKEN); });
    std::string got = pipe.take();
    pipe.peer_room = 1000;
    EXPECT_EQ(cut.write(pattern(5000)), StreamOffer::TAKEN);
    ASSERT_GT(probe->output_waiting(kFd), 0u);
    got += pipe.take();  // the reader takes some; the server has not been told of the room yet
    EXPECT_EQ(cut.write(pattern(2000, 1)), StreamOffer::TAKEN);  // 1000 past the length
    pipe.peer_room = MemoryPipe::kUnbounded;
    got += drain();
    EXPECT_TRUE(body_of(got) == (pattern(5000) + pattern(2000, 1)).substr(0, 6000));
    EXPECT_TRUE(pipe.peer_sees_end());
    server->run_calls_handed_in();
    probe->read(kFd + 1, EPOLLOUT);
    EXPECT_EQ(dechunk(body_of(other.take())), "one was cut");
}

// When the server goes, every stream closes before any producer is told: a producer that, told
// one stream closed, writes to or ends another reaches a stream already closed, and the server
// that is going sends nothing more and serves no request held behind it.
TEST_F(StreamMemory, ProducerToldAsTheServerGoesReachesNoOtherStream) {
    start();
    MemoryPipe other;
    request_beside(other, "GET /stream HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    request("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 2u);
    server->run_calls_handed_in();
    const std::string head = other.take();
    StreamAnswer stays = streams[0];
    StreamAnswer gone = streams[1];
    StreamOffer offer = StreamOffer::TAKEN;
    bool ended = true;
    gone.on_closed([stays, &offer, &ended]() mutable {
        offer = stays.write("one left");
        ended = stays.end();
    });
    probe.reset();
    server.reset();
    EXPECT_EQ(offer, StreamOffer::CLOSED);
    EXPECT_FALSE(ended);
    EXPECT_EQ(other.to_peer, "");
    EXPECT_TRUE(stays.closed());
}

// A client that leaves mid-stream stops the producer: the connection closes, on_closed runs,
// every later piece is refused, and nothing of the stream is left held.
TEST_F(StreamMemory, ClientThatLeavesStopsTheProducer) {
    start();
    pipe.peer_room = 1000;
    request("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    server->run_calls_handed_in();
    EXPECT_EQ(streams[0].write(pattern(50'000)), StreamOffer::TAKEN);
    server->run_calls_handed_in();
    EXPECT_GT(probe->output_waiting(kFd), 0u);
    pipe.close_peer();
    probe->read(kFd, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
    EXPECT_TRUE(pipe.server_closed);
    EXPECT_EQ(closed_told, 1);
    EXPECT_TRUE(streams[0].closed());
    EXPECT_EQ(streams[0].write("more"), StreamOffer::CLOSED);
    EXPECT_FALSE(streams[0].end());
    EXPECT_EQ(probe->budget_held(), 0u);
}

// Between pieces a stream is not idle: no time limit runs while nothing waits. Once bytes wait,
// the send limit holds the reader to taking them: past it the connection closes and the
// producer is told.
TEST_F(StreamMemory, SendLimitRunsOnlyWhileBytesWait) {
    ServerOptions options;
    options.idle_timeout_ms = options.send_timeout_ms = options.answer_timeout_ms = 1000;
    start(options);
    probe->set_clock(1000);
    request("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    server->run_calls_handed_in();
    pipe.take();
    probe->set_clock(100'000);
    probe->expire();
    EXPECT_FALSE(pipe.server_closed);
    EXPECT_EQ(probe->state(kFd), ConnectionState::STREAMING);

    pipe.peer_room = 10;
    EXPECT_EQ(streams[0].write(pattern(5000)), StreamOffer::TAKEN);
    server->run_calls_handed_in();
    ASSERT_GT(probe->output_waiting(kFd), 0u);
    probe->set_clock(100'000 + options.send_timeout_ms + 1);
    probe->expire();
    EXPECT_TRUE(pipe.server_closed);
    EXPECT_EQ(closed_told, 1);
}

// The last copy of a stream dropped without its end is a handler error: the client sees the
// body cut short (no last chunk) and the connection closed.
TEST_F(StreamMemory, DroppedStreamCutsTheBody) {
    start();
    request("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    streams[0].write("partial");
    streams.clear();
    const std::string got = drain();
    bool complete = true;
    EXPECT_EQ(dechunk(body_of(got), &complete), "partial");
    EXPECT_FALSE(complete);
    EXPECT_TRUE(pipe.peer_sees_end());
}

// Over a transport that cannot send files, a file body is read in pieces of at most the
// high-water mark: the client gets the range exactly, with its Content-Length, and the server
// never holds more than the mark of it.
TEST_F(StreamMemory, FileReadInPiecesWhereTheTransportCannotSendFiles) {
    ServerOptions options;
    options.output_high_water = 16 * 1024;
    start(options);
    file_bytes = pattern(300'000);
    file_offset = 1000;
    file_length = 250'000;
    pipe.peer_room = 3000;
    request("GET /file HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    std::string got;
    std::size_t most_room = 0;
    for (int round = 0; round < 100'000 && !got.ends_with("fast"); ++round) {
        most_room = std::max(most_room, probe->room_held());
        got += pipe.take();
        probe->read(kFd, EPOLLOUT);
    }
    EXPECT_NE(head_of(got).find("Content-Length: 250000\r\n"), std::string_view::npos);
    const std::string_view body = body_of(got);
    EXPECT_TRUE(body.substr(0, file_length) == std::string_view(file_bytes).substr(1000, 250'000));
    EXPECT_TRUE(got.ends_with("\r\n\r\nfast"));
    EXPECT_LE(most_room, 2 * options.output_high_water);
    EXPECT_EQ(probe->budget_held(), 0u);
}

// A file shorter than its range (it shrank) is cut where it ends and the connection closed.
TEST_F(StreamMemory, FileThatEndsEarlyClosesTheConnection) {
    start();
    file_bytes = pattern(5000);
    file_length = 9000;
    request("GET /file HTTP/1.1\r\n\r\n");
    const std::string got = drain();
    EXPECT_NE(head_of(got).find("Content-Length: 9000\r\n"), std::string_view::npos);
    EXPECT_EQ(body_of(got), file_bytes);
    EXPECT_TRUE(pipe.server_closed);
}

// What a client reads with every head taken out: the bodies, one after the other.
std::string bodies_of(std::string_view got) {
    std::string bodies;
    for (std::size_t at = 0; at < got.size();) {
        const std::size_t head = got.find("HTTP/1.1 ", at);
        bodies.append(got.substr(at, head - at));
        if (head == std::string_view::npos) break;
        at = got.find("\r\n\r\n", head) + 4;
    }
    return bodies;
}

struct FileCase {
    const char* name;
    const char* requests;  // a request for /fast follows them
    std::int32_t status;
    std::size_t body_before;  // bytes of a /big answer before the file's
    bool file_sent;
};

void PrintTo(const FileCase& row, std::ostream* out) { *out << row.name; }

struct FileBodies : StreamMemory, testing::WithParamInterface<FileCase> {};

// A file body, sent or not (HEAD, 304), behind a body of its own or not, leaves in order with
// the request pipelined behind it answered after it; the budget counts what the connection holds
// all along and nothing once all is out; and the file is closed once its answer is out, not
// when the server next serves a request.
TEST_P(FileBodies, LeaveInOrderAndCloseTheirFile) {
    const FileCase& row = GetParam();
    ServerOptions options;
    options.output_high_water = 16 * 1024;
    start(options);
    file_bytes = pattern(100'000, 3);
    file_offset = 10;
    file_length = 90'000;
    file_status = row.status;
    pipe.peer_room = 3000;
    request(std::string(row.requests) + "GET /fast HTTP/1.1\r\n\r\n");
    std::string got;
    for (int round = 0; round < 100'000 && !got.ends_with("\r\n\r\nfast"); ++round) {
        ASSERT_EQ(probe->budget_held(), probe->room_held());
        got += pipe.take();
        probe->read(kFd, EPOLLOUT);
    }
    std::string expected = pattern(row.body_before);
    if (row.file_sent) expected += file_bytes.substr(10, 90'000);
    expected += "fast";
    EXPECT_TRUE(bodies_of(got) == expected) << bodies_of(got).size() << " for " << expected.size();
    EXPECT_EQ(probe->state(kFd), ConnectionState::IDLE);
    EXPECT_EQ(probe->budget_held(), 0u);

    // The same as the connection's last answers: nothing that comes after frees the file.
    request(row.requests);
    got = drain();
    EXPECT_TRUE(bodies_of(got) == expected.substr(0, expected.size() - 4));
    EXPECT_EQ(probe->state(kFd), ConnectionState::IDLE);
    EXPECT_EQ(probe->budget_held(), 0u);
    ASSERT_NE(file_fd, -1);
    EXPECT_EQ(fcntl(file_fd, F_GETFD), -1) << "the file is still open";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileBodies,
    testing::Values(FileCase{"Get", "GET /file HTTP/1.1\r\n\r\n", 200, 0, true},
                    FileCase{"Head", "HEAD /file HTTP/1.1\r\n\r\n", 200, 0, false},
                    FileCase{"NotModified", "GET /file HTTP/1.1\r\n\r\n", 304, 0, false},
                    FileCase{"BehindABody",
                             "GET /big?n=20000 HTTP/1.1\r\n\r\nGET /file HTTP/1.1\r\n\r\n",
                             200, 20'000, true},
                    FileCase{"BehindASmallBody",
                             "GET /big?n=300 HTTP/1.1\r\n\r\nGET /file HTTP/1.1\r\n\r\n", 200,
                             300, true}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// A client that leaves while its file is sent: the connection closes, the file with it, and
// nothing stays counted.
TEST_F(StreamMemory, FileOfAClientThatLeavesIsClosed) {
    ServerOptions options;
    options.output_high_water = 16 * 1024;
    start(options);
    file_bytes = pattern(200'000);
    file_length = 200'000;
    pipe.peer_room = 3000;
    request("GET /file HTTP/1.1\r\n\r\n");
    EXPECT_GT(probe->output_waiting(kFd), 0u);
    EXPECT_EQ(probe->budget_held(), probe->room_held());
    pipe.close_peer();
    probe->read(kFd, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
    EXPECT_TRUE(pipe.server_closed);
    EXPECT_EQ(probe->budget_held(), 0u);
    EXPECT_EQ(fcntl(file_fd, F_GETFD), -1) << "the file is still open";
}

// An ordinary answer is weighed against the budget when its handler returns, a connection's
// first included: one that does not fit is answered 503 and nothing of it is held; one that
// fits goes out whole.
TEST_F(StreamMemory, AnswerThatDoesNotFitTheBudgetIs503) {
    ServerOptions options;
    options.memory_budget = 1024 * 1024;
    start(options);
    request("GET /big?n=2000000 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(probe->budget_held(), probe->room_held());
    const std::string refused = drain();
    EXPECT_EQ(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u) << refused.substr(0, 200);
    EXPECT_LT(refused.size(), 200u);
    probe->close(kFd);
    EXPECT_EQ(probe->budget_held(), 0u);

    MemoryPipe second;
    probe->track(kFd + 1, memory_end(kFd + 1, second));
    second.peer_room = 10'000;
    second.send("GET /big?n=500000 HTTP/1.1\r\n\r\n");
    probe->read(kFd + 1, EPOLLIN);
    EXPECT_LE(probe->budget_held(), options.memory_budget);
    std::string got;
    for (int round = 0; round < 10'000 && body_of(got).size() < 500'000; ++round) {
        got += second.take();
        probe->read(kFd + 1, EPOLLOUT);
    }
    EXPECT_TRUE(body_of(got) == pattern(500'000));
    EXPECT_EQ(probe->state(kFd + 1), ConnectionState::IDLE);
    EXPECT_EQ(probe->budget_held(), 0u);  // nothing of the large answer is kept once it is out
}

// A server on a socket of 127.0.0.1, its loop on a thread of its own.
struct StreamSocket : testing::Test {
    void start(ServerOptions options = {}) {
        options.listen = {ListenAddress{"127.0.0.1", 0}};
        server = std::make_unique<HttpServer>(options, router);
        ASSERT_TRUE(server->start()) << server->start_error;
        loop = std::thread([this] { server->run(); });
    }
    ~StreamSocket() override {
        if (loop.joinable()) {
            server->stop();
            loop.join();
        }
    }
    // What one read brings within 5 s; empty at the peer's end or the timeout.
    static std::string read_some(int fd) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 5000) <= 0) return {};
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }
    // Reads until the peer closes, at least `want` bytes have come, or a read times out.
    static std::string read_until(int fd, std::size_t want) {
        std::string got;
        while (got.size() < want) {
            const std::string more = read_some(fd);
            if (more.empty()) break;
            got += more;
        }
        return got;
    }

    Router router;
    std::unique_ptr<HttpServer> server;
    std::thread loop;
};

// A file body over a socket goes by sendfile: the range arrives exactly, and the connection
// serves the next request after it.
TEST_F(StreamSocket, FileBodyBySendfile) {
    Watchdog watchdog;
    const std::string bytes = pattern(3 * 1024 * 1024 + 17);
    router.get("/file", [&bytes](const HttpRequest&, HttpResponse& response) {
        set_file_body(response, file_with(bytes), 5, bytes.size() - 5);
    });
    router.get("/fast", [](const HttpRequest&, HttpResponse& response) { response.body = "fast"; });
    start();
    const int fd = connect_to(server->port);
    const std::string ask = "GET /file HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    std::string got;
    while (!got.ends_with("\r\n\r\nfast")) {
        const std::string more = read_some(fd);
        if (more.empty()) break;
        got += more;
    }
    const std::string_view body = body_of(got);
    EXPECT_TRUE(body.substr(0, bytes.size() - 5) == std::string_view(bytes).substr(5));
    EXPECT_TRUE(got.ends_with("\r\n\r\nfast"));
    close(fd);
}

// A file that shrinks while it is sent by the kernel is cut where it now ends, and the
// connection closed: the client sees fewer bytes than Content-Length, then the end.
TEST_F(StreamSocket, FileThatShrinksWhileSentIsCut) {
    Watchdog watchdog;
    constexpr std::size_t kSize = 64 * 1024 * 1024;
    const int file = file_with(pattern(kSize));
    router.get("/file", [file](const HttpRequest&, HttpResponse& response) {
        set_file_body(response, dup(file), 0, kSize);
    });
    start();
    const int small = 32 * 1024;
    const int client = connect_to(server->port);
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const std::string ask = "GET /file HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(client, ask.data(), ask.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ask.size()));
    std::string got = read_until(client, 100'000);
    ASSERT_EQ(ftruncate(file, 8 * 1024 * 1024), 0);
    got += read_until(client, kSize * 2);
    EXPECT_NE(head_of(got).find("Content-Length: 67108864\r\n"), std::string_view::npos);
    EXPECT_LT(body_of(got).size(), kSize);
    EXPECT_GE(body_of(got).size(), 100'000u - head_of(got).size());
    pollfd entry{client, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1);
    char byte = 0;
    EXPECT_EQ(recv(client, &byte, 1, 0), 0);  // the end, not a hang at the missing bytes
    close(client);
    close(file);
}

// A handler hands its answer to another thread, which starts a stream on it, and then throws:
// the client is answered 500 and the stream is closed, and the loop, which answers the throw,
// does not read what the other thread wrote meanwhile (run under ThreadSanitizer, which sees a
// read of it). The flag between the two threads is relaxed, so that it orders nothing.
TEST_F(StreamSocket, HandlerThatThrowsAfterAnotherThreadStartedItsStream) {
    Watchdog watchdog;
    std::atomic<bool> started{false};
    std::atomic<bool> closed{false};
    std::mutex lock;
    std::thread producer;
    router.get("/throws", [&](const HttpRequest& request, HttpResponse&) {
        std::unique_lock<std::mutex> guard(lock);
        producer = std::thread([&started, &closed, later = answer_later(request)]() mutable {
            StreamAnswer stream = stream_later(later, HttpResponse{});
            stream.on_closed([&closed] { closed.store(true); });
            started.store(true, std::memory_order_relaxed);
            for (int i = 0; i < 5000 && !stream.closed(); ++i) {
                (void)stream.write("piece");
                std::this_thread::sleep_for(1ms);
            }
        });
        guard.unlock();
        while (!started.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(1ms);
        }
        throw std::runtime_error("after the stream started");
    });
    start();
    const int client = connect_to(server->port);
    const std::string ask = "GET /throws HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(client, ask.data(), ask.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ask.size()));
    const std::string got = read_some(client);
    EXPECT_EQ(got.find("HTTP/1.1 500 Internal Server Error\r\n"), 0u) << got;
    EXPECT_EQ(got.find("piece"), std::string::npos) << got;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (producer.joinable()) producer.join();
    }
    EXPECT_TRUE(closed.load());
    close(client);
}

// A stream driven from another thread through the later-answer token: the producer writes as
// fast as it may, waits for room when refused, ends; the client, which reads nothing until the
// producer has been refused and slowly after, gets every byte in order. Run under
// ThreadSanitizer too.
TEST_F(StreamSocket, StreamFromAnotherThread) {
    Watchdog watchdog;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<LaterAnswer> taken;
    router.get("/feed", [&](const HttpRequest& request, HttpResponse&) {
        std::lock_guard<std::mutex> guard(lock);
        taken.push_back(answer_later(request));
        changed.notify_all();
    });
    ServerOptions options;
    options.output_high_water = 32 * 1024;
    start(options);
    const int client = connect_to(server->port);
    const int small = 32 * 1024;
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const std::string ask = "GET /feed HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(client, ask.data(), ask.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ask.size()));
    constexpr std::size_t kPieces = 2000;  // 10 MB: more than the kernel's buffers hold
    constexpr std::size_t kPiece = 5000;
    std::atomic<std::size_t> refusals{0};
    std::thread producer([&] {
        LaterAnswer later;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait_for(guard, 10s, [&] { return !taken.empty(); });
            if (taken.empty()) return;
            later = std::move(taken[0]);
        }
        HttpResponse head;
        head.content_type = "application/octet-stream";
        StreamAnswer stream = stream_later(later, std::move(head));
        std::mutex room_lock;
        std::condition_variable room;
        bool has_room = false;
        stream.on_room([&] {
            std::lock_guard<std::mutex> guard(room_lock);
            has_room = true;
            room.notify_all();
        });
        for (std::size_t i = 0; i < kPieces;) {
            const StreamOffer offer = stream.write(pattern(kPiece, i));
            if (offer == StreamOffer::CLOSED) return;
            if (offer == StreamOffer::TAKEN) {
                ++i;
                continue;
            }
            ++refusals;
            std::unique_lock<std::mutex> guard(room_lock);
            room.wait_for(guard, 100ms, [&] { return has_room; });
            has_room = false;
        }
        stream.end();
        stream.on_room(nullptr);
    });
    for (int i = 0; i < 1000 && refusals.load() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::string got;
    bool complete = false;
    std::string body;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!got.ends_with("\r\n0\r\n\r\n") && std::chrono::steady_clock::now() < deadline) {
        const std::string more = read_some(client);
        if (more.empty()) break;
        got += more;
    }
    body = dechunk(body_of(got), &complete);
    producer.join();
    std::string expected;
    for (std::size_t i = 0; i < kPieces; ++i) expected += pattern(kPiece, i);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(body == expected) << body.size() << " of " << expected.size();
    EXPECT_GT(refusals.load(), 0u);
    close(client);
}

// What `command` prints, and whether it ended with status 0.
std::pair<std::string, bool> output_of(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", false};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    return {out, pclose(pipe) == 0};
}

bool has_program(const std::string& check) {
    return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

// Reads one answer to GET `path` with h11: in HTTP/1.1 as h11 asks, chunked; in HTTP/1.0 from
// request bytes written by hand, the body ended by the close. Prints the body; fails unless h11
// saw the answer end.
constexpr const char* kH11Reader = R"(
import socket, sys, h11
port, path, version = int(sys.argv[1]), sys.argv[2], sys.argv[3]
client = h11.Connection(h11.CLIENT)
request = client.send(h11.Request(method="GET", target=path, headers=[("Host", "test")]))
client.send(h11.EndOfMessage())
sock = socket.create_connection(("127.0.0.1", port), timeout=10)
if version == "1.0":
    request = ("GET %s HTTP/1.0\r\nHost: test\r\n\r\n" % path).encode()
sock.sendall(request)
body = b""
while True:
    event = client.next_event()
    if event is h11.NEED_DATA:
        client.receive_data(sock.recv(65536))
    elif isinstance(event, h11.Data):
        body += event.data
    elif isinstance(event, h11.EndOfMessage):
        break
    elif isinstance(event, h11.ConnectionClosed):
        sys.exit(3)
sys.stdout.write(body.decode())
)";

// Chunked and close-delimited bodies of a stream, read back by curl and by h11: each client gets
// the body whole and sees its end.
TEST_F(StreamSocket, ChunkedAndCloseDelimitedBodiesReadByCurlAndH11) {
    Watchdog watchdog(60);
    const bool curl = has_program("curl --version");
    const bool h11 = has_program("/usr/bin/python3 -c 'import h11'");
    if (!curl || !h11) {
        GTEST_SKIP() << "needs curl and python3-h11 (scripts/test installs them)";
    }
    std::string expected;
    for (int i = 1; i <= 300; ++i) expected += "line " + std::to_string(i) + "\n";
    router.get("/count", [](const HttpRequest& request, HttpResponse&) {
        StreamAnswer stream = stream_answer(request, HttpResponse{});
        auto next = std::make_shared<int>(1);
        // One line a timer tick, so that the body comes in many reads.
        EpollSocket* loop = event_loop_of(request);
        auto timer = std::make_shared<TimerId>(0);
        *timer = loop->add_timer(1, [stream, next, loop, timer]() mutable {
            for (int i = 0; i < 30; ++i, ++*next) {
                stream.write("line " + std::to_string(*next) + "\n");
            }
            if (*next > 300) {
                stream.end();
                loop->cancel_timer(*timer);
            }
        }, true);
    });
    start();
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port) + "/count";
    const std::string h11_run = "/usr/bin/python3 -c '" + std::string(kH11Reader) + "' " +
                                std::to_string(server->port) + " /count ";
    struct Client {
        const char* name;
        std::string command;
    };
    for (const Client& client : {Client{"curl 1.1", "curl -sS --max-time 10 " + url},
                                 Client{"curl 1.0", "curl -sS --http1.0 --max-time 10 " + url},
                                 Client{"h11 1.1", h11_run + "1.1"},
                                 Client{"h11 1.0", h11_run + "1.0"}}) {
        const auto [out, ok] = output_of(client.command);
        EXPECT_TRUE(ok) << client.name;
        EXPECT_TRUE(out == expected) << client.name << ": " << out.size() << " bytes";
    }
}

}  // namespace
