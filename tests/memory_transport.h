#pragma once

// A connection's transport in memory, for tests of connection I/O without sockets: the peer's
// bytes wait in `to_server`, the server's land in `to_peer`, each direction holding at most its
// room, as a socket's buffers do. The test plays the peer through the methods below.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "transport/transport.h"

namespace hs {

struct MemoryPipe {
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    std::string to_server;
    std::string to_peer;
    std::size_t server_room = kUnbounded;  // the most `to_server` holds
    std::size_t peer_room = kUnbounded;    // the most `to_peer` holds
    std::uint64_t peer_took = 0;           // bytes the peer has taken out of `to_peer`
    bool peer_ended = false;               // the peer will send nothing more
    bool peer_gone = false;                // the peer closed: the server's sends fail
    bool server_shut = false;              // the server ended its sending side
    bool server_closed = false;
    std::uint32_t rests = 0;               // times the connection was told to rest

    // The peer sends what fits; returns the count taken.
    std::size_t send(std::string_view bytes) {
        const std::size_t taken = std::min(bytes.size(), server_room - to_server.size());
        to_server.append(bytes.substr(0, taken));
        return taken;
    }
    // The peer takes up to `most` bytes of what the server sent.
    std::string take(std::size_t most = kUnbounded) {
        std::string got = to_peer.substr(0, most);
        to_peer.erase(0, got.size());
        peer_took += got.size();
        return got;
    }
    // The server's end of the stream has reached the peer: everything taken, sending side shut.
    bool peer_sees_end() const { return to_peer.empty() && (server_shut || server_closed); }
    void close_peer() {
        peer_ended = true;
        peer_gone = true;
    }
};

namespace memory_transport {

inline MemoryPipe& pipe_of(TransportLink link) {
    return *static_cast<MemoryPipe*>(link.state);
}

inline IoResult receive(TransportLink link, std::span<char> into) {
    MemoryPipe& pipe = pipe_of(link);
    if (!pipe.to_server.empty()) {
        const std::size_t count = std::min(into.size(), pipe.to_server.size());
        std::memcpy(into.data(), pipe.to_server.data(), count);
        pipe.to_server.erase(0, count);
        return {count, IoStatus::DONE};
    }
    return {0, pipe.peer_ended ? IoStatus::END : IoStatus::AGAIN};
}

inline IoResult send(TransportLink link, std::span<const std::string_view> pieces) {
    MemoryPipe& pipe = pipe_of(link);
    if (pipe.peer_gone || pipe.server_shut) {
        return {0, IoStatus::FAILED};
    }
    std::size_t total = 0;
    for (std::string_view piece : pieces) {
        const std::size_t taken = std::min(piece.size(), pipe.peer_room - pipe.to_peer.size());
        pipe.to_peer.append(piece.substr(0, taken));
        total += taken;
        if (taken < piece.size()) {
            return {total, IoStatus::AGAIN};
        }
    }
    return {total, IoStatus::DONE};
}

inline bool shutdown_send(TransportLink link) {
    pipe_of(link).server_shut = true;
    return true;
}

inline bool has_pending_input(TransportLink) {
    return false;
}

inline IoWant wants(TransportLink) {
    return IoWant::NOTHING;
}

inline bool unacknowledged(TransportLink link, std::uint64_t& bytes) {
    bytes = pipe_of(link).to_peer.size();
    return true;
}

// Every memory peer is 192.0.2.1, port 4000.
inline bool peer_address(TransportLink, sockaddr_storage& address) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4000);
    v4.sin_addr.s_addr = htonl(0xc0000201);
    return true;
}

inline void close(TransportLink link) {
    pipe_of(link).server_closed = true;
}

inline void rest(TransportLink link) {
    ++pipe_of(link).rests;
}

inline const Transport kTransport = {
    .receive = receive,
    .send = send,
    .shutdown_send = shutdown_send,
    .has_pending_input = has_pending_input,
    .wants = wants,
    .unacknowledged = unacknowledged,
    .peer_address = peer_address,
    .rest = rest,
    .close = close,
    .can_sendfile = false,
    .keeps_state = true,
};

}  // namespace memory_transport

inline TransportEnd memory_end(int fd, MemoryPipe& pipe) {
    return TransportEnd{&memory_transport::kTransport, TransportLink{fd, &pipe}};
}

}  // namespace hs
