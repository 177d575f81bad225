#include "transport/socket_transport.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <hs/server/options.h>

#ifndef TCP_ULP
#define TCP_ULP 31  // linux/tcp.h; older C libraries lack it
#endif

namespace hs {

namespace {

// Makes the transfer `call` (a read or a sendfile: bytes moved, 0 at the end, -1 with errno),
// again after a signal: DONE with the bytes moved, END, AGAIN when the socket takes or holds
// nothing now, FAILED.
template <typename Call>
IoResult transfer(Call call) {
    for (;;) {
        const ssize_t n = call();
        if (n > 0) {
            return {static_cast<std::size_t>(n), IoStatus::DONE};
        }
        if (n == 0) {
            return {0, IoStatus::END};
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {0, IoStatus::AGAIN};
        }
        if (errno != EINTR) {
            return {0, IoStatus::FAILED};
        }
    }
}

IoResult socket_receive(TransportLink link, std::span<char> into) {
    return transfer([&] { return read(link.fd, into.data(), into.size()); });
}

// One write for one piece, one writev for several (at most this many per call).
constexpr std::size_t kMaxPieces = 16;

// Several pieces in one writev; out of line, so that the common single write stays short.
[[gnu::noinline]] ssize_t write_vectors(int fd, std::span<const std::string_view> pieces,
                                        std::size_t skip) {
    std::array<iovec, kMaxPieces> vectors{};
    std::size_t count = 0;
    for (std::string_view piece : pieces.first(std::min(pieces.size(), kMaxPieces))) {
        vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    vectors[0].iov_base = static_cast<char*>(vectors[0].iov_base) + skip;
    vectors[0].iov_len -= skip;
    return writev(fd, vectors.data(), static_cast<int>(count));
}

ssize_t write_pieces(int fd, std::span<const std::string_view> pieces, std::size_t skip) {
    if (pieces.size() == 1) [[likely]] {
        return write(fd, pieces[0].data() + skip, pieces[0].size() - skip);
    }
    return write_vectors(fd, pieces, skip);
}

IoResult socket_send(TransportLink link, std::span<const std::string_view> pieces) {
    std::size_t total = 0;
    std::size_t skip = 0;  // bytes of pieces[0] already sent
    while (!pieces.empty()) {
        if (pieces[0].size() == skip) {
            pieces = pieces.subspan(1);
            skip = 0;
            continue;
        }
        const ssize_t n = write_pieces(link.fd, pieces, skip);
        if (n >= 0) [[likely]] {
            auto taken = static_cast<std::size_t>(n);
            total += taken;
            while (taken > 0) {
                const std::size_t rest = pieces[0].size() - skip;
                if (taken < rest) {
                    skip += taken;
                    taken = 0;
                } else {
                    taken -= rest;
                    pieces = pieces.subspan(1);
                    skip = 0;
                }
            }
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {total, IoStatus::AGAIN};
        } else if (errno != EINTR) {
            return {total, IoStatus::FAILED};
        }
    }
    return {total, IoStatus::DONE};
}

IoResult socket_send_file(TransportLink link, int file, std::uint64_t offset, std::size_t length) {
    auto position = static_cast<off_t>(offset);
    return transfer([&] { return sendfile(link.fd, file, &position, length); });
}

bool socket_shutdown_send(TransportLink link) {
    return shutdown(link.fd, SHUT_WR) != -1;
}

bool socket_has_pending_input(TransportLink) {
    return false;  // the kernel reports every byte it holds
}

IoWant socket_wants(TransportLink) {
    return IoWant::NOTHING;
}

bool socket_unacknowledged(TransportLink link, std::uint64_t& bytes) {
    int queued = 0;
    if (ioctl(link.fd, SIOCOUTQ, &queued) == -1 || queued < 0) {
        return false;
    }
    bytes = static_cast<std::uint64_t>(queued);
    return true;
}

bool socket_peer_address(TransportLink link, sockaddr_storage& address) {
    socklen_t length = sizeof address;
    return getpeername(link.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

void socket_close(TransportLink link) {
    (void)close(link.fd);  // the descriptor is released even when close reports an error
}

}  // namespace

const Transport kSocketTransport = {
    .receive = socket_receive,
    .send = socket_send,
    .shutdown_send = socket_shutdown_send,
    .has_pending_input = socket_has_pending_input,
    .wants = socket_wants,
    .unacknowledged = socket_unacknowledged,
    .peer_address = socket_peer_address,
    .close = socket_close,
    .send_file = socket_send_file,
    .can_sendfile = true,
};

bool kernel_tls_available() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return false;
    }
    // On a socket not yet connected, the module answers ENOTCONN; without it, ENOENT.
    const bool available =
        setsockopt(fd, IPPROTO_TCP, TCP_ULP, "tls", 3) == 0 || errno == ENOTCONN;
    (void)close(fd);
    return available;
}

}  // namespace hs
