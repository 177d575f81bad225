#include "server/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "http/fixed_answers.h"
#include "http/response_writer.h"

namespace {

// Sends what the socket takes now. Returns the count sent, or -1 when the connection failed.
long send_some(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return static_cast<long>(sent);
}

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

}  // namespace

HttpServer::HttpServer(unsigned short port, Router& router) : EpollSocket(port), router(router) {
    now_ms = clock_ms(0);
    on_accept = [this](int fd) { track_connection(fd); };
    on_read = [this](int fd, std::uint32_t events) { read_connection(fd, events); };
    before_wait = [this] {
        now_ms = clock_ms(now_ms);
        expire_connections();
        return deadlines.next_expiry_ms(now_ms);
    };
    after_wait = [this] { now_ms = clock_ms(now_ms); };
}

void HttpServer::track_connection(int fd) {
    deadlines.set(fd, Deadline::IDLE, now_ms);
}

void HttpServer::expire_connections() {
    for (int fd = deadlines.pop_expired(now_ms); fd != -1; fd = deadlines.pop_expired(now_ms)) {
        close_connection(fd);
    }
}

Connection* HttpServer::find_connection(int fd) {
    auto index = static_cast<std::size_t>(fd);
    return index < connections.size() ? connections[index].get() : nullptr;
}

Connection& HttpServer::ensure_connection(int fd) {
    auto index = static_cast<std::size_t>(fd);
    if (index >= connections.size()) {
        connections.resize(index + 1);
    }
    if (!connections[index]) {
        connections[index] = std::make_unique<Connection>();
    }
    return *connections[index];
}

void HttpServer::release_connection(int fd) {
    auto index = static_cast<std::size_t>(fd);
    if (index < connections.size()) {
        connections[index].reset();
    }
}

// The one place that closes a client. Closing also removes it from the epoll instance.
void HttpServer::close_connection(int fd) {
    release_connection(fd);
    deadlines.clear(fd);
    descriptor_freed = true;
    if (out_fd == fd) {
        out.clear();
        out_fd = -1;
        out_closes = false;
    }
    (void)close(fd);  // the descriptor is released even when close reports an error
}

// Serves the complete requests at the start of `bytes` and returns how many bytes were used.
// Stops at an incomplete request, at the high water of `out` (setting `held`), and after an answer
// that closes the connection, whose remaining bytes are dropped.
std::size_t HttpServer::serve(int fd, std::span<char> bytes, FrameState& state, bool& held) {
    held = false;
    if (out_fd != fd) {
        flush_out();
        out_fd = fd;
    }
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (out_closes) {
            state = {};  // the rest is dropped: no request is being framed any more
            return bytes.size();
        }
        if (out.size() >= kOutputHighWater) {
            held = true;
            return pos;
        }
        Frame frame = frame_request(bytes.subspan(pos), state);
        pos += frame.start;
        if (frame.status == FrameStatus::INCOMPLETE) {
            if (frame.send_continue) {
                out.append(kContinueAnswer);
            }
            return pos;
        }
        if (frame.status == FrameStatus::REFUSED) {
            out.append(frame.answer);
            out_closes = true;
            state = {};
            return bytes.size();
        }
        process_request(fd, std::string_view(bytes.data() + pos, frame.text_length));
        progress.served_request = true;
        pos += frame.length;
        state = {};
    }
    return pos;
}

void HttpServer::receive(int fd, std::span<char> bytes) {
    Connection* connection = find_connection(fd);
    if (connection != nullptr && !connection->input.empty()) {
        connection->input.append(bytes.data(), bytes.size());
        serve_held_input(fd, *connection);
        return;
    }
    // The common case: the bytes are served where they were read, and only an incomplete tail
    // is copied into the connection.
    FrameState state;
    bool held = false;
    std::size_t used = serve(fd, bytes, state, held);
    if (used < bytes.size()) {
        std::span<char> rest = bytes.subspan(used);
        rest = rest.first(drop_decoded_framing(rest, state));
        Connection& kept = ensure_connection(fd);
        kept.input.assign(rest.data(), rest.size());
        kept.frame = state;
        kept.held = held;
    }
}

void HttpServer::serve_held_input(int fd, Connection& connection) {
    std::size_t used = serve(fd, connection.input, connection.frame, connection.held);
    connection.input.erase(0, used);
    connection.input.resize(drop_decoded_framing(connection.input, connection.frame));
}

// Sends the queued answers in one write; what the socket does not take waits in the connection.
// Returns false when the connection failed and was closed.
bool HttpServer::flush_out() {
    if (out_fd == -1) {
        return true;
    }
    int fd = out_fd;
    bool closes = out_closes;
    long sent = out.empty() ? 0 : send_some(fd, out);
    if (sent == -1) {
        close_connection(fd);
        return false;
    }
    progress.wrote_bytes = progress.wrote_bytes || sent > 0;
    if (static_cast<std::size_t>(sent) < out.size() || closes) {
        Connection& connection = ensure_connection(fd);
        connection.output.append(out, static_cast<std::size_t>(sent));
        connection.closing = connection.closing || closes;
        if (closes) {
            connection.input.clear();
        }
    }
    out.clear();
    out_fd = -1;
    out_closes = false;
    return true;
}

