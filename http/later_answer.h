#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <hs/http/http_types.h>

namespace hs {

struct EpollSocket;
struct PendingAnswer;

// The answer to one request, taken out of its handler to be given later: from another thread,
// from a timer, once what it waits for has come. A handler takes it with answer_later; the
// response the handler fills is then not sent, and the server waits for this one.
//
//     router.get("/report", [&work](const hs::HttpRequest& request, hs::HttpResponse&) {
//         work.submit([later = hs::answer_later(request)]() mutable {
//             hs::HttpResponse response;
//             response.body = build_report(later.request());
//             later.give(std::move(response));
//         });
//     });
//
// While an answer is awaited, the connection's later requests wait behind it (their answers keep
// request order) and nothing more is read from it; every other connection goes on. The wait is
// held to ServerOptions::answer_timeout_ms: past it the client is answered "503 Service
// Unavailable" and this answer, if it comes, is dropped. A LaterAnswer destroyed without an
// answer is a handler error: the client is answered "500 Internal Server Error", as for a
// handler that threw.
//
// Copies of a LaterAnswer share its one answer (so that it fits in a std::function): the first
// to give it gives it, and when the last copy goes without it given, that is the handler error.
// Each copy is used by one thread at a time; each call says whether copies may make it from
// any thread.
struct LaterAnswer {
    LaterAnswer() = default;
    LaterAnswer(const LaterAnswer& other);
    LaterAnswer(LaterAnswer&& other);
    LaterAnswer& operator=(LaterAnswer other) noexcept;
    ~LaterAnswer();

    // Thread-safe. Hands the answer to the server, which sends it from its loop's thread; this
    // copy is then empty. Returns false when the answer will not be sent: the connection
    // has ended (its peer left, a time limit passed, the server stopped), the answer's time ran
    // out, or it was given already. True means it went to the loop, which sends it unless the
    // connection ends first.
    bool give(HttpResponse response);

    // Thread-safe. The request as the handler saw it, views and the helpers of
    // <hs/http/request_helpers.h> included (the peer's address is the one it had). Its bytes
    // are this answer's own: it lives until the answer is given or this LaterAnswer is
    // destroyed, whatever becomes of the connection. Route parameter names point into the router.
    const HttpRequest& request() const;

    // Thread-safe. True once the answer can no longer be sent: its connection ended or its time
    // ran out, so the work behind it may stop.
    bool abandoned() const;
    // Thread-safe. `callback` runs once, on the loop's thread, when the answer is abandoned; at
    // once, on the calling thread, when it already is. It must not throw.
    void on_abandoned(std::function<void()> callback);

    // Whether this copy holds an answer (empty once it gave it, or when made empty).
    explicit operator bool() const { return state != nullptr; }

    std::shared_ptr<PendingAnswer> state;

private:
    void let_go();
};

// Takes the answer to `request` out of the handler that is running for it, on the loop's thread.
// What the request points into is copied (and counted in the server's memory budget) as soon as
// the answer may outlive the handler: when the LaterAnswer is first copied or moved, or the
// handler returns without having given it; an answer given at once in the handler copies
// nothing. Copies and moves may throw std::bad_alloc for that copy. Throws std::logic_error for a request that is not being served
// by a server, or whose answer was taken already.
LaterAnswer answer_later(const HttpRequest& request);

// The event loop of the server serving `request`, for its timers and run_on_loop
// (<hs/server/epoll_socket.h>); null for a request that is not being served by a server. Valid
// while the server lives; call it on the loop's thread, in the handler.
EpollSocket* event_loop_of(const HttpRequest& request);

// Marks `handler` to run on the server's pool of threads (ServerOptions::handler_threads) instead
// of its loop: it is written as any handler is, may block, and its answer goes back to the loop
// and out in request order. A server whose router has such a route and no pool fails to start.
// A handler that throws on the pool is answered 500, as on the loop.
Handler on_pool(Handler handler);

}  // namespace hs
