#include <hs/server/epoll_socket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "base/timer_heap.h"
#include "server/loop_inbox.h"
#include "server/unix_listener.h"

namespace hs {

namespace {

// Events of the listeners and of the wake descriptor carry a tag in the upper half of their user
// data; a client's carries its descriptor alone, so its upper half is zero.
constexpr std::uint64_t kListenerTag = std::uint64_t{1} << 32;
// Microseconds of the monotonic clock, which the C library reads without a system call.
std::uint64_t monotonic_us() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// The shorter of two waits in milliseconds, -1 meaning no limit.
int shorter_wait(int a, int b) {
    if (a < 0) {
        return b;
    }
    return b < 0 || a < b ? a : b;
}

constexpr std::uint64_t kWakeTag = std::uint64_t{2} << 32;

bool set_int_option(int fd, int level, int option, int value = 1) {
    return setsockopt(fd, level, option, &value, sizeof value) != -1;
}

bool register_edge_triggered(int epoll_fd, int fd, std::uint32_t events, std::uint64_t data) {
    epoll_event event{};
    event.events = events | EPOLLET;
    event.data.u64 = data;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != -1;
}

int open_spare() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The socket address of `address`, and whether it is one IPv6 address (bound alone) rather than
// the dual-stack "::". False when the host is not an IP address.
bool socket_address_of(const ListenAddress& address, sockaddr_storage& storage,
                       socklen_t& length, bool& v6_only) {
    storage = {};
    v6_only = false;
    if (address.host.empty() || address.host.find(':') == std::string::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port);
        length = sizeof v4;
        if (address.host.empty()) {
            v4.sin_addr.s_addr = htonl(INADDR_ANY);
            return true;
        }
        return inet_pton(AF_INET, address.host.c_str(), &v4.sin_addr) == 1;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    length = sizeof v6;
    v6_only = address.host != "::";
    return inet_pton(AF_INET6, address.host.c_str(), &v6.sin6_addr) == 1;
}

std::string failure(const char* call, const ListenAddress& address) {
    return std::string(call) + " " + describe_address(address) + ": " + std::strerror(errno);
}

// A socket handed in must be a listening stream socket; it is made non-blocking, since an accept
// that blocked would stop the loop, and gets TCP_NODELAY for the connections it accepts.
bool adopt_listener(int fd, std::string& error) {
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == -1) {
        error = "listening socket " + std::to_string(fd) + ": " + std::strerror(errno);
        return false;
    }
    if (listening == 0) {
        error = "listening socket " + std::to_string(fd) + ": not listening";
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        error = "listening socket " + std::to_string(fd) + ": fcntl: " + std::strerror(errno);
        return false;
    }
    // Not a TCP socket: served without them.
    (void)set_int_option(fd, IPPROTO_TCP, TCP_NODELAY);
    (void)set_int_option(fd, SOL_SOCKET, SO_OOBINLINE);
    return true;
}

}  // namespace

bool bound_address_of(int fd, ListenAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == -1) {
        return false;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        address.port = ntohs(v4.sin_port);
        if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) {
            address.host.clear();
            return true;
        }
        address.host = inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        address.port = ntohs(v6.sin6_port);
        address.host = inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return true;
    }
    if (storage.ss_family == AF_UNIX) {
        unix_address_of(storage, length, address);
        return true;
    }
    errno = EAFNOSUPPORT;
    return false;
}

int open_listener(const ListenAddress& address, int backlog, std::string& error) {
    if (is_unix_socket(address)) {
        return open_unix_listener(address, backlog, error);
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool v6_only = false;
    if (!socket_address_of(address, storage, length, v6_only)) {
        error = "listen " + describe_address(address) + ": not an IP address";
        return -1;
    }
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        error = failure("socket", address);
        return -1;
    }
    bool ok = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR) &&
              set_int_option(fd, SOL_SOCKET, SO_REUSEPORT) &&
              set_int_option(fd, IPPROTO_TCP, TCP_NODELAY) &&
              set_int_option(fd, SOL_SOCKET, SO_OOBINLINE) &&
              (storage.ss_family != AF_INET6 ||
               set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6_only ? 1 : 0));
    if (!ok) {
        error = failure("setsockopt", address);
    } else if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == -1) {
        error = failure("bind", address);
        ok = false;
    } else if (listen(fd, backlog) == -1) {
        error = failure("listen", address);
        ok = false;
    }
    if (!ok) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

