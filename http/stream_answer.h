#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <hs/http/http_types.h>
#include <hs/http/later_answer.h>

namespace hs {

struct StreamOwner;

// What became of a piece offered to a stream.
enum class StreamOffer : std::uint8_t {
    TAKEN,   // on its way to the client
    FULL,    // refused: the connection holds its output high-water mark; on_room's callback runs
             // once there is room
    CLOSED,  // refused: the stream is over (ended, the client left, a time limit, a fault)
};

// The length of a stream's body when it is not known in advance.
inline constexpr std::uint64_t kUnknownLength = std::numeric_limits<std::uint64_t>::max();

// An answer whose head leaves first and whose body follows in pieces, from the loop's thread or
// any other, at the pace the client reads:
//
//     router.get("/feed", [](const hs::HttpRequest& request, hs::HttpResponse&) {
//         hs::HttpResponse head;
//         head.content_type = "text/event-stream";
//         hs::StreamAnswer stream = hs::stream_answer(request, std::move(head));
//         stream.write("data: hello\n\n");
//         ... keep `stream` (a timer, another thread), write more, then stream.end()
//     });
//
// The body is framed by its length: with a known `length`, Content-Length (a producer that ends
// short of it has the connection closed; a piece past it is cut at the length, a handler error,
// and the connection closed); without one, chunked for an HTTP/1.1 client, with optional
// trailers, and for an HTTP/1.0 client a body the connection's close ends. An answer to HEAD,
// and a 204 or 304, is its head alone: the stream is closed as soon as the head is out.
//
// Back-pressure: a piece offered while the connection holds its output high-water mark
// (ServerOptions::output_high_water, counted in the memory budget) is refused with FULL, and the
// callback of on_room runs when there is room again; so a stream holds at most about that mark
// (and the piece that reached it) whatever it sends. While bytes wait, the client must take them
// within the send limit (ServerOptions::send_timeout_ms), or the connection closes; between
// pieces nothing waits, and no limit runs. Requests the client sends behind a stream wait until
// it ends.
//
// The stream closes when it ends, when the client leaves or stops reading, when it breaks a rule
// above, and when the server stops: from then on write refuses every piece, and the callback of
// on_closed runs (unless end came first). When the last copy of a StreamAnswer goes without end,
// that is a handler error: the connection closes after what was sent, so the client sees the body
// cut short.
//
// Copies share one stream. Every call is thread-safe; callbacks run on the loop's thread.
struct StreamAnswer {
    // Thread-safe. Offers the next bytes of the body. A piece is taken whole or not at all; an
    // empty piece is taken and sends nothing.
    StreamOffer write(std::string piece);
    // Thread-safe. Ends the body after the pieces taken so far; `trailers` (a chunked body's
    // trailer section, RFC 9112 section 7.1.2; ignored otherwise) follow the rules of
    // HttpResponse::headers, and one that breaks them closes the connection before the body's
    // end. Returns false when the stream was over already.
    bool end(ResponseHeaders trailers = {});
    // Thread-safe. `callback` runs on the loop's thread each time there is room after a write
    // returned FULL. It may write. Replaces an earlier one; must not throw.
    void on_room(std::function<void()> callback);
    // Thread-safe. `callback` runs once, on the loop's thread, when the stream closes without
    // having been ended (the client left, a time limit, a fault, the server stopped); at once, on
    // the calling thread, when it already has. Must not throw.
    void on_closed(std::function<void()> callback);
    // Thread-safe. True once write refuses every piece.
    bool closed() const;

    explicit operator bool() const { return owner != nullptr; }

    std::shared_ptr<StreamOwner> owner;
};

// In a handler, on the loop's thread: answers `request` with `head` (its status and fields; its
// `body` is not sent) and a body of `length` bytes (kUnknownLength: unknown) that follows through
// the StreamAnswer. The response the handler fills is not sent. The head passes the checks of
// HttpResponse (http_types.h): one that breaks them is answered 500 and the stream is closed.
// Throws std::logic_error as answer_later does.
StreamAnswer stream_answer(const HttpRequest& request, HttpResponse head,
                           std::uint64_t length = kUnknownLength);

// Thread-safe. The same for an answer taken with answer_later, which `later` then gives: from
// another thread, once the head is known. A stream whose answer can no longer be sent (its
// connection ended, its time ran out) is returned closed. Throws std::logic_error for an empty
// `later` (its answer given already).
StreamAnswer stream_later(LaterAnswer& later, HttpResponse head,
                          std::uint64_t length = kUnknownLength);

}  // namespace hs
