#pragma once

// What a StreamAnswer and the server share. Producers on any thread touch the fields under
// `lock` and `phase`; the rest belongs to the loop's thread, where every piece is framed and
// queued.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <hs/http/stream_answer.h>
#include "http/response_writer.h"

namespace hs {

struct HttpConnections;
struct LoopInbox;

enum class StreamPhase : std::uint8_t {
    OPEN,    // pieces are taken
    ENDED,   // end was called: the pieces before it still go out
    CLOSED,  // over: nothing more is sent
};

struct StreamState {
    // Set before the stream is shared, read-only after.
    std::shared_ptr<LoopInbox> inbox;
    std::thread::id loop_thread;
    std::size_t mark = 0;  // the connection's output high-water mark

    std::atomic<StreamPhase> phase{StreamPhase::OPEN};
    // Calls for this stream handed to the loop's inbox and not yet run: while there are any, a
    // call made on the loop's thread queues behind them, so that pieces and the end keep the
    // order they were offered in.
    std::atomic<std::uint32_t> calls_in_inbox{0};
    std::mutex lock;  // guards the fields up to the loop's own
    std::size_t posted = 0;   // bytes offered and not yet queued by the loop
    std::size_t waiting = 0;  // bytes of the connection's output waiting, as the loop last saw
    bool room_wanted = false;
    std::function<void()> room_callback;
    std::function<void()> closed_callback;

    // The loop's own: the connection, once the head is out, and how its body is framed.
    int fd = -1;
    HttpConnections* http = nullptr;
    BodyFraming framing = BodyFraming::CHUNKED;
    std::uint64_t length = kUnknownLength;
    std::uint64_t sent = 0;
    bool closes_after = false;  // the connection closes after the body

    bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread; }
    // On the loop's thread: the stream is over; tells the producer, unless it ended it.
    void close_on_loop(bool tell);
};

// What every copy of a StreamAnswer shares: when the last goes without end, the body is cut.
struct StreamOwner {
    std::shared_ptr<StreamState> state;
    ~StreamOwner();
};

// On the loop's thread: a stream's head went out for `fd`; its pieces follow.
void attach_stream(HttpConnections& http, int fd, const std::shared_ptr<StreamState>& stream);

}  // namespace hs
