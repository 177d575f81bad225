#include "server/epoll_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

constexpr int kListenBacklog = 4096;

bool set_int_option(int fd, int level, int option) {
    int one = 1;
    return setsockopt(fd, level, option, &one, sizeof one) != -1;
}

bool register_edge_triggered(int epoll_fd, int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLET;
    event.data.fd = fd;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != -1;
}

// The signals that stop the server. They stay blocked while events are handled and are let
// through only inside the wait, so that one arriving between the test of `running` and the start
// of the wait still interrupts it.
sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

int open_spare() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

EpollSocket::EpollSocket(std::uint16_t port) : port(port) {}

// A failed close leaves nothing to undo: the descriptor is released either way.
EpollSocket::~EpollSocket() {
    if (spare_fd != -1) {
        (void)close(spare_fd);
    }
    if (listen_fd != -1) {
        (void)close(listen_fd);
    }
    if (epoll_fd != -1) {
        (void)close(epoll_fd);
    }
}

bool EpollSocket::start() {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd == -1) {
        return false;
    }
    if (!set_int_option(listen_fd, SOL_SOCKET, SO_REUSEADDR) ||
        !set_int_option(listen_fd, SOL_SOCKET, SO_REUSEPORT) ||
        !set_int_option(listen_fd, IPPROTO_TCP, TCP_NODELAY)) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        return false;
    }
    if (listen(listen_fd, kListenBacklog) == -1) {
        return false;
    }
    socklen_t length = sizeof address;
    if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) == -1) {
        return false;
    }
    port = ntohs(address.sin_port);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd == -1) {
        return false;
    }
    spare_fd = open_spare();
    if (spare_fd == -1) {
        return false;
    }
    return register_edge_triggered(epoll_fd, listen_fd, EPOLLIN);
}

void EpollSocket::accept_pending() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int client = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client == -1) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                accept_paused = false;
                return;
            }
            // At the descriptor limit a client is refused at once rather than left hanging.
            if (errno == EMFILE || errno == ENFILE) {
                if (refuse_pending()) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    accept_paused = false;
                    return;
                }
            }
            // Out of descriptors with none in reserve, or out of memory: what is pending waits
            // until a descriptor is freed (the backlog brings no new event for it).
            accept_paused = true;
            return;
        }
        (void)set_int_option(client, IPPROTO_TCP, TCP_NODELAY);  // served without it too
        // EPOLLOUT as well, so that output the socket could not take resumes when it drains;
        // EPOLLRDHUP so that a peer's close that came with its last bytes shows in the mask.
        if (!register_edge_triggered(epoll_fd, client, EPOLLIN | EPOLLOUT | EPOLLRDHUP)) {
            (void)close(client);
            continue;
        }
        if (on_accept) {
            on_accept(client);
        }
    }
}

bool EpollSocket::refuse_pending() {
    if (spare_fd == -1) {
        spare_fd = open_spare();
        if (spare_fd == -1) {
            return false;
        }
    }
    (void)close(spare_fd);
    int refused = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    int accept_error = errno;
    if (refused != -1) {
        (void)close(refused);
    }
    spare_fd = open_spare();
    errno = accept_error;
    return refused != -1;
}

void EpollSocket::run() {
    sigset_t blocked = stop_signals();
    sigset_t original;
    if (sigprocmask(SIG_BLOCK, &blocked, &original) == -1) {
        return;
    }
    sigset_t during_wait = original;
    sigdelset(&during_wait, SIGINT);
    sigdelset(&during_wait, SIGTERM);
    while (running) {
        int timeout = before_wait ? before_wait() : -1;
        if (accept_paused && descriptor_freed) {
            accept_pending();
        }
        descriptor_freed = false;
        int count = epoll_pwait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout,
                                &during_wait);
        if (after_wait) {
            after_wait();
        }
        if (count == -1) {
            // A signal other than a stop (SIGCONT after Ctrl+Z, a debugger attaching) interrupts
            // the wait too; the loop goes on unless a stop cleared `running`.
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < count; ++i) {
            const epoll_event& event = events[static_cast<std::size_t>(i)];
            if (event.data.fd == listen_fd) {
                accept_pending();
            } else if (on_read) {
                on_read(event.data.fd, event.events);
            }
        }
    }
    // Restoring a mask that sigprocmask accepted above cannot fail.
    (void)sigprocmask(SIG_SETMASK, &original, nullptr);
}
