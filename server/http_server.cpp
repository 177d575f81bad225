#include <hs/server/http_server.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include <hs/http/request_helpers.h>
#include "http/fixed_answers.h"
#include "server/proxy_protocol.h"
#include "http/response_writer.h"
#include "server/connections.h"

namespace hs {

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

DeadlineDurations durations_of(const ServerOptions& options) {
    return {0,
            options.idle_timeout_ms,
            options.header_timeout_ms,
            options.body_timeout_ms,
            options.send_timeout_ms,
            options.linger_timeout_ms};
}

// The shorter of two waits, -1 meaning no limit.
int shorter_wait(int a, int b) {
    if (a == -1) {
        return b;
    }
    return b == -1 ? a : std::min(a, b);
}

// The request line of `text`: up to its first line end, and never longer than a header block may
// be.
std::string_view request_line_of(std::string_view text, std::size_t limit) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, std::min(end, limit));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// The address in `storage` as text; an IPv4 client of a dual-stack socket is shown in IPv4 form.
std::uint8_t address_text(const sockaddr_storage& storage, char* text, std::size_t room) {
    const void* address = nullptr;
    int family = storage.ss_family;
    in_addr mapped{};
    if (family == AF_INET) {
        address = &reinterpret_cast<const sockaddr_in&>(storage).sin_addr;
    } else if (family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&mapped, v6.s6_addr + 12, sizeof mapped);
            address = &mapped;
            family = AF_INET;
        } else {
            address = &v6;
        }
    } else if (family == AF_UNIX && room > 4) {
        std::memcpy(text, "unix", 5);  // a peer on this host has no address of its own
        return 4;
    } else {
        return 0;
    }
    if (inet_ntop(family, address, text, static_cast<socklen_t>(room)) == nullptr) {
        return 0;
    }
    return static_cast<std::uint8_t>(std::strlen(text));
}

std::uint16_t port_of(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    }
    if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    }
    return 0;
}

ServerOptions options_for_port(unsigned short port) {
    ServerOptions options;
    options.listen = {ListenAddress{"", port}};
    return options;
}

ServerOptions with_memory_budget(ServerOptions options) {
    if (options.memory_budget == 0) {
        options.memory_budget = default_memory_budget();
    }
    return options;
}

constexpr std::size_t kMaxDefaultBudget = std::size_t{1} << 30;

// The first line of `path`, without its line end; empty when it cannot be read.
std::string first_line_of(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return {};
    }
    char line[4096];
    std::string text;
    if (std::fgets(line, sizeof line, file) != nullptr) {
        text = line;
    }
    (void)std::fclose(file);  // read-only: nothing is lost when close fails
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The cgroup v2 path of this process ("/system.slice/x.service"), from its "0::" line; empty
// when it has none.
std::string own_cgroup() {
    std::FILE* file = std::fopen("/proc/self/cgroup", "re");
    if (file == nullptr) {
        return {};
    }
    char line[4096];
    std::string path;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::string_view text(line);
        if (text.starts_with("0::/")) {
            text.remove_prefix(3);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.remove_suffix(1);
            }
            path = text;
            break;
        }
    }
    (void)std::fclose(file);  // read-only: nothing is lost when close fails
    return path;
}

// The smallest memory.max of this process's cgroup and the cgroups above it; SIZE_MAX when none
// sets one ("max") or none can be read. In a cgroup namespace the process's cgroup shows as "/",
// and /sys/fs/cgroup is that cgroup, whose memory.max is read too.
std::size_t cgroup_memory_limit() {
    std::size_t limit = SIZE_MAX;
    for (std::string path = own_cgroup(); !path.empty();) {
        const std::string text =
            first_line_of("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/memory.max");
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        if (!text.empty() && errno == 0 && *end == '\0' && value < SIZE_MAX) {
            limit = std::min(limit, static_cast<std::size_t>(value));  // "max" does not parse
        }
        if (path == "/") {
            break;
        }
        const std::size_t slash = path.rfind('/');
        path.resize(slash == 0 ? 1 : slash);
    }
    return limit;
}

std::size_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return SIZE_MAX;
    }
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

// Frees what `bytes` holds. Assigning an empty string would keep the room it has.
void release_room(std::string& bytes) {
    std::string().swap(bytes);
}