std::string describe_address(const ListenAddress& address) {
    if (is_unix_socket(address)) {
        return "unix:" + address.host;
    }
    std::string port = std::to_string(address.port);
    if (address.host.empty()) {
        return "*:" + port;
    }
    if (address.host.find(':') != std::string::npos) {
        return "[" + address.host + "]:" + port;
    }
    return address.host + ":" + port;
}

EpollSocket::EpollSocket(std::uint16_t port)
    : addresses{ListenAddress{"", port}},
      port(port),
      timers(std::make_unique<TimerHeap>()),
      inbox(std::make_shared<LoopInbox>()) {}

EpollSocket::EpollSocket(std::vector<ListenAddress> addresses, std::vector<int> listen_fds,
                         int backlog)
    : addresses(std::move(addresses)),
      handed_fds(std::move(listen_fds)),
      backlog(backlog),
      timers(std::make_unique<TimerHeap>()),
      inbox(std::make_shared<LoopInbox>()) {
    if (!this->addresses.empty()) {
        port = this->addresses.front().port;
    }
}

// A failed close leaves nothing to undo: the descriptor is released either way.
EpollSocket::~EpollSocket() {
    inbox->set_wake_fd(-1);  // before the eventfd closes: no call gets in any more
    if (spare_fd != -1) {
        (void)close(spare_fd);
    }
    close_listeners();
    if (wake_fd != -1) {
        (void)close(wake_fd);
    }
    if (epoll_fd != -1) {
        (void)close(epoll_fd);
    }
}

bool EpollSocket::start() {
    const bool handed = !handed_fds.empty();
    if (!handed) {
        for (const ListenAddress& address : addresses) {
            int fd = open_listener(address, backlog, start_error);
            if (fd == -1) {
                return false;
            }
            listeners.push_back(Listener{fd, address});
        }
    } else {
        for (std::size_t i = 0; i < handed_fds.size(); ++i) {
            const int fd = handed_fds[i];
            listeners.push_back(Listener{fd, {}});
            if (handed_fds.size() == addresses.size()) {
                listeners.back().address.proxy_protocol = addresses[i].proxy_protocol;
                listeners.back().address.tls = addresses[i].tls;
            }
            if (!adopt_listener(fd, start_error)) {
                return false;
            }
        }
        handed_fds.clear();  // owned by `listeners` now
    }
    if (listeners.empty()) {
        start_error = "no address to listen on";
        return false;
    }
    for (Listener& listener : listeners) {
        if (!bound_address_of(listener.fd, listener.address)) {
            start_error = failure("getsockname", listener.address);
            return false;
        }
    }
    port = listeners.front().address.port;
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd == -1) {
        start_error = std::string("epoll_create1: ") + std::strerror(errno);
        return false;
    }
    spare_fd = open_spare();
    if (spare_fd == -1) {
        start_error = std::string("open /dev/null: ") + std::strerror(errno);
        return false;
    }
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd == -1 || !register_edge_triggered(epoll_fd, wake_fd, EPOLLIN, kWakeTag)) {
        start_error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    inbox->set_wake_fd(wake_fd);
    inbox->set_loop_thread(std::this_thread::get_id());
    // Sockets handed in may be shared by several processes, each waiting on them: one of them is
    // woken per connection rather than all.
    const std::uint32_t listen_events = handed ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (!register_edge_triggered(epoll_fd, listeners[i].fd, listen_events, kListenerTag | i)) {
            start_error = failure("epoll_ctl", listeners[i].address);
            return false;
        }
    }
    return true;
}

void EpollSocket::stop_accepting() {
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        const int fd = listeners[i].fd;
        if (fd == -1) {
            continue;
        }
        // Failing, it stays in the set until the close below, which takes it out anyway.
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        accept_pending(i);
        (void)close(fd);
        listeners[i].fd = -1;
    }
}

