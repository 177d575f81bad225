#include <hs/server/http_server.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/check.h"
#include "base/handler_pool.h"
#include "http/http_connection.h"
#include "http/pending_answer.h"
#include "server/connection_io.h"
#include "server/loop_inbox.h"
#include "transport/tls_ticket_keys.h"
#include "transport/tls_transport.h"

namespace hs {

namespace {

// Coarse monotonic milliseconds; the value wraps, and only differences are used. The coarse
// clock is read without a system call.
std::uint32_t clock_ms(std::uint32_t previous) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == -1) {
        return previous;
    }
    return static_cast<std::uint32_t>(now.tv_sec) * 1000u +
           static_cast<std::uint32_t>(now.tv_nsec / 1'000'000);
}

// The shorter of two waits, -1 meaning no limit.
int shorter_wait(int a, int b) {
    if (a == -1) {
        return b;
    }
    return b == -1 ? a : std::min(a, b);
}

ServerOptions options_for_port(unsigned short port) {
    ServerOptions options;
    options.listen = {ListenAddress{"", port}};
    return options;
}

ServerOptions with_memory_budget(ServerOptions options) {
    if (options.memory_budget == 0) {
        options.memory_budget = default_memory_budget();
    }
    return options;
}

// The loop's two callables, as types of their own so that `start` can tell they are still the
// server's.
struct AcceptConnection {
    HttpServer* server;
    ConnectionIo* io;
    const std::vector<std::shared_ptr<const TlsContext>>* tls_contexts;  // the server's
    void operator()(int fd) const {
        // A connection handed in by hand, with no listener behind it, expects no PROXY header.
        const std::size_t index = server->accepted_from;
        const bool proxy_header = index < server->listeners.size() &&
                                  server->listeners[index].address.proxy_protocol;
        const TlsContext* tls =
            index < tls_contexts->size() ? (*tls_contexts)[index].get() : nullptr;
        if (tls == nullptr) {
            io->track_connection(fd, proxy_header);
            return;
        }
        const TransportEnd end = tls_end(fd, *tls, proxy_header);
        if (end.ops == nullptr) {
            (void)close(fd);  // no memory for its state: refused as at the descriptor limit
            return;
        }
        io->track_connection(fd, end, proxy_header);
    }
};

struct ReadConnection {
    ConnectionIo* io;
    void operator()(int fd, std::uint32_t events) const { io->read_connection(fd, events); }
};

}  // namespace

HttpServer::HttpServer(unsigned short port, Router& router)
    : HttpServer(options_for_port(port), router) {}

HttpServer::HttpServer(const ServerOptions& options, Router& router)
    : EpollSocket(options.listen, options.listen_fds, options.backlog),
      router(router),
      options(with_memory_budget(options)),
      io(std::make_unique<ConnectionIo>(this->options, *this)),
      http(std::make_unique<HttpConnections>(this->options, *io, access_log)) {
    ConnectionIo& connection_io = *io;
    HttpConnections& connections = *http;
    connection_io.now_ms = clock_ms(0);
    connection_io.upper = ConnectionEvents{
        [&connections](int fd, std::span<char> bytes, bool pending) {
            return connections.receive(fd, bytes, pending);
        },
        [&connections](int fd) { return connections.resume(fd); },
        [&connections](int fd) { return connections.state(fd); },
        [&connections](int fd) { connections.release(fd); },
        [&connections](int fd) { return answer_overdue(connections, fd); },
        [&connections](int fd) { connections.stream_room(fd); },
    };
    connections.inbox = inbox;
    connections.answer_hooks = &router.answer_hooks;
    connections.serve_request = [this](int fd, std::string_view text) {
        return process_request(fd, text);
    };
    on_accept = AcceptConnection{this, io.get(), &tls_contexts};
    on_read = ReadConnection{io.get()};
    before_wait = [this] { return wait_limit_ms(); };
    after_wait = [&connection_io] { connection_io.now_ms = clock_ms(connection_io.now_ms); };
}

// Answers given from now on are dropped; the pool's threads finish what they run first. The
// connections still open over TLS close with the server that accepted them: their sessions live
// in the transport's memory, which nothing else would give back.
HttpServer::~HttpServer() {
    inbox->set_wake_fd(-1);
    pool.reset();
    io->close_connections_where([](const TransportEnd& end) { return is_tls(end); });
}

bool HttpServer::owns_loop_callbacks() const {
    const auto* accept = on_accept.target<AcceptConnection>();
    const auto* read = on_read.target<ReadConnection>();
    return accept != nullptr && accept->server == this && read != nullptr && read->io == io.get();
}

bool HttpServer::start() {
    if (!owns_loop_callbacks()) {
        start_error = "on_accept and on_read are the server's own, and were replaced";
        return false;
    }
    return EpollSocket::start() && start_tls() && start_pool();
}