// Makes room at once for the whole of a request whose Content-Length body is still to come, so
// that the room the budget admitted is the room it holds.
void make_room_for_body(std::string& input, const FrameState& state) {
    if (state.head_length != 0 && !state.chunked && input.capacity() < state.length) {
        input.reserve(static_cast<std::size_t>(state.length));
    }
}

// The bytes the kernel holds in the send queue of `fd` that the peer has not acknowledged yet;
// -1 when the socket cannot tell.
long unacknowledged_output(int fd) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) == -1 || queued < 0) {
        return -1;
    }
    return queued;
}

}  // namespace

std::size_t default_memory_budget() {
    const std::size_t memory = std::min(physical_memory(), cgroup_memory_limit());
    return memory == SIZE_MAX ? kMaxDefaultBudget : std::min(memory / 4, kMaxDefaultBudget);
}

HttpServer::HttpServer(unsigned short port, Router& router)
    : HttpServer(options_for_port(port), router) {}

HttpServer::HttpServer(const ServerOptions& options, Router& router)
    : EpollSocket(options.listen, options.listen_fds, options.backlog),
      router(router),
      options(with_memory_budget(options)),
      connections(std::make_unique<Connections>(*this)) {
    Connections& machinery = *connections;
    // A connection handed in by hand, with no listener behind it, expects no PROXY header.
    on_accept = [this, &machinery](int fd) {
        const bool proxy_header = accepted_from < listeners.size() &&
                                  listeners[accepted_from].address.proxy_protocol;
        machinery.track_connection(fd, proxy_header);
    };
    on_read = [&machinery](int fd, std::uint32_t events) {
        machinery.read_connection(fd, events);
    };
    before_wait = [&machinery] { return machinery.before_wait(); };
    after_wait = [&machinery] { machinery.now_ms = clock_ms(machinery.now_ms); };
}

HttpServer::~HttpServer() = default;

Connections& connections_of(HttpServer& server) {
    return *server.connections;
}

void HttpServer::drain(std::uint32_t timeout_ms) {
    Drain& drain = connections->drain;
    if (drain.active) {
        return;
    }
    stop_accepting();
    drain.active = true;
    drain.started_ms = connections->now_ms;
    drain.timeout_ms = timeout_ms;
}

bool HttpServer::draining() const {
    return connections->drain.active;
}

std::size_t HttpServer::open_connections() const {
    return connections->open_count;
}

void HttpServer::send_http_response(int fd, const HttpResponse& response, bool with_body,
                                    bool closes) {
    append_response(connections->out_for(fd), response, with_body, closes);
    connections->out_closes = connections->out_closes || closes;
}

Connections::Connections(HttpServer& server)
    : server(server),
      limits{server.options.max_header_bytes, server.options.max_body_bytes},
      deadlines(durations_of(server.options)),
      now_ms(clock_ms(0)),
      budget(server.options.memory_budget) {}

void Connections::track_connection(int fd, bool proxy_header) {
    ++open_count;
    if (static_cast<std::size_t>(fd) < peers.size()) {
        peers[static_cast<std::size_t>(fd)].known = false;
    }
    if (proxy_header) {
        ensure_connection(fd).phase = Phase::PROXY_HEADER;
        deadlines.set(fd, Deadline::HEADER, now_ms);
        return;
    }
    deadlines.set(fd, Deadline::IDLE, now_ms);
}

int Connections::before_wait() {
    now_ms = clock_ms(now_ms);
    expire_connections();
    int wait = deadlines.next_expiry_ms(now_ms);
    if (drain.active) {
        const std::uint32_t elapsed = now_ms - drain.started_ms;
        if (!drain.idle_closed && elapsed >= kDrainGraceMs) {
            drain.idle_closed = true;
        }
        if (drain.idle_closed) {
            close_idle_connections();
        }
        if (open_count == 0 || elapsed >= drain.timeout_ms) {
            server.running = false;
            return 0;
        }
        wait = shorter_wait(wait, static_cast<int>(drain.timeout_ms - elapsed));
        if (!drain.idle_closed) {
            wait = shorter_wait(wait, static_cast<int>(kDrainGraceMs - elapsed));
        }
    }
    AccessLog& log = server.access_log;
    if (log.sink != AccessLogSink::NONE) {
        if (log.due(now_ms)) {
            log.flush();
            log.report_dropped(now_ms, false);
        }
        wait = shorter_wait(wait, log.ms_until_due(now_ms));
    }
    return wait;
}

