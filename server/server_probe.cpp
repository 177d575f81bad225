/*
 * Forwards each call straight to the server's HTTP layer or its connection I/O layer and keeps
 * nothing of its own, so what a test sees is the state the server itself runs on. Bytes fed in go
 * to the HTTP layer, and the answers are read back from the I/O layer's batch. The two layers keep
 * separate records of a descriptor, which the state query merges.
 */
#include "server/server_probe.h"

#include "http/http_connection.h"
#include "server/connection_io.h"

namespace hs {

void ServerProbe::set_clock(std::uint32_t ms) {
    server.io->now_ms = ms;
}

void ServerProbe::feed(int fd, std::string_view bytes) {
    // The HTTP side may decode in place, so it gets a private copy and the caller's view, perhaps
    // a literal, stays as it was.
    std::string copy(bytes);
    feed(fd, std::span<char>(copy));
}

void ServerProbe::feed(int fd, std::span<char> bytes) {
    server.http->receive(fd, bytes);
}

std::string_view ServerProbe::queued() const {
    return server.io->batch;
}

bool ServerProbe::queued_closes() const {
    return server.io->batch_closing;
}

void ServerProbe::clear_queued() {
    server.io->batch.clear();
    server.io->batch_fd = -1;
    server.io->batch_closing = false;
}

void ServerProbe::track(int fd, bool proxy_header) {
    server.io->track_connection(fd, proxy_header);
}

void ServerProbe::track(int fd, const TransportEnd& end, bool proxy_header) {
    server.io->track_connection(fd, end, proxy_header);
}

void ServerProbe::read(int fd, std::uint32_t events) {
    server.io->read_connection(fd, events);
}

void ServerProbe::expire() {
    server.io->expire_connections();
}

int ServerProbe::rest_idle() {
    return server.io->rest_idle_connections();
}

void ServerProbe::close(int fd) {
    server.io->close_connection(fd);
}

ConnectionState ServerProbe::state(int fd) const {
    // The I/O record is asked first: a phase listed here hides whatever the HTTP side holds for
    // the same descriptor. Without a record the HTTP side decides, and a descriptor neither layer
    // knows is IDLE.
    if (const IoConnection* io = server.io->find_connection(fd)) {
        switch (io->phase) {
        case IoPhase::SENDING: return ConnectionState::SENDING;
        case IoPhase::CLOSING: return ConnectionState::CLOSING;
        case IoPhase::FINISHING: return ConnectionState::FINISHING;
        case IoPhase::LINGERING: return ConnectionState::LINGERING;
        case IoPhase::PROXY_HEADER: return ConnectionState::PROXY_HEADER;
        }
    }
    if (const HttpConnection* http = server.http->find_connection(fd)) {
        return http->held ? ConnectionState::HELD : ConnectionState::READING;
    }
    if (server.http->streaming(fd) != nullptr) {
        return ConnectionState::STREAMING;
    }
    return ConnectionState::IDLE;
}

std::string_view ServerProbe::input_held(int fd) const {
    const HttpConnection* http = server.http->find_connection(fd);
    // The view borrows the connection's own input, so it must be used before that input changes.
    return http == nullptr ? std::string_view() : std::string_view(http->stream.input);
}

std::size_t ServerProbe::output_waiting(int fd) const {
    return server.io->output_waiting(fd);
}

std::size_t ServerProbe::budget_held() const {
    return server.io->budget.held;
}

std::size_t ServerProbe::budget_limit() const {
    return server.io->budget.limit;
}

std::size_t ServerProbe::room_held() const {
    return server.io->room_held() + server.http->room_held();
}

}  // namespace hs
