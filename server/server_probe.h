#pragma once

// The one seam through which tests reach a server's machinery: a clock they set, bytes fed to a
// connection's HTTP side, what it queued, what each connection holds, and connection I/O driven
// by hand as the loop drives it. Not part of the library's interface.

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <hs/server/http_server.h>
#include "transport/transport.h"

namespace hs {

// Where a connection stands, both layers together.
enum class ConnectionState : std::uint8_t {
    IDLE,          // nothing pending
    READING,       // the start of a request is held, awaiting its header block or its body
    HELD,          // requests are held until the answers before them are out
    SENDING,       // answers wait for the transport
    CLOSING,       // answers go out, then the sending side is shut
    FINISHING,     // the peer has closed: answers go out, then the connection closes
    LINGERING,     // sending side shut; input is dropped until the peer closes
    PROXY_HEADER,  // awaiting the PROXY protocol header
    STREAMING,     // a stream's head is out and its body is still being produced
};

struct ServerProbe {
    explicit ServerProbe(HttpServer& server) : server(server) {}

    // The clock the time limits are measured on.
    void set_clock(std::uint32_t ms);

    // Hands `bytes` to the HTTP side of `fd` as if just read from it (no transport): answers
    // stay in the batch, which only connection I/O sends.
    void feed(int fd, std::string_view bytes);
    // The same without a copy: a chunked body is decoded in place in `bytes`.
    void feed(int fd, std::span<char> bytes);
    // The batch of answers not sent yet, and whether its last answer closes the connection.
    std::string_view queued() const;
    bool queued_closes() const;
    // Empties the batch, as if it had been sent.
    void clear_queued();

    // Connection I/O as the loop drives it: a connection accepted (a socket, or any transport),
    // an event, the time limits checked, the idle connections' rest, a close.
    void track(int fd, bool proxy_header = false);
    void track(int fd, const TransportEnd& end, bool proxy_header = false);
    void read(int fd, std::uint32_t events = EPOLLIN | EPOLLRDHUP);
    void expire();
    int rest_idle();
    void close(int fd);

    ConnectionState state(int fd) const;
    // The bytes of requests `fd` holds, and the count of answer bytes waiting for its transport.
    std::string_view input_held(int fd) const;
    std::size_t output_waiting(int fd) const;
    // The memory budget's count and limit, and the room every connection holds, summed anew.
    std::size_t budget_held() const;
    std::size_t budget_limit() const;
    std::size_t room_held() const;

    HttpServer& server;
};

}  // namespace hs