// Closes every connection with nothing pending; each is on the list of idle deadlines. A request
// may have arrived since the last wait without its event handed out yet: each connection is read
// once more first, and one that brought a request is served (its answer closes it) instead.
void Connections::close_idle_connections() {
    const auto idle = static_cast<std::size_t>(Deadline::IDLE);
    idle_scratch.clear();
    for (std::int32_t fd = deadlines.heads[idle]; fd != -1;
         fd = deadlines.entries[static_cast<std::size_t>(fd)].next) {
        idle_scratch.push_back(fd);
    }
    for (int fd : idle_scratch) {
        if (deadlines.kind_of(fd) == Deadline::IDLE) {
            read_connection(fd);
        }
        if (deadlines.kind_of(fd) == Deadline::IDLE) {
            close_connection(fd);
        }
    }
}

PeerName& Connections::peer_of(int fd) {
    auto index = static_cast<std::size_t>(fd);
    if (index >= peers.size()) {
        peers.resize(index + 1);
    }
    PeerName& peer = peers[index];
    if (!peer.known) {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        peer.size = 0;
        peer.port = 0;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
            peer.size = address_text(storage, peer.text, sizeof peer.text);
            peer.port = port_of(storage);
        }
        peer.known = true;
    }
    return peer;
}

std::string_view Connections::peer_text(int fd) {
    const PeerName& peer = peer_of(fd);
    return {peer.text, peer.size};
}

std::uint16_t Connections::peer_port(int fd) {
    return peer_of(fd).port;
}

void Connections::log_answer(int fd, std::string_view request_text, const HttpRequest* request,
                             std::int32_t status, std::uint64_t body_bytes) {
    AccessLog& log = server.access_log;
    if (log.sink == AccessLogSink::NONE) {
        return;
    }
    AccessLogEntry entry;
    entry.client = peer_text(fd);
    entry.request_line = request_line_of(request_text, limits.max_header_bytes);
    entry.status = status;
    entry.body_bytes = body_bytes;
    if (request != nullptr) {
        entry.referer = header_value(*request, "Referer").value_or("");
        entry.user_agent = header_value(*request, "User-Agent").value_or("");
    }
    log.append(entry, std::time(nullptr), now_ms);
}

void Connections::expire_connections() {
    Deadline kind = Deadline::NONE;
    for (int fd = deadlines.pop_expired(now_ms, &kind); fd != -1;
         fd = deadlines.pop_expired(now_ms, &kind)) {
        expire_connection(fd, kind);
    }
}

// The output limit holds the peer to taking its answers, not us to writing them: with a large
// send buffer the socket reports room only once a third of it has drained, which may take longer
// than the limit while the peer reads all the time. So when it comes due, the kernel's count of
// unacknowledged bytes tells whether the peer took any since it was last stamped.
void Connections::expire_connection(int fd, Deadline kind) {
    if (kind != Deadline::OUTPUT) {
        close_connection(fd);
        return;
    }
    if (peer_took_output(fd) && deadlines.durations[static_cast<std::size_t>(kind)] > 0) {
        deadlines.set(fd, Deadline::OUTPUT, now_ms);
        return;
    }
    close_dropping_input(fd);
}

bool Connections::peer_took_output(int fd) {
    Connection* connection = find_connection(fd);
    const long queued = unacknowledged_output(fd);
    if (connection == nullptr || queued == -1) {
        return false;
    }
    const std::size_t before = connection->unacknowledged;
    const auto now_queued = static_cast<std::size_t>(queued);
    connection->unacknowledged = now_queued;
    return now_queued < before &&
           before - now_queued >= std::min(kMinOutputProgressBytes, before);
}

void Connections::note_refused_output(int fd, Connection& connection) {
    const long queued = unacknowledged_output(fd);
    connection.unacknowledged = queued == -1 ? 0 : static_cast<std::size_t>(queued);
}

// Closes a connection that has been sent answers it may not have read yet. Closing a socket with
// unread input makes the kernel reset the connection and drop what it had accepted to send, so
// what has arrived (pipelined requests that were never taken) is read and dropped first, and the
// close is an orderly end after the answers already in the kernel's hands.
void Connections::close_dropping_input(int fd) {
    std::uint64_t dropped = 0;
    while (dropped <= kLingerDiscardBytes) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            dropped += static_cast<std::uint64_t>(n);
        } else if (n == -1 && errno == EINTR) {
            continue;
        } else {
            break;  // empty, ended or failed: nothing more to drop
        }
    }
    close_connection(fd);
}

