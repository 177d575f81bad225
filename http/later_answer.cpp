/*
 * Lets the answer to a request be given after its handler has returned, from whatever thread holds
 * the handle. answer_later makes one shared state, leaves it in the request's origin for the
 * connection side and returns a counted handle to it. Giving, dropping the last handle and
 * abandoning all compete for the state's phase, and the first to move it from WAITING decides the
 * outcome. An answer given elsewhere than in the handler on the loop's thread is posted through
 * the inbox. Copying or moving a handle first copies the request, whose views end with the
 * handler.
 */
#include <hs/http/later_answer.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include <hs/http/request_helpers.h>

#include "base/check.h"
#include "base/handler_pool.h"
#include "http/pending_answer.h"
#include "server/connection_io.h"
#include "server/loop_inbox.h"

namespace hs {

namespace {

// `view` moved from `from` into `to`, which holds the same bytes.
std::string_view rebased(std::string_view view, std::string_view from, std::string_view to) {
    // An empty view may point nowhere, so no offset is taken from it. Otherwise a view starting 4
    // bytes into `from` starts 4 bytes into `to`.
    if (view.empty()) {
        return {};
    }
    const auto offset = static_cast<std::size_t>(view.data() - from.data());
    HS_CHECK(view.data() >= from.data() && offset + view.size() <= from.size());
    return std::string_view(to.data() + offset, view.size());
}

// The request's copy, with views into its own bytes, and the peer as the connection knows it.
// Made on the thread that holds the answer while the handler runs: the loop's, or one the
// handler waits for.
std::unique_ptr<KeptRequest> copy_request(const HttpRequest& request) {
    auto kept = std::make_unique<KeptRequest>();
    const std::string_view from = request.origin->text;
    kept->text.assign(from);
    // Taken once the text is complete: the views below point into this buffer, so `kept->text`
    // must not change afterwards.
    const std::string_view to = kept->text;
    HttpRequest& copy = kept->request;
    copy.method = request.method;
    copy.path = rebased(request.path, from, to);
    copy.query = rebased(request.query, from, to);
    copy.version = rebased(request.version, from, to);
    copy.body = rebased(request.body, from, to);
    copy.headers.reserve(request.headers.size());
    for (const RequestField& field : request.headers) {
        copy.headers.push_back({rebased(field.name, from, to), rebased(field.value, from, to)});
    }
    for (const RouteParams::Entry& param : request.params) {
        // Only the value is rebased; the name is a view into the router, not into the request's
        // bytes.
        copy.params.insert_or_assign(param.name, rebased(param.value, from, to));
    }
    copy.content_length = request.content_length;
    copy.keep_alive = request.keep_alive;
    kept->peer_text.assign(peer_address(request));
    kept->origin.peer_text = kept->peer_text;
    kept->origin.peer_port = peer_port(request);
    kept->origin.tls = came_over_tls(request);
    kept->tls_server_name.assign(tls_server_name(request));
    kept->origin.tls_server_name = kept->tls_server_name;
    // `io` and `http` are not filled in for the copy, and answer_later refuses a request whose
    // origin has no `http`.
    copy.origin = &kept->origin;
    return kept;
}

}  // namespace

void PendingAnswer::abandon() {
    AnswerPhase expected = AnswerPhase::WAITING;
    if (!phase.compare_exchange_strong(expected, AnswerPhase::ABANDONED)) {
        phase.store(AnswerPhase::ABANDONED);  // an answer on its way is dropped on arrival
        return;
    }
    std::function<void()> callback;
    {
        // The callback is taken out under the lock but run outside it, since one that calls
        // on_abandoned would lock the same mutex again. The phase changed before this, so a
        // callback registered too late to be found here is run by on_abandoned itself.
        std::lock_guard<std::mutex> guard(lock);
        callback.swap(abandoned_callback);
    }
    if (callback) {
        callback();
    }
}

void PendingAnswer::keep_request() {
    if (kept.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    // Looked at again under the lock, as another thread may have made the copy meanwhile. The
    // release store after it pairs with the acquire load above: whoever reads true also sees the
    // finished copy.
    if (!kept.load(std::memory_order_relaxed)) {
        kept_copy = copy_request(*source);
        kept.store(true, std::memory_order_release);
    }
}

bool PendingAnswer::hand_over(const std::shared_ptr<PendingAnswer>& self, HttpResponse* response,
                              std::string_view what_failed,
                              std::shared_ptr<StreamState> stream_of_head) {
    AnswerPhase expected = AnswerPhase::WAITING;
    // One caller wins; a later one gets false and its response is left untouched. A null
    // `response` means failure, with `what_failed` as the reason.
    if (!phase.compare_exchange_strong(expected, AnswerPhase::GIVEN)) {
        return false;
    }
    // Only this thread touches the outcome until the loop takes the call, which the inbox's
    // lock orders after these writes.
    if (response != nullptr) {
        answer = std::move(*response);
        if (stream_of_head) {
            // Under the lock: a server that goes meanwhile closes the stream it finds here.
            std::lock_guard<std::mutex> guard(lock);
            stream = std::move(stream_of_head);
        }
    } else {
        failed = true;
        failure.assign(what_failed);
    }
    // The thread is compared first, so other threads do not read `in_handler` here. While the
    // handler still runs on the loop's thread, the flag takes the place of a post.
    if (std::this_thread::get_id() == loop_thread && in_handler) {
        given_in_handler = true;
        return true;
    }
    // A reference of its own keeps the inbox alive through the call, even if the loop takes the
    // posted answer and lets the state go before post returns.
    std::shared_ptr<LoopInbox> way_in = inbox;
    return way_in->post([state = self] { deliver_later_answer(state); });
}

// A copy or a move may take the answer past the handler: the request is kept first.
LaterAnswer::LaterAnswer(const LaterAnswer& other) : state(other.state) {
    if (state) {
        state->keep_request();
        // Counted after the copy is made: if that throws, no handle comes to exist and the count
        // is still right.
        state->owners.fetch_add(1);
    }
}

LaterAnswer::LaterAnswer(LaterAnswer&& other) : state(std::move(other.state)) {
    if (state) {
        // The count stays as it is, since this handle takes the place of `other`.
        state->keep_request();
    }
}

// The parameter is already a handle of its own, so assigning a handle to itself cannot drop the
// count to zero. Its share passes to this handle, and its destructor then finds it empty.
LaterAnswer& LaterAnswer::operator=(LaterAnswer other) noexcept {
    let_go();
    state = std::move(other.state);
    return *this;
}

LaterAnswer::~LaterAnswer() {
    let_go();
}

// The last copy let go without the answer given: the handler's error, which the client hears.
void LaterAnswer::let_go() {
    if (!state) {
        return;
    }
    // Empties the handle first, so that a second call, such as the destructor's after give(), does
    // nothing.
    std::shared_ptr<PendingAnswer> pending = std::move(state);
    // fetch_sub returns the count before the subtraction: 1 means this was the last handle. If the
    // answer was given before, hand_over finds the phase changed and does nothing.
    if (pending->owners.fetch_sub(1) != 1) {
        return;
    }
    try {
        PendingAnswer& answer = *pending;
        (void)answer.hand_over(pending, nullptr,
                               "the answer was dropped without being given");
    } catch (...) {
        // Out of memory for the call: the time limit answers for it instead.
    }
}

bool LaterAnswer::give(HttpResponse response) {
    if (!state) {
        return false;
    }
    PendingAnswer& answer = *state;
    // Must come before let_go, which for the last handle would otherwise report the answer as
    // dropped.
    const bool sent = answer.hand_over(state, &response, {});
    let_go();
    return sent;
}

const HttpRequest& LaterAnswer::request() const {
    if (!state) {
        throw std::logic_error("request() of an empty LaterAnswer");
    }
    return state->current_request();
}

bool LaterAnswer::abandoned() const {
    return state && state->phase.load() == AnswerPhase::ABANDONED;
}

void LaterAnswer::on_abandoned(std::function<void()> callback) {
    if (!state) {
        return;
    }
    PendingAnswer& pending = *state;
    {
        std::lock_guard<std::mutex> guard(pending.lock);
        // Read under the lock that abandon() takes to collect the callback: it is either stored in
        // time to be found there, or run below at once on the caller's thread. A second
        // registration replaces the first.
        if (pending.phase.load() != AnswerPhase::ABANDONED) {
            pending.abandoned_callback = std::move(callback);
            return;
        }
    }
    callback();
}

LaterAnswer answer_later(const HttpRequest& request) {
    const RequestOrigin* origin = request.origin;
    if (origin == nullptr || origin->http == nullptr) {
        throw std::logic_error("answer_later: the request is not being served by a server");
    }
    if (origin->later) {
        throw std::logic_error("answer_later: the answer was taken already");
    }
    auto state = std::make_shared<PendingAnswer>();
    state->fd = origin->fd;
    state->http = origin->http;
    state->loop_thread = std::this_thread::get_id();
    state->in_handler = true;
    state->inbox = origin->http->inbox;
    state->output_high_water = origin->http->output_high_water;
    // Valid only while the handler runs; keep_request copies from it, so the first copy or move of
    // a handle must happen before the handler returns.
    state->source = &request;
    origin->later = state;
    // Stands for the handle filled in by hand below, which goes through no counting constructor.
    state->owners.store(1);
    LaterAnswer later;
    later.state = std::move(state);
    return later;
}

EpollSocket* event_loop_of(const HttpRequest& request) {
    const RequestOrigin* origin = request.origin;
    return origin == nullptr || origin->io == nullptr ? nullptr : &origin->io->loop;
}

// Copies of the route share one handler object, so it must bear calls from several pool threads at
// once.
Handler on_pool(Handler handler) {
    return PooledHandler{std::make_shared<const Handler>(std::move(handler))};
}

void PooledHandler::operator()(const HttpRequest& request, HttpResponse&) const {
    HandlerPool* pool = request.origin == nullptr || request.origin->http == nullptr
                            ? nullptr
                            : request.origin->http->pool;
    if (pool == nullptr) {
        throw std::logic_error("a route on the pool, and the server has no pool");
    }
    // Moving the task moves `later`, and with it comes a copy of the request, which the handler
    // reads on the pool's thread.
    pool->submit([handler = handler, later = answer_later(request)]() mutable {
        HttpResponse response;
        // A plain reference to the state, not counted in `owners`. Reporting the error through it
        // first keeps the exception's text; when `later` is then destroyed, its "dropped" failure
        // comes too late to count.
        const std::shared_ptr<PendingAnswer> pending = later.state;
        try {
            (*handler)(later.request(), response);
        } catch (const std::exception& error) {
            (void)pending->hand_over(pending, nullptr, error.what());
            return;
        } catch (...) {
            (void)pending->hand_over(pending, nullptr, "unknown exception");
            return;
        }
        later.give(std::move(response));
    });
}

}  // namespace hs
