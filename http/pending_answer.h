#pragma once

// What the server and a LaterAnswer share: the request's own copy, where its answer goes, and
// whether it is still awaited. The server touches `http` and `fd` on its loop's thread only;
// every other thread goes through `phase` and the loop's inbox.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <hs/http/http_types.h>
#include <hs/http/later_answer.h>
#include "http/http_connection.h"

namespace hs {

struct LoopInbox;

enum class AnswerPhase : std::uint8_t {
    WAITING,    // nobody has given the answer yet
    GIVEN,      // an answer (or its failure) is on its way to the loop
    ABANDONED,  // the connection ended or the time ran out: nothing will be sent
};

// Room in the state itself for the copy of a typical request, its header map included, so that
// an answer given later costs one allocation; a larger request continues on the heap.
inline constexpr std::size_t kPendingArenaBytes = 2048;

struct PendingAnswer {
    // Provided, so that making one does not zero its arena first.
    PendingAnswer() {}

    int fd = -1;
    HttpConnections* http = nullptr;
    std::shared_ptr<LoopInbox> inbox;
    alignas(std::max_align_t) std::array<std::byte, kPendingArenaBytes> arena;
    std::pmr::monotonic_buffer_resource memory{arena.data(), arena.size()};
    std::pmr::string text{&memory};  // the request's bytes, which `request` points into
    HttpRequest request{&memory};
    RequestOrigin origin;  // the copy's: no connection, the peer as it was
    std::pmr::string peer_text{&memory};
    std::size_t charged = 0;  // what the budget counts for it while its connection waits
    std::atomic<AnswerPhase> phase{AnswerPhase::WAITING};
    // The copies of the LaterAnswer: when the last goes with the answer not given, it is the
    // handler's error.
    std::atomic<std::size_t> owners{0};
    std::mutex lock;  // guards `abandoned_callback`
    std::function<void()> abandoned_callback;
    // The outcome, written by whoever gave it before it is handed to the loop: the answer, or
    // what failed.
    HttpResponse answer;
    std::string failure;
    bool failed = false;
    // The loop's thread, and (touched on it alone) whether the handler that took the answer is
    // still running and whether the outcome came on this thread meanwhile: it then leaves as the
    // handler's own answer would, with no call handed to the loop.
    std::thread::id loop_thread;
    bool in_handler = false;
    bool given_in_handler = false;

    // On the loop's thread: nothing will be sent; tells whoever asked to be told.
    void abandon();
    // Hands the answer's outcome to the loop: a response, or (null) a handler error with what
    // failed. False when it is not awaited any more or the loop takes no more calls.
    bool hand_over(std::shared_ptr<PendingAnswer> self, HttpResponse* response,
                   std::string_view what_failed);
};

// On the loop's thread: the outcome of a pending answer reaches its connection (defined with the
// dispatch, which writes every answer).
void deliver_later_answer(const std::shared_ptr<PendingAnswer>& state);

// On the loop's thread: the answer `fd` waits for did not come in time. Answers "503 Service
// Unavailable" for it and returns true; false when `fd` waits for room in the pool instead.
bool answer_overdue(HttpConnections& http, int fd);

// The callable on_pool makes: runs `handler` on the server's pool.
struct PooledHandler {
    std::shared_ptr<const Handler> handler;
    void operator()(const HttpRequest& request, HttpResponse& response) const;
};

}  // namespace hs