void Connections::recharge(Connection& connection) {
    const std::size_t room = connection.input.capacity() + connection.output.capacity();
    held = held - connection.charged + room;
    connection.charged = room;
}

// A request whose body is still to come may be held only if its room fits in the budget beside
// everything else held: a Content-Length body is admitted once, for its whole size, and its room
// is made at once; a chunked body, whose size is not known, is weighed again as it grows.
bool Connections::admits_body(int fd, std::span<char> request, const FrameState& state) {
    const Connection* connection = find_connection(fd);
    std::size_t need = state.chunked ? request.size() : static_cast<std::size_t>(state.length);
    std::size_t others = held;
    std::size_t own_output = 0;
    if (connection != nullptr) {
        if (!state.chunked && connection->input.capacity() >= need) {
            return true;  // admitted when its header block came
        }
        others -= connection->charged;
        own_output = connection->output.capacity();
        if (state.chunked) {
            need = std::max(need, connection->input.capacity());  // the room it has grown to
        }
    }
    return others + own_output + need <= budget;
}

Connection* Connections::find_connection(int fd) {
    auto index = static_cast<std::size_t>(fd);
    return index < table.size() ? table[index].get() : nullptr;
}

Connection& Connections::ensure_connection(int fd) {
    auto index = static_cast<std::size_t>(fd);
    if (index >= table.size()) {
        table.resize(index + 1);
    }
    if (!table[index]) {
        table[index] = std::make_unique<Connection>();
    }
    return *table[index];
}

void Connections::release_connection(int fd) {
    auto index = static_cast<std::size_t>(fd);
    if (index < table.size() && table[index]) {
        held -= table[index]->charged;
        table[index].reset();
    }
}

void Connections::close_connection(int fd) {
    if (open_count > 0) {
        --open_count;
    }
    release_connection(fd);
    deadlines.clear(fd);
    server.descriptor_freed = true;
    if (out_fd == fd) {
        out.clear();
        out_fd = -1;
        out_closes = false;
    }
    (void)close(fd);  // the descriptor is released even when close reports an error
}

std::string& Connections::out_for(int fd) {
    if (out_fd != fd) {
        flush_out();
        out_fd = fd;
    }
    return out;
}

void Connections::queue(int fd, std::string_view bytes, bool closes) {
    out_for(fd).append(bytes);
    out_closes = out_closes || closes;
}

// Serves the complete requests at the start of `bytes`. Stops at an incomplete request, at the
// high water of `out`, and after an answer that closes the connection, whose remaining bytes are
// dropped.
Connections::Served Connections::serve(int fd, std::span<char> bytes, FrameState& state) {
    out_for(fd);
    const std::size_t high_water = server.options.output_high_water;
    Served served;
    std::size_t& pos = served.used;
    while (pos < bytes.size()) {
        if (out_closes) {
            state = {};  // the rest is dropped: no request is being framed any more
            pos = bytes.size();
            return served;
        }
        if (out.size() >= high_water || (!out.empty() && held + out.size() > budget)) {
            served.held = true;
            return served;
        }
        Frame frame = frame_request(bytes.subspan(pos), state, limits);
        pos += frame.start;
        if (frame.status == FrameStatus::INCOMPLETE) {
            if (state.head_length != 0 && !admits_body(fd, bytes.subspan(pos), state)) {
                const std::string_view request(bytes.data() + pos, bytes.size() - pos);
                log_answer(fd, request, nullptr, status_of(kServiceUnavailableAnswer),
                           body_bytes_of(kServiceUnavailableAnswer));
                queue(fd, kServiceUnavailableAnswer, true);
                state = {};
                pos = bytes.size();
                return served;
            }
            if (frame.send_continue) {
                out.append(kContinueAnswer);
            }
            return served;
        }
        if (frame.status == FrameStatus::REFUSED) {
            log_answer(fd, std::string_view(bytes.data() + pos, bytes.size() - pos), nullptr,
                       status_of(frame.answer), body_bytes_of(frame.answer));
            queue(fd, frame.answer, true);
            state = {};
            pos = bytes.size();
            return served;
        }
        last_of_input = pos + frame.length == bytes.size();
        server.process_request(fd, std::string_view(bytes.data() + pos, frame.text_length));
        progress.served_request = true;
        pos += frame.length;
        state = {};
    }
    return served;
}

