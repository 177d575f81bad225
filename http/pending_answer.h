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
struct StreamState;

enum class AnswerPhase : std::uint8_t {
    WAITING,    // nobody has given the answer yet
    GIVEN,      // an answer (or its failure) is on its way to the loop
    ABANDONED,  // the connection ended or the time ran out: nothing will be sent
};

// Room for the copy of a typical request, its field lines included, in the one block that holds
// it; a larger request continues on the heap.
inline constexpr std::size_t kPendingArenaBytes = 2048;

// The request's own copy, made only when its answer may outlive the handler.
struct KeptRequest {
    // Provided, so that making one does not zero its arena first.
    KeptRequest() {}

    alignas(std::max_align_t) std::array<std::byte, kPendingArenaBytes> arena;
    std::pmr::monotonic_buffer_resource memory{arena.data(), arena.size()};
    std::pmr::string text{&memory};  // the request's bytes, which `request` points into
    std::pmr::string peer_text{&memory};
    std::pmr::string tls_server_name{&memory};
    HttpRequest request{&memory};
    RequestOrigin origin;  // the copy's: no connection, the peer as it was
};

struct PendingAnswer {
    int fd = -1;
    HttpConnections* http = nullptr;
    std::shared_ptr<LoopInbox> inbox;
    // The connection's output high-water mark, for a stream started from another thread, which
    // may outlive `http`.
    std::size_t output_high_water = 0;
    // The request the handler is serving, valid while it runs; copied into `kept_copy` only
    // when the answer may outlive the handler (a copy or move of its LaterAnswer, or the
    // handler's return without it), so that an answer given at once copies nothing and the
    // state stays small.
    const HttpRequest* source = nullptr;
    std::unique_ptr<KeptRequest> kept_copy;
    std::atomic<bool> kept{false};
    std::size_t charged = 0;  // what the budget counts for it while its connection waits
    std::atomic<AnswerPhase> phase{AnswerPhase::WAITING};
    // The copies of the LaterAnswer: when the last goes with the answer not given, it is the
    // handler's error.
    std::atomic<std::size_t> owners{0};
    std::mutex lock;  // guards `abandoned_callback`, the keeping of the request, and `stream`
                      // where it is set
    std::function<void()> abandoned_callback;
    // The outcome, written by whoever gave it before it is handed to the loop: the answer, or
    // what failed.
    HttpResponse answer;
    std::string failure;
    bool failed = false;
    // Set when `answer` is the head of a stream, whose body follows through this state.
    std::shared_ptr<StreamState> stream;
    // The loop's thread, and (touched on it alone) whether the handler that took the answer is
    // still running and whether the outcome came on this thread meanwhile: it then leaves as the
    // handler's own answer would, with no call handed to the loop.
    std::thread::id loop_thread;
    bool in_handler = false;
    bool given_in_handler = false;

    // On the loop's thread: nothing will be sent; tells whoever asked to be told.
    void abandon();
    // Copies the request the handler serves into the state, once; while that handler runs.
    void keep_request();
    // The request: the state's copy once kept, the handler's own before.
    const HttpRequest& current_request() const {
        return kept.load(std::memory_order_acquire) ? kept_copy->request : *source;
    }
    // Hands the answer's outcome to the loop: a response (with `stream`, the head of that
    // stream), or (null) a handler error with what failed. False when it is not awaited any more
    // or the loop takes no more calls; `stream` is then not taken.
    bool hand_over(const std::shared_ptr<PendingAnswer>& self, HttpResponse* response,
                   std::string_view what_failed, std::shared_ptr<StreamState> stream = nullptr);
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
