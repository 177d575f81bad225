#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

// The listening socket and one edge-triggered epoll instance. Knows nothing of HTTP: a client
// descriptor with an event is handed to `on_read` with the event's mask; being edge-triggered, it
// must read until it knows the socket holds nothing more.
struct EpollSocket {
    explicit EpollSocket(std::uint16_t port);
    ~EpollSocket();
    EpollSocket(const EpollSocket&) = delete;
    EpollSocket& operator=(const EpollSocket&) = delete;

    // Opens the non-blocking listener on all local IPv4 addresses and the epoll instance. Returns
    // false at the first step that fails; what was opened is closed by the destructor. With port
    // 0 the kernel picks a free port, which is then stored in `port`.
    bool start();

    // Waits for events and hands them out until the wait fails or `running` is cleared; a wait
    // interrupted by a signal that leaves `running` set goes on. The owner of the client
    // descriptors sets `descriptor_freed` whenever it closes one, so that connections left in
    // the backlog at the descriptor limit are taken as soon as there is room.
    void run();

    std::uint16_t port;
    int listen_fd = -1;
    int epoll_fd = -1;
    std::atomic<bool> running{true};
    std::function<void(int)> on_accept;
    std::function<void(int fd, std::uint32_t events)> on_read;
    // Called before every wait: returns how long it may last in milliseconds, -1 for no limit.
    std::function<int()> before_wait;
    // Called as every wait returns, before its events are handed out.
    std::function<void()> after_wait;
    std::array<epoll_event, 1024> events{};

    // A descriptor held in reserve: at the descriptor limit it is given up for a moment, so that
    // a pending connection can be accepted and closed at once instead of left waiting.
    int spare_fd = -1;
    // Connections wait in the backlog because no descriptor could be had for them.
    bool accept_paused = false;
    // A client descriptor was closed since the last wait.
    bool descriptor_freed = false;

    // Accepts every pending connection and registers it, edge-triggered.
    void accept_pending();
    // Accepts one pending connection and closes it, with the spare descriptor's slot. Returns
    // false when none was pending or no slot could be had.
    bool refuse_pending();

    static_assert(std::atomic<bool>::is_always_lock_free, "the stop signal clears `running`");
};