void Connections::receive(int fd, std::span<char> bytes) {
    Connection* connection = find_connection(fd);
    if (connection != nullptr && !connection->input.empty()) {
        connection->input.append(bytes.data(), bytes.size());
        serve_held_input(fd, *connection);
        return;
    }
    // The common case: the bytes are served where they were read, and only an incomplete tail
    // is copied into the connection.
    FrameState state;
    Served served = serve(fd, bytes, state);
    if (served.used < bytes.size()) {
        std::span<char> rest = bytes.subspan(served.used);
        rest = rest.first(drop_decoded_framing(rest, state));
        Connection& kept = ensure_connection(fd);
        make_room_for_body(kept.input, state);
        kept.input.assign(rest.data(), rest.size());
        kept.frame = state;
        kept.phase = served.held ? Phase::HELD : Phase::READING;
        recharge(kept);
    }
}

void Connections::serve_held_input(int fd, Connection& connection) {
    Served served = serve(fd, connection.input, connection.frame);
    connection.input.erase(0, served.used);
    connection.input.resize(drop_decoded_framing(connection.input, connection.frame));
    make_room_for_body(connection.input, connection.frame);
    connection.phase = served.held ? Phase::HELD : Phase::READING;
    recharge(connection);
}

// Sends the queued answers in one write; what the socket does not take waits in the connection.
// Returns false when the connection failed and was closed.
bool Connections::flush_out() {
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
        if (static_cast<std::size_t>(sent) < out.size()) {
            note_refused_output(fd, connection);
        }
        if (closes) {
            connection.phase = Phase::CLOSING;
            release_room(connection.input);
        } else if (connection.phase != Phase::CLOSING && connection.phase != Phase::FINISHING) {
            connection.phase = Phase::SENDING;
        }
        recharge(connection);
    }
    out.clear();
    out_fd = -1;
    out_closes = false;
    return true;
}

// Sends what waits in `connection`. Returns true once all of it is out; false while the socket
// still refuses it or when the connection failed and was closed.
bool Connections::send_output(int fd, Connection& connection) {
    std::string_view rest = std::string_view(connection.output).substr(connection.output_sent);
    long sent = send_some(fd, rest);
    if (sent == -1) {
        close_connection(fd);
        return false;
    }
    connection.output_sent += static_cast<std::size_t>(sent);
    progress.wrote_bytes = progress.wrote_bytes || sent > 0;
    if (connection.output_sent < connection.output.size()) {
        note_refused_output(fd, connection);
        return false;
    }
    release_room(connection.output);
    connection.output_sent = 0;
    recharge(connection);
    return true;
}

// Output is out and the connection takes no more requests: shut the sending side, so the peer
// reads every answer, then drop input until the peer closes.
void Connections::finish_closing(int fd, Connection& connection) {
    if (shutdown(fd, SHUT_WR) == -1) {
        close_connection(fd);
        return;
    }
    connection.phase = Phase::LINGERING;
    release_room(connection.input);
    recharge(connection);
    discard_input(fd, connection);
}