void EpollSocket::close_listeners() {
    for (Listener& listener : listeners) {
        if (listener.fd != -1) {
            (void)close(listener.fd);  // also takes it out of the epoll set
            listener.fd = -1;
        }
    }
    for (int fd : handed_fds) {
        (void)close(fd);
    }
    handed_fds.clear();
    accept_paused = false;
}

void EpollSocket::wake() {
    int saved = errno;  // may run in a signal handler
    int fd = wake_fd.load();
    if (fd != -1) {
        std::uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);  // a full counter still leaves the wait woken
    }
    errno = saved;
}

void EpollSocket::stop() {
    running = false;
    wake();
}

bool EpollSocket::run_on_loop(std::function<void()> call) {
    return inbox->post(std::move(call));
}

TimerId EpollSocket::add_timer(std::uint32_t delay_ms, std::function<void()> callback,
                               bool repeat) {
    return timers->add(monotonic_us(), std::uint64_t{delay_ms} * 1000, std::move(callback),
                       repeat);
}

bool EpollSocket::cancel_timer(TimerId id) {
    return timers->cancel(id);
}

void EpollSocket::accept_pending(std::size_t index) {
    const int listen_fd = listeners[index].fd;
    if (listen_fd == -1) {
        return;
    }
    for (;;) {
        int client = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
                if (refuse_pending(listen_fd)) {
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
        // EPOLLOUT as well, so that output the socket could not take resumes when it drains;
        // EPOLLRDHUP so that a peer's close that came with its last bytes shows in the mask;
        // EPOLLPRI while a TCP urgent mark is ahead, where a read stops short of the bytes
        // that remain. TCP_NODELAY and SO_OOBINLINE (the urgent byte read in line, as the byte
        // of the stream it is) come from the listener.
        constexpr std::uint32_t kClientEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI;
        if (!register_edge_triggered(epoll_fd, client, kClientEvents,
                                     static_cast<std::uint32_t>(client))) {
            (void)close(client);
            continue;
        }
        if (on_accept) {
            accepted_from = index;
            on_accept(client);
        }
    }
}

bool EpollSocket::refuse_pending(int listen_fd) {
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
    inbox->set_loop_thread(std::this_thread::get_id());
    inbox->set_wake_fd(wake_fd);
    while (running) {
        if (on_turn) {
            on_turn();
        }
        int timeout = before_wait ? before_wait() : -1;
        timeout = shorter_wait(timeout, turn_wait_limit_ms);
        if (!timers->empty()) {
            timeout = shorter_wait(timeout, timers->wait_ms(monotonic_us()));
        }
        if (inbox->pending()) {
            timeout = 0;  // handed in from the loop's own thread, which wrote no wake-up
        }
        if (accept_paused && descriptor_freed) {
            accept_paused = false;
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                accept_pending(i);
            }
        }
        descriptor_freed = false;
        int count = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
        if (after_wait) {
            after_wait();
        }
        if (count == -1) {
            // A signal interrupts the wait: a stop has cleared `running`; any other (SIGCONT
            // after Ctrl+Z, a debugger attaching) leaves the loop going.
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < count; ++i) {
            const epoll_event& event = events[static_cast<std::size_t>(i)];
            const std::uint64_t data = event.data.u64;
            if (data == kWakeTag) {
                std::uint64_t counter = 0;
                (void)!read(wake_fd, &counter, sizeof counter);  // EAGAIN: already cleared
                if (on_wake) {
                    on_wake();
                }
                run_calls_handed_in();
            } else if ((data & kListenerTag) != 0) {
                accept_pending(static_cast<std::size_t>(data & 0xffffffffu));
            } else if (on_read) {
                on_read(static_cast<int>(data), event.events);
            }
        }
        if (!timers->empty()) {
            timers->fire_due(monotonic_us());
        }
        if (inbox->pending()) {
            run_calls_handed_in();
        }
    }
    // Stopped: a call handed in from now on would never run, so none is taken.
    if (!running) {
        inbox->set_wake_fd(-1);
    }
}

void EpollSocket::run_calls_handed_in() {
    inbox->run_queued();
}

}  // namespace hs