// Sends what waits in `connection`. Returns true once all of it is out; false while the socket
// still refuses it or when the connection failed and was closed.
bool HttpServer::send_output(int fd, Connection& connection) {
    std::string_view rest = std::string_view(connection.output).substr(connection.output_sent);
    long sent = send_some(fd, rest);
    if (sent == -1) {
        close_connection(fd);
        return false;
    }
    connection.output_sent += static_cast<std::size_t>(sent);
    progress.wrote_bytes = progress.wrote_bytes || sent > 0;
    if (connection.output_sent < connection.output.size()) {
        return false;
    }
    connection.output = std::string();
    connection.output_sent = 0;
    return true;
}

// Output is out and the connection takes no more requests: shut the sending side, so the peer
// reads every answer, then drop input until the peer closes.
void HttpServer::finish_closing(int fd, Connection& connection) {
    if (connection.peer_closed) {
        close_connection(fd);
        return;
    }
    if (!connection.lingering) {
        if (shutdown(fd, SHUT_WR) == -1) {
            close_connection(fd);
            return;
        }
        connection.lingering = true;
        connection.input = std::string();
    }
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            connection.discarded += static_cast<std::uint64_t>(n);
            if (connection.discarded > kLingerDiscardBytes) {
                close_connection(fd);
                return;
            }
        } else if (n == -1 && errno == EINTR) {
            continue;
        } else if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            close_connection(fd);
            return;
        }
    }
}

// The peer will send nothing more: answers still waiting are sent, then the connection closes.
void HttpServer::end_of_stream(int fd) {
    Connection* connection = find_connection(fd);
    if (connection == nullptr || connection->output.empty()) {
        close_connection(fd);
        return;
    }
    connection->closing = true;
    connection->peer_closed = true;
    connection->input.clear();
}

// A read that returns less than a full buffer has emptied the socket: data that arrives later
// brings a new edge-triggered event. The one thing such a read cannot show is a close that came
// with the last bytes, and that shows in the mask as EPOLLRDHUP. So without a hang-up in the mask,
// a short read ends the call and saves the read that would only report EAGAIN; and an event
// without EPOLLIN (the socket became writable) reads nothing.
void HttpServer::read_connection(int fd, std::uint32_t events) {
    progress = Progress{};
    drain_connection(fd, events);
    settle_deadline(fd);
}

// Moves the connection to the deadline of what it awaits now. A header block's time runs from
// its first byte, a body's and output's from their last progress, an idle connection's from its
// last activity; closing after an answer is not extended.
void HttpServer::settle_deadline(int fd) {
    if (deadlines.kind_of(fd) == Deadline::NONE) {
        return;  // closed in this call, or never tracked
    }
    Deadline kind = Deadline::IDLE;
    bool restamp = progress.read_bytes || progress.wrote_bytes;
    if (const Connection* connection = find_connection(fd)) {
        if (!connection->output.empty()) {
            kind = Deadline::OUTPUT;
            restamp = progress.wrote_bytes;
        } else if (connection->closing) {
            kind = Deadline::LINGER;
            restamp = false;
        } else if (!connection->input.empty() && connection->frame.head_length == 0) {
            kind = Deadline::HEADER;
            // After a request served in this call, the header block now pending is a new one.
            restamp = progress.served_request;
        } else if (!connection->input.empty()) {
            kind = Deadline::BODY;
            restamp = progress.read_bytes;
        }
    }
    if (restamp) {
        deadlines.set(fd, kind, now_ms);
    } else {
        deadlines.keep(fd, kind, now_ms);
    }
}

void HttpServer::drain_connection(int fd, std::uint32_t events) {
    const bool hang_up = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    bool drained = (events & EPOLLIN) == 0 && !hang_up;
    for (;;) {
        if (Connection* connection = find_connection(fd)) {
            if (!connection->output.empty() && !send_output(fd, *connection)) {
                return;  // closed, or the socket still refuses output: no new request is taken
            }
            if (connection->closing) {
                finish_closing(fd, *connection);
                return;
            }
            if (connection->held) {
                serve_held_input(fd, *connection);
                if (!flush_out()) {
                    return;
                }
                continue;
            }
            if (connection->idle()) {
                release_connection(fd);
            }
        }
        if (drained) {
            return;
        }
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            progress.read_bytes = true;
            receive(fd, std::span<char>(buffer.data(), static_cast<std::size_t>(n)));
            if (!flush_out()) {
                return;
            }
            drained = static_cast<std::size_t>(n) < buffer.size() && !hang_up;
        } else if (n == 0) {
            end_of_stream(fd);
            return;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (errno != EINTR) {
            close_connection(fd);
            return;
        }
    }
}
