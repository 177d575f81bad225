#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <hs/server/options.h>

namespace hs {

// A timer's handle, to cancel it with; never 0, and never reused by one loop.
using TimerId = std::uint64_t;

struct LoopInbox;
struct TimerHeap;

// One listening socket and the address it is bound to (the port the kernel chose, for port 0).
struct Listener {
    int fd = -1;
    ListenAddress address;
};

// The listening sockets and one edge-triggered epoll instance. Knows nothing of HTTP: a client
// descriptor with an event is handed to `on_read` with the event's mask; being edge-triggered, it
// must read until it knows the socket holds nothing more.
struct EpollSocket {
    // Every IPv4 address, on `port`.
    explicit EpollSocket(std::uint16_t port);
    // `addresses` are opened by `start`, unless `listen_fds` hands in sockets already listening,
    // which are then used instead and owned from `start` on.
    EpollSocket(std::vector<ListenAddress> addresses, std::vector<int> listen_fds, int backlog);
    ~EpollSocket();
    EpollSocket(const EpollSocket&) = delete;
    EpollSocket& operator=(const EpollSocket&) = delete;

    // Opens the non-blocking listeners and the epoll instance. Returns false at the first step
    // that fails, with `start_error` naming the call, the address and the error; what was opened
    // is closed by the destructor. With port 0 the kernel picks a free port, which is then stored
    // in the listener's address and, for the first listener, in `port`.
    bool start();

    // Waits for events and hands them out until `stop` is called or the wait fails; a wait
    // interrupted by a signal goes on unless `running` was cleared. The owner of the client
    // descriptors sets `descriptor_freed` whenever it closes one, so that connections left in
    // the backlog at the descriptor limit are taken as soon as there is room.
    void run();

    // Ends `run` at once, from any thread or from a signal handler (it only clears `running` and
    // writes to a descriptor in the epoll set, which wakes the wait).
    void stop();

    // Wakes the wait without stopping, from any thread or a signal handler; `on_wake` runs on the
    // loop's thread.
    void wake();

    // Thread-safe: runs `call` on the loop's thread, waking the wait at once; calls run in the
    // order they were made, each once. Returns false, dropping `call`, before `start` succeeded
    // and once a stopped `run` has returned (until `run` is called again); calls still queued
    // then are dropped. Not for a signal handler (it takes a lock). A call
    // must not throw: an exception ends `run` with it.
    bool run_on_loop(std::function<void()> call);

    // Timers, on the loop's thread only (from a handler, a timer, or a call of `run_on_loop`).
    // `callback` runs on the loop's thread no earlier than `delay_ms` from now and, on an idle
    // loop, within a few milliseconds of it; with `repeat`, again every `delay_ms` (at least 1)
    // until cancelled. Timers cost no system call: the wait's timeout comes from the earliest.
    // A callback must not throw: an exception ends `run` with it.
    TimerId add_timer(std::uint32_t delay_ms, std::function<void()> callback, bool repeat = false);
    // Returns false when `id` is no pending timer (it fired, once, or was cancelled).
    bool cancel_timer(TimerId id);

    // Accepts what waits in every listener's queue, then closes the listeners: no connection is
    // accepted after it, and none that reached this process is left unanswered. Each listener
    // leaves the epoll set first, so that a connection arriving meanwhile wakes another process
    // waiting on the same socket (with EPOLLEXCLUSIVE it might otherwise wake only this one).
    // For a graceful stop.
    void stop_accepting();

    // Closes every listening socket: no new connection is accepted. Connections already in a
    // listener's queue go with it (to another process on the port, where the kernel migrates
    // them).
    void close_listeners();

    std::vector<ListenAddress> addresses;
    std::vector<int> handed_fds;
    int backlog = 4096;
    std::vector<Listener> listeners;
    std::uint16_t port = 0;
    std::string start_error;
    int epoll_fd = -1;
    std::atomic<bool> running{true};
    // An eventfd in the epoll set; writing to it wakes the wait.
    std::atomic<int> wake_fd{-1};
    // Called with each accepted connection, and with each client event: on an HttpServer these
    // are the server's own, set by its constructor (its start fails if they were replaced).
    std::function<void(int)> on_accept;
    // While `on_accept` runs: the index in `listeners` of the listener that accepted the
    // connection.
    std::size_t accepted_from = 0;
    std::function<void(int fd, std::uint32_t events)> on_read;
    // Called on the loop's thread after `wake` (or `stop`) woke the wait.
    std::function<void()> on_wake;
    // For whatever watches the loop from outside (a supervisor's watchdog): called on the loop's
    // thread at the start of every turn, whose wait then lasts at most `turn_wait_limit_ms`
    // (-1: no limit of its own), so that an idle loop turns too.
    std::function<void()> on_turn;
    int turn_wait_limit_ms = -1;
    std::array<epoll_event, 1024> events{};
    // The timers, and the calls other threads hand in (shared with whatever holds on to the
    // way in, such as an answer given later, which may outlive the loop).
    std::unique_ptr<TimerHeap> timers;
    std::shared_ptr<LoopInbox> inbox;

    // A descriptor held in reserve: at the descriptor limit it is given up for a moment, so that
    // a pending connection can be accepted and closed at once instead of left waiting.
    int spare_fd = -1;
    // Connections wait in the backlog because no descriptor could be had for them.
    bool accept_paused = false;
    // A client descriptor was closed since the last wait.
    bool descriptor_freed = false;

    // Accepts every pending connection of the listener at `index` and registers it,
    // edge-triggered.
    void accept_pending(std::size_t index);
    // Accepts one pending connection and closes it, with the spare descriptor's slot. Returns
    // false when none was pending or no slot could be had.
    bool refuse_pending(int listen_fd);
    // Runs what `run_on_loop` queued.
    void run_calls_handed_in();

    static_assert(std::atomic<bool>::is_always_lock_free, "a stop signal clears `running`");
    static_assert(std::atomic<int>::is_always_lock_free, "a stop signal reads `wake_fd`");

protected:
    // The owner of the loop keeps its time here: called before every wait, it returns how long
    // the wait may last in milliseconds (-1 for no limit); called as every wait returns, before
    // its events are handed out.
    std::function<int()> before_wait;
    std::function<void()> after_wait;
};

// Opens one listener: non-blocking, close-on-exec, SO_REUSEADDR, SO_REUSEPORT (several sockets
// and processes may share the port), TCP_NODELAY (inherited by the accepted sockets), bound and
// listening. Returns the descriptor, or -1 with `error` naming the call, the address and the
// error.
int open_listener(const ListenAddress& address, int backlog, std::string& error);

// The address a socket is bound to (the port the kernel chose, for port 0). False, with errno
// set, when it has none that is IPv4, IPv6 or unix (whose path is then the host).
bool bound_address_of(int fd, ListenAddress& address);

// "127.0.0.1:8080", "[::1]:8080", "*:8080" for every IPv4 address, "unix:/run/x.sock".
std::string describe_address(const ListenAddress& address);

}  // namespace hs