void Connections::discard_input(int fd, Connection& connection) {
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
void Connections::end_of_stream(int fd) {
    Connection* connection = find_connection(fd);
    if (connection == nullptr || connection->output.empty()) {
        close_connection(fd);
        return;
    }
    connection->phase = Phase::FINISHING;
    release_room(connection->input);
    recharge(*connection);
}

// A read that returns less than a full buffer has emptied the socket: data that arrives later
// brings a new edge-triggered event. Two things such a read cannot show: a close that came with
// the last bytes, which shows in the mask as EPOLLRDHUP, and TCP's urgent mark, at which a read
// stops short with bytes still behind it, which shows as EPOLLPRI until the mark is read past.
// So without either in the mask, a short read ends the call and saves the read that would only
// report EAGAIN; and an event without EPOLLIN (the socket became writable) reads nothing.
void Connections::read_connection(int fd, std::uint32_t events) {
    progress = Progress{};
    try {
        drain_connection(fd, events);
    } catch (const std::exception& error) {
        // Out of memory while framing or queueing: this connection cannot go on; the others can.
        failures.report(now_ms, "connection closed", HttpMethod::UNKNOWN, "", error.what());
        close_connection(fd);
        return;
    }
    settle_deadline(fd);
}

// Moves the connection to the deadline of what it awaits now. A header block's time runs from
// its first byte, a body's and output's from their last progress, an idle connection's from its
// last activity; closing after an answer is not extended.
void Connections::settle_deadline(int fd) {
    if (deadlines.kind_of(fd) == Deadline::NONE) {
        return;  // closed in this call, or never tracked
    }
    Deadline kind = Deadline::IDLE;
    bool restamp = progress.read_bytes || progress.wrote_bytes;
    if (const Connection* connection = find_connection(fd)) {
        switch (connection->phase) {
        case Phase::SENDING:
        case Phase::CLOSING:
        case Phase::FINISHING:
            kind = Deadline::OUTPUT;
            restamp = progress.wrote_bytes;
            break;
        case Phase::LINGERING:
            kind = Deadline::LINGER;
            restamp = false;
            break;
        case Phase::PROXY_HEADER:
            kind = Deadline::HEADER;  // from the connection's start
            restamp = false;
            break;
        case Phase::READING:
        case Phase::HELD:
            if (connection->frame.head_length == 0) {
                kind = Deadline::HEADER;
                // After a request served in this call, the header block now pending is a new one.
                restamp = progress.served_request;
            } else {
                kind = Deadline::BODY;
                restamp = progress.read_bytes;
            }
            break;
        }
    }
    if (restamp) {
        deadlines.set(fd, kind, now_ms);
    } else {
        deadlines.keep(fd, kind, now_ms);
    }
}

// Reads the PROXY protocol header that opens a connection on a listener that expects one.
// Returns true once it is in: from then on the client it names is the connection's peer (unless
// it names none, as a balancer's own health check does), and the bytes after it wait in `input`
// to be served. False while it is incomplete and the socket is empty, and when the connection
// was closed: a malformed header, or a peer that closed or failed before its end. No answer is
// sent to a peer that is not the balancer.
bool Connections::read_proxy_header(int fd, Connection& connection) {
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        }
        if (n <= 0) {
            close_connection(fd);
            return false;
        }
        progress.read_bytes = true;
        connection.input.append(buffer.data(), static_cast<std::size_t>(n));
        const ProxyHeader header = parse_proxy_header(connection.input);
        if (header.status == ProxyHeader::Status::NEED_MORE) {
            recharge(connection);  // fewer than kProxyHeaderMaxBytes
            continue;
        }
        if (header.status == ProxyHeader::Status::ERROR) {
            close_connection(fd);
            return false;
        }
        if (!header.local) {
            PeerName& peer = peer_of(fd);
            const std::size_t size = std::min(header.source_address.size(), sizeof peer.text - 1);
            std::memcpy(peer.text, header.source_address.data(), size);
            peer.text[size] = '\0';
            peer.size = static_cast<std::uint8_t>(size);
            peer.port = header.source_port;
        }
        connection.input.erase(0, header.consumed);
        connection.phase = Phase::HELD;  // what followed the header is served as held input
        recharge(connection);
        return true;
    }
}

void Connections::drain_connection(int fd, std::uint32_t events) {
    const bool to_empty = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) != 0;
    bool drained = (events & EPOLLIN) == 0 && !to_empty;
    for (;;) {
        if (Connection* connection = find_connection(fd)) {
            switch (connection->phase) {
            case Phase::SENDING:
            case Phase::CLOSING:
            case Phase::FINISHING:
                if (!connection->output.empty() && !send_output(fd, *connection)) {
                    return;  // closed, or the socket still refuses output: no request is taken
                }
                if (connection->phase == Phase::FINISHING) {
                    close_connection(fd);
                    return;
                }
                if (connection->phase == Phase::CLOSING) {
                    finish_closing(fd, *connection);
                    return;
                }
                connection->phase = connection->input.empty() ? Phase::READING : Phase::HELD;
                continue;
            case Phase::LINGERING:
                discard_input(fd, *connection);
                return;
            case Phase::PROXY_HEADER:
                if (drained || !read_proxy_header(fd, *connection)) {
                    return;  // closed, or the header is still incomplete
                }
                continue;
            case Phase::HELD:
                serve_held_input(fd, *connection);
                if (!flush_out()) {
                    return;
                }
                continue;
            case Phase::READING:
                if (connection->input.empty()) {
                    release_connection(fd);
                }
                break;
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
            drained = static_cast<std::size_t>(n) < buffer.size() && !to_empty;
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

}  // namespace hs
