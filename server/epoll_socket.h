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
    // interrupted by a signal that leaves `running` set goes on.
    void run();

    std::uint16_t port;
    int listen_fd = -1;
    int epoll_fd = -1;
    std::atomic<bool> running{true};
    std::function<void(int)> on_accept;
    std::function<void(int fd, std::uint32_t events)> on_read;
    std::array<epoll_event, 1024> events{};

    // Accepts every pending connection and registers it, edge-triggered.
    void accept_pending();

    static_assert(std::atomic<bool>::is_always_lock_free, "the stop signal clears `running`");
};
