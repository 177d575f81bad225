#include "server/connection_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <hs/server/epoll_socket.h>
#include "base/check.h"
#include "server/proxy_protocol.h"
#include "transport/socket_transport.h"

namespace hs {

namespace {

DeadlineDurations durations_of(const ServerOptions& options) {
    return {0,
            options.idle_timeout_ms,
            options.header_timeout_ms,
            options.body_timeout_ms,
            options.send_timeout_ms,
            options.linger_timeout_ms,
            options.answer_timeout_ms,
            0};  // STREAM never expires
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

// The ways a connection's I/O moves on: output that waits may come to close the connection
// (after a closing answer, or once the peer has ended), a closing connection lingers once its
// output is out, and none comes back. A record that goes away may be made anew.
[[maybe_unused]] bool may_move(IoPhase from, IoPhase to) {
    if (from == to) {
        return true;
    }
    switch (from) {
    case IoPhase::SENDING: return to == IoPhase::CLOSING || to == IoPhase::FINISHING;
    case IoPhase::CLOSING: return to == IoPhase::FINISHING || to == IoPhase::LINGERING;
    case IoPhase::FINISHING:
    case IoPhase::LINGERING:
    case IoPhase::PROXY_HEADER: return false;
    }
    return false;
}

void move_to(IoConnection& connection, IoPhase phase) {
    HS_CHECK(may_move(connection.phase, phase));
    connection.phase = phase;
}

// Frees what `bytes` holds. Assigning an empty string would keep the room it has.
void release_room(std::string& bytes) {
    std::string().swap(bytes);
}

bool has_output(const IoConnection& connection) {
    return connection.output_sent < connection.output.size() || !connection.pieces.empty();
}

std::size_t room_of(const IoConnection& connection) {
    std::size_t room = connection.output.capacity() + connection.input.capacity();
    for (const OutputPiece& piece : connection.pieces) {
        room += piece.bytes.capacity();
    }
    return room;
}

OutputPiece bytes_piece(std::string&& bytes, std::size_t sent = 0) {
    OutputPiece piece;
    piece.bytes = std::move(bytes);
    piece.sent = sent;
    return piece;
}

// Appends `piece` to what `connection` sends; bytes that come first go where `output` is.
void append_piece(IoConnection& connection, OutputPiece&& piece) {
    if (piece.file == -1 && !has_output(connection)) {
        connection.output = std::move(piece.bytes);
        connection.output_sent = piece.sent;
        return;
    }
    connection.pieces.push_back(std::move(piece));
}

}  // namespace

ConnectionIo::ConnectionIo(const ServerOptions& options, EpollSocket& loop)
    : loop(loop), output_high_water(options.output_high_water), deadlines(durations_of(options)) {
    budget.limit = options.memory_budget;
}

DescriptorLink& ConnectionIo::ensure_slot(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (index >= deadlines.entries.size()) {
        deadlines.entries.resize(index + 1);
    }
    return deadlines.entries[index].link;
}

// The calls below marked inline are made on every read, and from this file alone: inlined, they
// cost a read no calls of their own.
inline bool ConnectionIo::holds_pending_input(int fd) {
    const TransportEnd end = end_of(fd);
    return end.ops->has_pending_input(end.link);
}

void ConnectionIo::recharge_kept_state(int fd) {
    const TransportEnd end = end_of(fd);
    if (end.ops != nullptr && end.ops->held_bytes != nullptr) {
        budget.recharge(transport_charged[static_cast<std::size_t>(fd)],
                        end.ops->held_bytes(end.link));
    }
}

bool ConnectionIo::kept_state_opening(int fd) {
    const TransportEnd end = end_of(fd);
    return end.ops->opening != nullptr && end.ops->opening(end.link);
}

// Every call that may change what a transport holds (a receive, a send, a rest) brings the
// budget's count of it up to date at once; a plain socket, which holds nothing, has no state.
inline IoResult ConnectionIo::receive_from(int fd) {
    const TransportEnd end = end_of(fd);
    const IoResult got = end.ops->receive(end.link, buffer);
    if (end.link.state != nullptr) [[unlikely]] {
        recharge_kept_state(fd);
    }
    return got;
}

inline IoResult ConnectionIo::send_to(int fd, std::string_view bytes) {
    const std::string_view pieces[] = {bytes};
    return send_to(fd, std::span<const std::string_view>(pieces));
}

// Sends on `fd`, adding what the transport took to the count its I/O record keeps, if it has one.
inline IoResult ConnectionIo::send_to(int fd, std::span<const std::string_view> pieces) {
    const TransportEnd end = end_of(fd);
    if (end.ops == nullptr) {
        return {0, IoStatus::FAILED};  // never tracked, or closed
    }
    const IoResult sent = end.ops->send(end.link, pieces);
    if (end.link.state != nullptr) [[unlikely]] {
        recharge_kept_state(fd);
    }
    if (IoConnection* connection = find_connection(fd)) {
        connection->sent += sent.bytes;
    }
    return sent;
}

inline void ConnectionIo::note(int fd, const Upshot& upshot) {
    progress.served_request = progress.served_request || upshot.served;
    progress.upshot = upshot;
    progress.told = true;
    DescriptorLink& slot = *find_slot(fd);
    slot.upper_pending = upshot.holds || upshot.awaits != Deadline::IDLE;
    slot.upper_waits = upshot.awaits == Deadline::ANSWER || upshot.awaits == Deadline::STREAM;
}

inline Upshot ConnectionIo::receive_above(int fd, std::span<char> bytes) {
    const Upshot upshot = upper.receive(fd, bytes, find_slot(fd)->upper_pending);
    note(fd, upshot);
    return upshot;
}

void ConnectionIo::release_above(int fd) {
    upper.release(fd);
    if (DescriptorLink* slot = find_slot(fd)) {
        slot->upper_pending = false;
        slot->upper_waits = false;
        slot->unread_input = false;
    }
}

void ConnectionIo::track_connection(int fd, bool proxy_header) {
    track_connection(fd, socket_end(fd), proxy_header);
}

void ConnectionIo::track_connection(int fd, const TransportEnd& end, bool proxy_header) {
    HS_CHECK(end.link.fd == fd);
    ++open_count;
    auto known = std::find(transports.begin(), transports.end(), end.ops);
    if (known == transports.end()) {
        if (transports.size() == 255) {
            throw std::length_error("too many kinds of transport");
        }
        known = transports.insert(transports.end(), end.ops);
    }
    DescriptorLink& slot = ensure_slot(fd);
    slot.transport = static_cast<std::uint8_t>(known - transports.begin() + 1);
    slot.has_state = end.ops->keeps_state;
    tracks_resting = tracks_resting || (slot.has_state && end.ops->rest != nullptr);
    slot.upper_pending = false;
    slot.upper_waits = false;
    slot.room_watch = false;
    if (slot.has_state) {
        const auto index = static_cast<std::size_t>(fd);
        if (index >= states.size()) {
            states.resize(index + 1);
            transport_charged.resize(index + 1);
        }
        states[index] = end.link.state;
        transport_charged[index] = 0;
        recharge_kept_state(fd);
    }
    if (static_cast<std::size_t>(fd) < peers.size()) {
        peers[static_cast<std::size_t>(fd)].known = false;
    }
    if (proxy_header) {
        ensure_connection(fd).phase = IoPhase::PROXY_HEADER;
        deadlines.set(fd, Deadline::HEADER, now_ms);
        return;
    }
    deadlines.set(fd, Deadline::IDLE, now_ms);
}

PeerName& ConnectionIo::peer_of(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (index >= peers.size()) {
        peers.resize(index + 1);
    }
    PeerName& peer = peers[index];
    if (!peer.known) {
        const TransportEnd end = end_of(fd);
        sockaddr_storage storage{};
        peer.size = 0;
        peer.port = 0;
        if (end.ops != nullptr && end.ops->peer_address(end.link, storage)) {
            peer.size = address_text(storage, peer.text, sizeof peer.text);
            peer.port = port_of(storage);
        }
        peer.known = true;
    }
    return peer;
}

std::string_view ConnectionIo::peer_text(int fd) {
    const PeerName& peer = peer_of(fd);
    return {peer.text, peer.size};
}

std::uint16_t ConnectionIo::peer_port(int fd) {
    return peer_of(fd).port;
}

void ConnectionIo::expire_connections() {
    Deadline kind = Deadline::NONE;
    for (int fd = deadlines.pop_expired(now_ms, &kind); fd != -1;
         fd = deadlines.pop_expired(now_ms, &kind)) {
        expire_connection(fd, kind);
    }
}

namespace {

// Whether `stamp` is later than `mark` on a clock that may wrap.
bool stamped_after(std::uint32_t stamp, std::uint32_t mark) {
    return static_cast<std::int32_t>(stamp - mark) > 0;
}

}  // namespace

// The idle list is ordered by stamp, so a look goes from its newest entry back: past those idle
// for less than kRestAfterMs, through those that became old enough since the last look, and
// stops at the first the last look offered a rest already.
int ConnectionIo::rest_idle_connections() {
    if (!tracks_resting) {
        return -1;
    }
    const auto idle = static_cast<std::size_t>(Deadline::IDLE);
    if (!rest_swept || now_ms - rest_swept_ms >= kRestSweepMs) {
        const std::uint32_t offered_before = rest_swept_ms - kRestAfterMs;
        const std::uint32_t cutoff = now_ms - kRestAfterMs;
        for (std::int32_t fd = deadlines.tails[idle]; fd != -1;) {
            const DeadlineEntry& entry = deadlines.entries[static_cast<std::size_t>(fd)];
            const std::int32_t older = entry.prev;
            if (!stamped_after(entry.stamp, cutoff)) {
                if (rest_swept && !stamped_after(entry.stamp, offered_before)) {
                    break;
                }
                rest_connection(fd);
            }
            fd = older;
        }
        rest_swept = true;
        rest_swept_ms = now_ms;
    }
    const std::int32_t newest = deadlines.tails[idle];
    if (newest == -1 || !stamped_after(deadlines.entries[static_cast<std::size_t>(newest)].stamp,
                                       rest_swept_ms - kRestAfterMs)) {
        return -1;
    }
    return static_cast<int>(kRestSweepMs - (now_ms - rest_swept_ms));
}

void ConnectionIo::rest_connection(int fd) {
    const DescriptorLink* slot = find_slot(fd);
    if (slot == nullptr || !slot->has_state) {
        return;
    }
    const TransportEnd end = end_of(fd);
    if (end.ops->rest != nullptr) {
        end.ops->rest(end.link);
        recharge_kept_state(fd);
    }
}

// Every connection with nothing pending is on the list of idle deadlines. A request may have
// arrived since the last wait without its event handed out yet: each is read once more first.
void ConnectionIo::close_idle_connections() {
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

// The output limit holds the peer to taking its answers, not us to writing them: with a large
// send buffer the socket reports room only once a third of it has drained, which may take longer
// than the limit while the peer reads all the time. So when it comes due, the transport's count
// of the bytes the peer has taken tells whether it took any since it was last marked.
void ConnectionIo::expire_connection(int fd, Deadline kind) {
    if (kind == Deadline::ANSWER) {
        // The layer above answers for what it waited for, and what was held behind it goes on.
        if (upper.overdue(fd)) {
            resume_connection(fd);
        } else {
            close_connection(fd);
        }
        return;
    }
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

bool ConnectionIo::peer_took_output(int fd) {
    IoConnection* connection = find_connection(fd);
    if (connection == nullptr) {
        return false;
    }
    const std::uint64_t delivered_before = connection->delivered_mark;
    const std::uint64_t waiting_before = connection->waiting_mark;
    if (!mark_progress(fd, *connection)) {
        return false;
    }
    // The marks count from the record's start, so only their difference means anything.
    const auto taken = static_cast<std::int64_t>(connection->delivered_mark - delivered_before);
    return taken > 0 && static_cast<std::uint64_t>(taken) >=
                            std::min<std::uint64_t>(kMinOutputProgressBytes, waiting_before);
}

// Marks where the peer's progress is measured from. Returns false when the transport cannot
// tell what the peer has taken; the mark then counts all that was sent as taken.
bool ConnectionIo::mark_progress(int fd, IoConnection& connection) {
    std::uint64_t unacknowledged = 0;
    const TransportEnd end = end_of(fd);
    const bool known = end.ops->unacknowledged(end.link, unacknowledged);  // stays 0 when not
    connection.delivered_mark = connection.sent - unacknowledged;
    connection.waiting_mark = unacknowledged;
    return known;
}

// Closes a connection that has been sent answers it may not have read yet. Closing a socket with
// unread input makes the kernel reset the connection and drop what it had accepted to send, so
// what has arrived (pipelined requests that were never taken) is read and dropped first, and the
// close is an orderly end after the answers already in the kernel's hands.
void ConnectionIo::close_dropping_input(int fd) {
    std::uint64_t dropped = 0;
    while (dropped <= kLingerDiscardBytes) {
        const IoResult got = receive_from(fd);
        if (got.status != IoStatus::DONE) {
            break;  // empty, ended or failed: nothing more to drop
        }
        dropped += got.bytes;
    }
    close_connection(fd);
}

void ConnectionIo::recharge(IoConnection& connection) {
    budget.recharge(connection.charged, room_of(connection));
}

bool ConnectionIo::make_room(std::size_t more, int keep) {
    int fd = deadlines.first_of(Deadline::HEADER);
    while (!budget.fits(more) && fd != -1) {
        const int next = deadlines.after(fd);
        if (fd != keep) {
            ++header_blocks_dropped;
            close_connection(fd);
        }
        fd = next;
    }
    return budget.fits(more);
}

std::size_t ConnectionIo::room_held() const {
    std::size_t room = 0;
    for (const std::unique_ptr<IoConnection>& record : records) {
        if (record) {
            room += room_of(*record);
        }
    }
    for (std::size_t fd = 0; fd < deadlines.entries.size(); ++fd) {
        const DescriptorLink& slot = deadlines.entries[fd].link;
        const Transport* ops = slot.transport != 0 ? transports[slot.transport - 1u] : nullptr;
        if (slot.has_state && ops->held_bytes != nullptr) {
            room += ops->held_bytes(TransportLink{static_cast<int>(fd), states[fd]});
        }
    }
    return room;
}

IoConnection& ConnectionIo::ensure_connection(int fd) {
    if (IoConnection* connection = find_connection(fd)) {
        return *connection;
    }
    const auto index = static_cast<std::size_t>(fd);
    if (index >= records.size()) {
        records.resize(index + 1);
    }
    records[index] = std::make_unique<IoConnection>();
    ensure_slot(fd).has_record = true;
    // Even empty, its buffers have room (what a string holds without allocating): counted from
    // the start, so that the budget's count is right before anything is put in them.
    recharge(*records[index]);
    return *records[index];
}

void ConnectionIo::release_connection(int fd) {
    if (IoConnection* connection = find_connection(fd)) {
        budget.held -= connection->charged;
        records[static_cast<std::size_t>(fd)].reset();
        find_slot(fd)->has_record = false;
    }
}

void ConnectionIo::close_connection(int fd) {
    if (open_count > 0) {
        --open_count;
    }
    release_connection(fd);
    release_above(fd);
    deadlines.clear(fd);
    loop.descriptor_freed = true;
    if (batch_fd == fd) {
        batch.clear();
        batch_pieces.clear();
        batch_fd = -1;
        batch_closing = false;
    }
    const TransportEnd end = end_of(fd);
    if (end.ops != nullptr) {
        end.ops->close(end.link);
        DescriptorLink& slot = *find_slot(fd);
        slot.transport = 0;
        slot.room_watch = false;
        if (slot.has_state) {
            states[static_cast<std::size_t>(fd)] = nullptr;
            budget.recharge(transport_charged[static_cast<std::size_t>(fd)], 0);
            slot.has_state = false;
        }
    }
}

std::string& ConnectionIo::batch_for(int fd) {
    if (batch_fd != fd) {
        flush_batch();
        batch_fd = fd;
    }
    return batch;
}

void ConnectionIo::queue(int fd, std::string_view bytes, bool closes) {
    batch_for(fd).append(bytes);
    batch_closing = batch_closing || closes;
}

// The bytes of the batch so far become a piece, so that a piece of another kind can follow.
void ConnectionIo::cut_batch() {
    if (!batch.empty()) {
        batch_pieces.push_back(bytes_piece(std::move(batch)));
        batch.clear();
    }
}

void ConnectionIo::queue_body(int fd, std::string&& bytes) {
    std::string& into = batch_for(fd);
    if (bytes.size() < kOwnPieceBytes) {
        into.append(bytes);
        return;
    }
    cut_batch();
    batch_pieces.push_back(bytes_piece(std::move(bytes)));
}

void ConnectionIo::queue_file(int fd, int file, std::uint64_t offset, std::uint64_t length,
                              std::shared_ptr<const void> keeper) {
    batch_for(fd);
    if (length == 0) {
        return;
    }
    cut_batch();
    OutputPiece piece;
    piece.file = file;
    piece.offset = offset;
    piece.left = length;
    piece.keeper = std::move(keeper);
    batch_pieces.push_back(std::move(piece));
}

std::size_t ConnectionIo::output_waiting(int fd) {
    const IoConnection* connection = find_connection(fd);
    if (connection == nullptr) {
        return 0;
    }
    std::size_t waiting = connection->output.size() - connection->output_sent;
    for (const OutputPiece& piece : connection->pieces) {
        waiting += piece.bytes.size() - piece.sent + static_cast<std::size_t>(piece.left);
    }
    return waiting;
}

void ConnectionIo::watch_room(int fd, bool on) {
    if (DescriptorLink* slot = find_slot(fd)) {
        slot->room_watch = on && slot->transport != 0;
    }
}

// Moves the batch, pieces and all, behind what `connection` sends.
void ConnectionIo::take_batch(IoConnection& connection) {
    for (OutputPiece& piece : batch_pieces) {
        append_piece(connection, std::move(piece));
    }
    batch_pieces.clear();
    if (!batch.empty()) {
        append_piece(connection, bytes_piece(std::move(batch)));
        batch.clear();
    }
    batch_fd = -1;
    batch_closing = false;
}

// Sends the batch in one write; what the transport does not take waits in the connection.
bool ConnectionIo::flush_batch() {
    if (batch_fd == -1) {
        return true;
    }
    const int fd = batch_fd;
    const bool closes = batch_closing;
    if (!batch_pieces.empty()) [[unlikely]] {
        // Bodies and files of their own: sent from where they are, in order, as output waiting.
        IoConnection& connection = ensure_connection(fd);
        take_batch(connection);
        if (closes) {
            move_to(connection, IoPhase::CLOSING);
            release_above(fd);
        }
        recharge(connection);
        if (send_waiting_output(fd, connection) && connection.phase == IoPhase::SENDING) {
            release_connection(fd);  // all out: nothing is pending at this layer
        }
        return end_of(fd).ops != nullptr;
    }
    IoResult sent;
    if (!batch.empty()) {
        sent = send_to(fd, batch);
        if (sent.status == IoStatus::FAILED) [[unlikely]] {
            close_connection(fd);
            return false;
        }
    }
    progress.wrote_bytes = progress.wrote_bytes || sent.bytes > 0;
    if (sent.bytes < batch.size() || closes) [[unlikely]] {
        IoConnection& connection = ensure_connection(fd);
        if (sent.bytes < batch.size()) {
            // The rest waits where it is: the batch's room becomes the connection's.
            append_piece(connection, bytes_piece(std::move(batch), sent.bytes));
            mark_progress(fd, connection);
        }
        if (closes) {
            move_to(connection, IoPhase::CLOSING);
            release_above(fd);
        }
        recharge(connection);
    }
    batch.clear();
    if (batch.capacity() > kBatchKeepBytes) [[unlikely]] {
        release_room(batch);  // grown for one large run of answers
    }
    batch_fd = -1;
    batch_closing = false;
    return true;
}

// Counts `bytes` just taken by the transport off the front of what `connection` sends, freeing
// what is out.
void ConnectionIo::take_sent(IoConnection& connection, std::size_t bytes) {
    const std::size_t from_output =
        std::min(bytes, connection.output.size() - connection.output_sent);
    connection.output_sent += from_output;
    bytes -= from_output;
    if (connection.output_sent == connection.output.size() && connection.output_sent > 0) {
        release_room(connection.output);
        connection.output_sent = 0;
    }
    std::size_t done = 0;
    for (OutputPiece& piece : connection.pieces) {
        const std::size_t taken = std::min(bytes, piece.bytes.size() - piece.sent);
        piece.sent += taken;
        bytes -= taken;
        if (piece.sent < piece.bytes.size()) {
            break;
        }
        if (piece.file != -1) {
            piece.bytes.clear();  // its room is kept for the file's next bytes
            piece.sent = 0;
            break;
        }
        ++done;
    }
    HS_CHECK(bytes == 0);
    connection.pieces.erase(connection.pieces.begin(),
                            connection.pieces.begin() + static_cast<std::ptrdiff_t>(done));
}

// Sends the next bytes of a file piece whose read bytes are all out: by the kernel where the
// transport can, else read into the piece (at most the high-water mark) for the caller to send.
// A file that ends before its length was cut under us: what was sent is all the client gets,
// and the connection closes, since the rest of the answer can no longer be told apart.
ConnectionIo::FileStep ConnectionIo::send_file_piece(int fd, IoConnection& connection,
                                                     OutputPiece& piece) {
    const TransportEnd end = end_of(fd);
    if (end.ops->can_sendfile) {
        const std::size_t most =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.left, kFileSendBytes));
        const IoResult sent = end.ops->send_file(end.link, piece.file, piece.offset, most);
        if (sent.status == IoStatus::DONE) {
            piece.offset += sent.bytes;
            piece.left -= sent.bytes;
            connection.sent += sent.bytes;
            progress.wrote_bytes = true;
            return FileStep::SENT;
        }
        if (sent.status == IoStatus::AGAIN) {
            mark_progress(fd, connection);
            return FileStep::WAITS;
        }
        failures.report(now_ms, "connection closed", "", "",
                        sent.status == IoStatus::END ? "a file body ended before its length"
                                                     : "a file body could not be sent");
        close_dropping_input(fd);
        return FileStep::CLOSED;
    }
    const std::size_t most = static_cast<std::size_t>(
        std::min<std::uint64_t>(piece.left, std::max<std::size_t>(output_high_water, 1)));
    piece.bytes.resize(most);
    ssize_t got = -1;
    do {
        got = pread(piece.file, piece.bytes.data(), most, static_cast<off_t>(piece.offset));
    } while (got == -1 && errno == EINTR);
    if (got <= 0) {
        failures.report(now_ms, "connection closed", "", "",
                        got == 0 ? "a file body ended before its length"
                                 : "a file body could not be read");
        close_dropping_input(fd);
        return FileStep::CLOSED;
    }
    piece.bytes.resize(static_cast<std::size_t>(got));
    piece.sent = 0;
    piece.offset += static_cast<std::uint64_t>(got);
    piece.left -= static_cast<std::uint64_t>(got);
    recharge(connection);
    return FileStep::SENT;
}

// Sends what waits in `connection`: its bytes, then its pieces in order, the bytes up to each
// file in one send. Returns true once all of it is out; false while the transport still refuses
// it or when the connection failed and was closed.
bool ConnectionIo::send_waiting_output(int fd, IoConnection& connection) {
    HS_CHECK(connection.output_sent <= connection.output.size());
    constexpr std::size_t kMostViews = 16;
    std::array<std::string_view, kMostViews> views{};
    for (;;) {
        std::size_t count = 0;
        std::size_t offered = 0;
        if (connection.output_sent < connection.output.size()) {
            views[count++] = std::string_view(connection.output).substr(connection.output_sent);
        }
        for (OutputPiece& piece : connection.pieces) {
            if (count == kMostViews) {
                break;
            }
            if (piece.sent < piece.bytes.size()) {
                views[count++] = std::string_view(piece.bytes).substr(piece.sent);
            }
            if (piece.file != -1) {
                break;  // its bytes read so far, then the file
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            offered += views[i].size();
        }
        if (count > 0) {
            const IoResult sent = send_to(fd, std::span<const std::string_view>(views.data(), count));
            if (sent.status == IoStatus::FAILED) {
                close_connection(fd);
                return false;
            }
            progress.wrote_bytes = progress.wrote_bytes || sent.bytes > 0;
            take_sent(connection, sent.bytes);
            if (sent.bytes < offered) {
                mark_progress(fd, connection);
                recharge(connection);
                return false;
            }
            continue;
        }
        if (connection.pieces.empty()) {
            break;
        }
        OutputPiece& piece = connection.pieces.front();
        if (piece.left == 0) {
            connection.pieces.erase(connection.pieces.begin());
            continue;
        }
        const FileStep step = send_file_piece(fd, connection, piece);
        if (step == FileStep::WAITS) {
            recharge(connection);  // what went out before the file gave its room back
        }
        if (step != FileStep::SENT) {
            return false;
        }
    }
    release_room(connection.output);
    connection.output_sent = 0;
    std::vector<OutputPiece>().swap(connection.pieces);
    recharge(connection);
    return true;
}

// Output is out and the connection takes no more requests: end the sending side, so the peer
// reads every answer, then drop input until the peer closes.
void ConnectionIo::finish_closing(int fd, IoConnection& connection) {
    const TransportEnd end = end_of(fd);
    if (!end.ops->shutdown_send(end.link)) {
        close_connection(fd);
        return;
    }
    move_to(connection, IoPhase::LINGERING);
    release_room(connection.input);
    recharge(connection);
    discard_input(fd, connection);
}

void ConnectionIo::discard_input(int fd, IoConnection& connection) {
    for (;;) {
        const IoResult got = receive_from(fd);
        if (got.status == IoStatus::AGAIN) {
            return;
        }
        if (got.status != IoStatus::DONE) {
            close_connection(fd);
            return;
        }
        connection.discarded += got.bytes;
        if (connection.discarded > kLingerDiscardBytes) {
            close_connection(fd);
            return;
        }
    }
}

// The peer will send nothing more: answers still waiting are sent, then the connection closes.
void ConnectionIo::end_of_stream(int fd) {
    IoConnection* connection = find_connection(fd);
    if (connection == nullptr || !has_output(*connection)) {
        close_connection(fd);
        return;
    }
    move_to(*connection, IoPhase::FINISHING);
    release_above(fd);
}

// A read that returns less than a full buffer has emptied the socket: data that arrives later
// brings a new edge-triggered event. Two things such a read cannot show: a close that came with
// the last bytes, which shows in the mask as EPOLLRDHUP, and TCP's urgent mark, at which a read
// stops short with bytes still behind it, which shows as EPOLLPRI until the mark is read past.
// So without either in the mask, a short read ends the call and saves the read that would only
// report AGAIN; and an event without EPOLLIN (the socket became writable) reads nothing.
void ConnectionIo::read_connection(int fd, std::uint32_t events) {
    if (serve_guarded(fd, [this, fd, events] { drain_connection(fd, events); }) &&
        !budget.fits(0)) {
        make_room(0);  // what this read brought took the budget past its limit
    }
}

// Like a read event, for answers the layer above queued on its own: they leave after any output
// still waiting, then what was held behind them is served and the transport read again (input
// that arrived while the connection was not read brings no new edge-triggered event).
void ConnectionIo::resume_connection(int fd) {
    (void)serve_guarded(fd, [this, fd] {
        progress.served_request = true;
        IoConnection* connection = find_connection(fd);
        if (batch_fd == fd && connection != nullptr && has_output(*connection)) {
            const bool closes = batch_closing;
            take_batch(*connection);
            if (closes) {
                move_to(*connection, IoPhase::CLOSING);
                release_above(fd);
            }
            recharge(*connection);
        } else if (!flush_batch()) {
            return;
        }
        if (find_connection(fd) == nullptr) {
            note(fd, upper.state(fd));
        }
        DescriptorLink& slot = *find_slot(fd);
        const std::uint32_t events = slot.unread_input ? std::uint32_t{EPOLLIN} : 0u;
        slot.unread_input = false;
        drain_connection(fd, events);
    });
}

// Runs `serve` for `fd` from a fresh progress record, then moves the connection's deadline.
// Returns false, having done nothing, for a connection closed earlier in the same turn (by a call
// handed in, after the wait returned its event), and when `serve` threw (the connection is then
// closed).
template <typename Serve>
bool ConnectionIo::serve_guarded(int fd, Serve serve) {
    if (end_of(fd).ops == nullptr) {
        return false;
    }
    progress = Progress{};
    ++serving;
    try {
        serve();
    } catch (const std::exception& error) {
        --serving;
        // Out of memory while framing or queueing: this connection cannot go on; the others can.
        failures.report(now_ms, "connection closed", "", "", error.what());
        close_connection(fd);
        return false;
    }
    --serving;
    settle_deadline(fd);
    notify_room(fd);
    return true;
}

// Tells the layer above that a connection watching for room has it.
void ConnectionIo::tell_room(int fd) {
    if (upper.writable && output_waiting(fd) < output_high_water) {
        upper.writable(fd);
    }
}

// Moves the connection to the deadline of what it awaits now. A header block's time runs from
// its first byte, a body's and output's from their last progress, an idle connection's from its
// last activity; closing after an answer is not extended.
void ConnectionIo::settle_deadline(int fd) {
    if (deadlines.kind_of(fd) == Deadline::NONE) [[unlikely]] {
        return;  // closed in this call, or never tracked
    }
    Deadline kind = Deadline::IDLE;
    bool restamp = progress.read_bytes || progress.wrote_bytes;
    if (const IoConnection* connection = find_connection(fd)) [[unlikely]] {
        switch (connection->phase) {
        case IoPhase::SENDING:
        case IoPhase::CLOSING:
        case IoPhase::FINISHING:
            kind = Deadline::OUTPUT;
            restamp = progress.wrote_bytes;
            break;
        case IoPhase::LINGERING:
            kind = Deadline::LINGER;
            restamp = false;
            break;
        case IoPhase::PROXY_HEADER:
            kind = Deadline::HEADER;  // from the connection's start
            restamp = false;
            break;
        }
    } else {
        kind = progress.told ? progress.upshot.awaits : upper.state(fd).awaits;
        if (kind == Deadline::IDLE && in_opening(fd)) {
            kind = Deadline::HEADER;  // from the opening's first byte
            restamp = false;
        } else if (kind == Deadline::HEADER) {
            // After a request served in this call, the header block now pending is a new one.
            restamp = progress.served_request;
        } else if (kind == Deadline::BODY) {
            restamp = progress.read_bytes;
        } else if (kind == Deadline::ANSWER) {
            restamp = progress.served_request;  // from the request that waits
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
// it names none, as a balancer's own health check does), and the bytes after it are handed up.
// False while it is incomplete and the transport is empty, and when the connection was closed:
// a malformed header, or a peer that closed or failed before its end. No answer is sent to a
// peer that is not the balancer.
bool ConnectionIo::read_proxy_header(int fd, IoConnection& connection) {
    for (;;) {
        const IoResult got = receive_from(fd);
        if (got.status == IoStatus::AGAIN) {
            return false;
        }
        if (got.status != IoStatus::DONE) {
            close_connection(fd);
            return false;
        }
        progress.read_bytes = true;
        connection.input.append(buffer.data(), got.bytes);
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
        // What followed the header is served as if just read, or begins the transport's own
        // stream.
        std::string rest = connection.input.substr(header.consumed);
        release_connection(fd);
        const TransportEnd end = end_of(fd);
        if (end.ops->end_plain_header != nullptr) {
            end.ops->end_plain_header(end.link, rest);
            return true;
        }
        if (!rest.empty()) {
            receive_above(fd, rest);
            if (!flush_batch()) {
                return false;
            }
        }
        return true;
    }
}

void ConnectionIo::drain_connection(int fd, std::uint32_t events) {
    const bool to_empty = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) != 0;
    // A transport whose receive waited for room (TLS writing a record to read one) reads again
    // when the socket becomes writable.
    bool drained = (events & EPOLLIN) == 0 && !to_empty;
    if (drained) {
        const TransportEnd end = end_of(fd);
        drained = end.ops == nullptr || end.ops->wants(end.link) != IoWant::WRITABLE;
    }
    for (;;) {
        if (IoConnection* connection = find_connection(fd)) [[unlikely]] {
            switch (connection->phase) {
            case IoPhase::SENDING:
            case IoPhase::CLOSING:
            case IoPhase::FINISHING:
                if (has_output(*connection) && !send_waiting_output(fd, *connection)) {
                    return;  // closed, or the transport still refuses output: no request taken
                }
                if (connection->phase == IoPhase::FINISHING) {
                    close_connection(fd);
                    return;
                }
                if (connection->phase == IoPhase::CLOSING) {
                    finish_closing(fd, *connection);
                    return;
                }
                release_connection(fd);
                note(fd, upper.state(fd));  // requests held while the answers waited may go on
                continue;
            case IoPhase::LINGERING:
                discard_input(fd, *connection);
                return;
            case IoPhase::PROXY_HEADER:
                if (drained || !read_proxy_header(fd, *connection)) {
                    return;  // closed, or the header is still incomplete
                }
                continue;
            }
        }
        DescriptorLink& slot = *find_slot(fd);
        if (slot.upper_waits) [[unlikely]] {
            // An answer is awaited above: nothing more is read meanwhile, so a client that floods
            // is held back by the kernel. Its end or a reset ends the wait. Whether the transport
            // may hold input is kept, so that the wait's end reads again only then.
            if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                end_of_stream(fd);
                return;
            }
            slot.unread_input = slot.unread_input || (progress.read_bytes ? !drained
                                                                          : (events & EPOLLIN) != 0);
            return;
        }
        if (progress.told && progress.upshot.holds) [[unlikely]] {
            // Requests held back while answers waited: no new event comes for them.
            note(fd, upper.resume(fd));
            if (!flush_batch()) {
                return;
            }
            continue;
        }
        if (drained) {
            return;
        }
        const IoResult got = receive_from(fd);
        if (got.status == IoStatus::DONE) [[likely]] {
            progress.read_bytes = true;
            receive_above(fd, std::span<char>(buffer.data(), got.bytes));
            if (!flush_batch()) {
                return;
            }
            drained = got.bytes < buffer.size() && !to_empty && !holds_pending_input(fd);
        } else if (got.status == IoStatus::END) {
            end_of_stream(fd);
            return;
        } else if (got.status == IoStatus::AGAIN) {
            return;
        } else {
            close_connection(fd);
            return;
        }
    }
}

}  // namespace hs