// The keys of the session tickets: the ones handed in, or the server's own, rotated by its loop.
TlsTicketKeys* HttpServer::ticket_keys() {
    if (options.tls_ticket_keys != nullptr) {
        return options.tls_ticket_keys;
    }
    if (own_ticket_keys == nullptr) {
        auto keys = std::make_unique<TlsTicketKeys>();
        if (!rotate_ticket_keys(*keys) || !rotate_ticket_keys(*keys)) {
            return nullptr;
        }
        own_ticket_keys = std::move(keys);
        TlsTicketKeys* rotated = own_ticket_keys.get();
        // A rotation that finds no random bytes keeps the keys for one more period.
        add_timer(
            kTicketKeyRotationSeconds * 1000, [rotated] { (void)rotate_ticket_keys(*rotated); },
            true);
    }
    return own_ticket_keys.get();
}

// Loads the certificates of every listener that serves TLS.
bool HttpServer::start_tls() {
    tls_contexts.assign(listeners.size(), nullptr);
    const std::time_t now = std::time(nullptr);
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        const ListenAddress& address = listeners[i].address;
        if (address.tls.empty()) {
            continue;
        }
        const TlsTicketKeys* keys = ticket_keys();
        if (keys == nullptr) {
            start_error = "TLS ticket keys: no random bytes";
            return false;
        }
        TlsWarnings warnings;
        std::string error;
        tls_contexts[i] = load_tls_context(address.tls, now, error, warnings, keys);
        if (tls_contexts[i] == nullptr) {
            start_error = "listen " + describe_address(address) + ": " + error;
            return false;
        }
        start_warnings.insert(start_warnings.end(), warnings.lines.begin(), warnings.lines.end());
    }
    return true;
}

namespace {

bool runs_on_pool(const Handler& handler) {
    return handler.target<PooledHandler>() != nullptr;
}

bool has_pooled_route(const TrieNode& node) {
    for (const Route& route : node.handlers.slots) {
        if (runs_on_pool(route.handler)) {
            return true;
        }
    }
    for (const auto& [segment, child] : node.children) {
        if (has_pooled_route(*child)) {
            return true;
        }
    }
    return (node.param && has_pooled_route(*node.param)) ||
           (node.wildcard && has_pooled_route(*node.wildcard));
}

}  // namespace

bool HttpServer::start_pool() {
    if (options.handler_threads == 0) {
        if (runs_on_pool(router.fallback) || has_pooled_route(*router.root)) {
            start_error = "a route runs on the handler pool, and handler_threads is 0";
            return false;
        }
        return true;
    }
    pool = std::make_unique<HandlerPool>(options.handler_threads,
                                         options.handler_threads * kHandlerQueuePerThread);
    HttpConnections& connections = *http;
    pool->on_room = [this, &connections] {
        run_on_loop([&connections] { connections.resume_held_for_pool(); });
    };
    http->pool = pool.get();
    return pool->start(start_error);
}

void HttpServer::drain(std::uint32_t timeout_ms) {
    if (drain_state.active) {
        return;
    }
    stop_accepting();
    drain_state.active = true;
    drain_state.started_ms = io->now_ms;
    drain_state.timeout_ms = timeout_ms;
    http->draining = true;
}

bool HttpServer::draining() const {
    return drain_state.active;
}

std::size_t HttpServer::open_connections() const {
    return io->open_count;
}

// Before every wait: expires connections, moves a drain on, flushes the access log. Returns how
// long the wait may last.
int HttpServer::wait_limit_ms() {
    io->now_ms = clock_ms(io->now_ms);
    io->expire_connections();
    const int rest_wait = io->rest_idle_connections();
    // The budget's count is what every connection holds, both layers together. The check walks
    // every connection, so it runs at most once in kBudgetCheckMs: a loop with 10,000
    // connections stays linear.
    constexpr std::uint32_t kBudgetCheckMs = 10;
    if (io->now_ms - io->budget_checked_ms >= kBudgetCheckMs) {
        io->budget_checked_ms = io->now_ms;
        HS_CHECK(io->budget.held == io->room_held() + http->room_held());
    }
    int wait = shorter_wait(io->deadlines.next_expiry_ms(io->now_ms), rest_wait);
    if (drain_state.active && drain_finished(wait)) {
        running = false;
        return 0;
    }
    if (access_log.sink != AccessLogSink::NONE) {
        if (access_log.due(io->now_ms)) {
            access_log.flush();
            access_log.report_dropped(io->now_ms, false);
        }
        wait = shorter_wait(wait, access_log.ms_until_due(io->now_ms));
    }
    return wait;
}

// Closes the idle connections once the grace has passed. Returns true once no connection is
// left or the drain's time is up; otherwise shortens `wait` to the drain's next step.
bool HttpServer::drain_finished(int& wait) {
    DrainState& drain = drain_state;
    const std::uint32_t elapsed = io->now_ms - drain.started_ms;
    if (!drain.idle_closed && elapsed >= kDrainGraceMs) {
        drain.idle_closed = true;
    }
    if (drain.idle_closed) {
        io->close_idle_connections();
    }
    if (io->open_count == 0 || elapsed >= drain.timeout_ms) {
        return true;
    }
    wait = shorter_wait(wait, static_cast<int>(drain.timeout_ms - elapsed));
    if (!drain.idle_closed) {
        wait = shorter_wait(wait, static_cast<int>(kDrainGraceMs - elapsed));
    }
    return false;
}

}  // namespace hs
