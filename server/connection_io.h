#pragma once

// Connection I/O: every byte between a client and the server's layers above, through each
// connection's transport. Reads what arrives and hands it up, sends the answers that come down
// (holding what the transport does not take yet), ends connections in order, and holds each
// one to its time limits and the memory budget. Knows nothing of HTTP: what the bytes mean, and
// what a connection awaits, come from the layer above through ConnectionEvents.

#include <sys/epoll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hs/server/options.h>
#include "logging/failure_log.h"
#include "server/deadlines.h"
#include "server/memory_budget.h"
#include "transport/transport.h"

namespace hs {

struct EpollSocket;

// Bytes read at a time from one connection.
inline constexpr std::size_t kReadChunkBytes = 8192;
// After a closing answer the sending side is shut down and input is dropped until the peer
// closes, so that a client still sending a refused body reads its answer instead of a reset;
// beyond this many dropped bytes the connection is closed.
inline constexpr std::uint64_t kLingerDiscardBytes = 4 * 1024 * 1024;
// When the output deadline comes due, a peer that has taken at least this much of the answers
// since it was last stamped (or all that was waiting for it) is still reading: the deadline
// starts again. Below this rate, one send timeout per 4 KiB, a reader holds the connection for
// too little use.
inline constexpr std::size_t kMinOutputProgressBytes = 4096;
// A body at least this long is handed to the transport from where it was built, as a piece of
// its own, instead of being copied into the batch beside its head.
inline constexpr std::size_t kOwnPieceBytes = 16 * 1024;
// The most one call hands to sendfile(2): large enough that a fast reader costs few calls,
// small enough that one connection does not hold the loop for long.
inline constexpr std::size_t kFileSendBytes = 1024 * 1024;
// A batch that grew past this for one large run of answers gives its room back once sent.
inline constexpr std::size_t kBatchKeepBytes = 256 * 1024;

// A piece of a connection's output after the bytes before it: bytes of its own (a body moved
// in, not copied), or a range of an open file, which `keeper` keeps open until it is sent or
// dropped.
struct OutputPiece {
    // A file piece: bytes read from the file and not sent yet, over a transport that cannot
    // send files itself (at most the output high-water mark at a time).
    std::string bytes;
    std::size_t sent = 0;  // of `bytes`
    int file = -1;
    std::uint64_t offset = 0;  // the file's next byte to send
    std::uint64_t left = 0;    // the file's bytes still to send
    std::shared_ptr<const void> keeper;
};

// What the I/O of a connection with something pending is doing. A connection with nothing
// pending at this layer has no IoConnection at all.
enum class IoPhase : std::uint8_t {
    SENDING,       // answers wait for the transport; the layer above takes no request meanwhile
    CLOSING,       // takes no more requests: answers go out, then the sending side is shut
    FINISHING,     // the peer has closed: answers go out, then the connection closes
    LINGERING,     // sending side shut; input is read and dropped until the peer closes
    PROXY_HEADER,  // on a listener that expects one, the PROXY protocol header that must come
                   // before any request is read into `input`
};

// What one connection's I/O holds while something is pending.
//
//   output: [ sent | not yet taken by the transport ]  then  pieces: [ bytes | file range ]...
struct IoConnection {
    std::string output;
    std::size_t output_sent = 0;
    std::vector<OutputPiece> pieces;  // sent after `output`, in order
    std::string input;            // PROXY_HEADER: the header as it arrives
    std::uint64_t discarded = 0;  // input dropped while lingering
    // What `output`, `pieces` and `input` hold in room, as counted in the budget.
    std::size_t charged = 0;
    // Bytes handed to the transport while this record exists. The peer's progress is measured
    // from the marks: the bytes it had taken by then on this count (less what was still waiting
    // of earlier sends, so it may wrap: only differences of marks mean anything), and those
    // still waiting for it, when the transport last refused output or the output deadline was
    // checked.
    std::uint64_t sent = 0;
    std::uint64_t delivered_mark = 0;
    std::uint64_t waiting_mark = 0;
    IoPhase phase = IoPhase::SENDING;
};

// The text of a connection's peer address ("192.0.2.7", "2001:db8::1"), looked up once per
// connection and only when something asks for it.
struct PeerName {
    char text[64] = {};
    std::uint8_t size = 0;
    std::uint16_t port = 0;
    bool known = false;
};

// What the layer above made of a connection's bytes.
struct Upshot {
    bool served = false;                // a request was served
    bool holds = false;                 // requests are held back until the answers are out
    // Nothing pending (IDLE), a header block, a body, or (ANSWER) something the layer above waits
    // for before it serves more: the connection is not read meanwhile.
    Deadline awaits = Deadline::IDLE;
};

// What the layer above does with a connection's bytes. Each is set before the first connection
// is tracked.
struct ConnectionEvents {
    // Bytes just read from `fd`, to frame and serve; answers go to ConnectionIo::batch_for.
    // `pending` says whether the last upshot of `fd` said it holds anything (a request being
    // framed, or requests held back), so that the common read needs no look-up above.
    std::function<Upshot(int fd, std::span<char> bytes, bool pending)> receive;
    // The answers of `fd` are out: serve what was held back while they waited.
    std::function<Upshot(int fd)> resume;
    // What `fd` holds, when no call above has said so since the answers went out.
    std::function<Upshot(int fd)> state;
    // The input `fd` holds is of no more use: the connection closes, or takes no more requests.
    std::function<void(int fd)> release;
    // What `fd` waits for above (ANSWER) did not come within its time: returns true when the
    // layer above answered for it and the connection goes on, false to close it.
    std::function<bool(int fd)> overdue;
    // For a connection that asked with watch_room: what it waits to send is below the output
    // high-water mark, after a call of the reader (the transport took some, or was offered
    // none). Called at the end of that call, never inside a send; may queue more output.
    std::function<void(int fd)> writable;
};

struct ConnectionIo {
    ConnectionIo(const ServerOptions& options, EpollSocket& loop);

    // Starts tracking a newly accepted socket: it has the idle time to send a request, or, with
    // `proxy_header`, the header time to send the PROXY protocol header that names its client.
    void track_connection(int fd, bool proxy_header = false);
    // The same for a connection over another transport; `fd` names it in every call.
    void track_connection(int fd, const TransportEnd& end, bool proxy_header);

    // The connection reader: receives what `fd` has, hands it up, resumes output the transport
    // could not take before; then sets the connection's deadline for what it now awaits.
    // `events` is the epoll mask of the event; the default, for a caller that has none, reads
    // until the transport reports it is empty.
    void read_connection(int fd, std::uint32_t events = EPOLLIN | EPOLLRDHUP);
    // For answers the layer above queued in the batch of `fd` outside a read (an answer given
    // later): sends them after any output waiting, serves what was held behind them and reads
    // the transport again.
    void resume_connection(int fd);

    // Closes, silently, every connection whose deadline has passed at `now_ms`; the output
    // deadline of a peer that is still taking its answers starts again instead.
    void expire_connections();
    // Lets every connection that has sat idle for kRestAfterMs give back what its transport
    // keeps for a busy one (Transport::rest: TLS record buffers), looking at most once in
    // kRestSweepMs. Returns how long the loop may wait before the next look is due, or -1 when
    // no idle connection is left to rest.
    int rest_idle_connections();
    static constexpr std::uint32_t kRestAfterMs = 100;
    static constexpr std::uint32_t kRestSweepMs = 50;

    // Closes every connection with nothing pending, after reading each once more: one that
    // brought a request is served instead (and its answer, while draining, closes it).
    void close_idle_connections();

    // The answers to the requests of the current read, sent in one write. Taking the batch for
    // another connection sends what waits for the one before.
    std::string& batch_for(int fd);
    // The last answer in the batch closes the connection.
    void batch_closes() { batch_closing = true; }
    void queue(int fd, std::string_view bytes, bool closes);
    // Puts `bytes` in the batch of `fd` without copying it when it is long (kOwnPieceBytes): it
    // is handed to the transport from where it is.
    void queue_body(int fd, std::string&& bytes);
    // Puts `length` bytes of the open file `file` from `offset` in the batch of `fd`: sent by the
    // kernel where the transport can, else read in pieces of at most the high-water mark. The
    // connection closes when the file ends early. `keeper` keeps the file open until then.
    void queue_file(int fd, int file, std::uint64_t offset, std::uint64_t length,
                    std::shared_ptr<const void> keeper);
    // Bytes of `fd` waiting for its transport, files included.
    std::size_t output_waiting(int fd);
    // Asks for ConnectionEvents::writable on `fd` (or no longer); reset when it closes.
    void watch_room(int fd, bool on);
    // Sends the batch. Returns false when the connection failed and was closed.
    bool flush_batch();

    // The one place that closes a connection. Closing also removes it from the epoll instance.
    void close_connection(int fd);

    // The peer address of `fd` and its port, valid until the connection closes; empty and 0 when
    // the transport has none. Behind a PROXY protocol header, the client that header names.
    std::string_view peer_text(int fd);
    std::uint16_t peer_port(int fd);

    // Makes `more` bytes fit in the memory budget beside what is held, by closing, silently, the
    // connections whose header blocks are the oldest still incomplete (and PROXY protocol headers
    // still arriving), except `keep`. Returns whether they fit. A header block is the one thing
    // a client can make the server hold without its having been admitted: it goes first, so that
    // requests that arrive whole, and bodies, keep being served.
    bool make_room(std::size_t more, int keep = -1);

    IoConnection* find_connection(int fd) {
        const DescriptorLink* slot = find_slot(fd);
        return slot == nullptr || !slot->has_record ? nullptr
                                                    : records[static_cast<std::size_t>(fd)].get();
    }
    // The transport of `fd` and the link its operations take; null operations once it is
    // closed. For what asks about the connection's transport (whether it is TLS).
    TransportEnd transport_of(int fd) { return end_of(fd); }
    // Closes every connection whose transport end `matches`: those a server accepted, as it
    // goes. On the loop's thread, or once the loop has stopped.
    template <typename Matches>
    void close_connections_where(Matches matches) {
        for (std::size_t index = 0; index < deadlines.entries.size(); ++index) {
            const int fd = static_cast<int>(index);
            const TransportEnd end = end_of(fd);
            if (end.ops != nullptr && matches(end)) {
                close_connection(fd);
            }
        }
    }
    // The room every connection's I/O holds, and what the transports estimate they hold, summed
    // anew: what the budget's count of this layer must be.
    std::size_t room_held() const;

    EpollSocket& loop;
    ConnectionEvents upper;
    const std::size_t output_high_water;
    std::array<char, kReadChunkBytes> buffer{};
    // The answers of the current read of `batch_fd`.
    std::string batch;
    std::vector<OutputPiece> batch_pieces;  // pieces that go before `batch`, in order
    int batch_fd = -1;
    bool batch_closing = false;

    // The time limits of every tracked connection, and the clock they are measured on (coarse
    // milliseconds, read once as each wait returns: no system call per request).
    DeadlineLists deadlines;
    std::uint32_t now_ms = 0;
    MemoryBudget budget;
    std::uint32_t budget_checked_ms = 0;  // when the budget's count was last checked
    // The idle connections' rest: whether a transport that rests was ever tracked, and when the
    // last look was (it offered a rest to every connection idle since kRestAfterMs before).
    bool tracks_resting = false;
    bool rest_swept = false;
    std::uint32_t rest_swept_ms = 0;
    std::size_t open_count = 0;
    // Calls of the reader under way: more than 0 while bytes of a connection are being served,
    // when no other connection's output may be sent.
    std::uint32_t serving = 0;
    std::uint64_t header_blocks_dropped = 0;  // connections closed by make_room
    FailureLog failures;

private:
    // What one call of the reader did, which decides how the connection's deadline moves.
    struct Progress {
        bool read_bytes = false;
        bool wrote_bytes = false;
        bool served_request = false;
        bool told = false;  // `upshot` is what the layer above last said of the connection
        Upshot upshot;
    };

    template <typename Serve>
    bool serve_guarded(int fd, Serve serve);
    void drain_connection(int fd, std::uint32_t events);
    bool send_waiting_output(int fd, IoConnection& connection);
    enum class FileStep : std::uint8_t { SENT, WAITS, CLOSED };
    FileStep send_file_piece(int fd, IoConnection& connection, OutputPiece& piece);
    void take_sent(IoConnection& connection, std::size_t bytes);
    void take_batch(IoConnection& connection);
    void cut_batch();
    void notify_room(int fd);
    void tell_room(int fd);
    void finish_closing(int fd, IoConnection& connection);
    void discard_input(int fd, IoConnection& connection);
    bool read_proxy_header(int fd, IoConnection& connection);
    void end_of_stream(int fd);
    void expire_connection(int fd, Deadline kind);
    bool peer_took_output(int fd);
    bool mark_progress(int fd, IoConnection& connection);
    void close_dropping_input(int fd);
    void settle_deadline(int fd);
    void recharge(IoConnection& connection);
    IoConnection& ensure_connection(int fd);
    void release_connection(int fd);
    DescriptorLink& ensure_slot(int fd);
    DescriptorLink* find_slot(int fd);
    TransportEnd end_of(int fd);
    IoResult receive_from(int fd);
    bool holds_pending_input(int fd);
    bool in_opening(int fd);
    bool kept_state_opening(int fd);
    void recharge_kept_state(int fd);
    void rest_connection(int fd);
    IoResult send_to(int fd, std::string_view bytes);
    IoResult send_to(int fd, std::span<const std::string_view> pieces);
    PeerName& peer_of(int fd);
    void note(int fd, const Upshot& upshot);
    Upshot receive_above(int fd, std::span<char> bytes);
    void release_above(int fd);

    // Each connection's link (its transport and marks) is in its deadline entry, `deadlines`,
    // the one line of per-descriptor state every read touches. Apart from it, by descriptor and
    // read only where the link says they are there: the I/O record of a connection with something
    // pending, the state of a transport that keeps one (`states`), and the peer's name, touched
    // only when something asks for it.
    std::vector<std::unique_ptr<IoConnection>> records;  // null where nothing is pending
    std::vector<const Transport*> transports;  // every kind of transport tracked so far
    std::vector<void*> states;
    std::vector<std::size_t> transport_charged;  // by descriptor, beside `states`: in the budget
    std::vector<PeerName> peers;
    std::vector<int> idle_scratch;  // the idle connections close_idle_connections goes through
    Progress progress;
};

// The slot of `fd`, or null for a descriptor never tracked. Read on every call of the reader,
// several times: kept small enough to be inlined.
inline DescriptorLink* ConnectionIo::find_slot(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    return index < deadlines.entries.size() ? &deadlines.entries[index].link : nullptr;
}

// The transport of `fd` and the link its operations take; null operations once it is closed.
// Whether the transport of `fd` is in its opening (a TLS handshake): only a transport that keeps
// state per connection has one, so a plain socket's connection pays one look at its slot.
inline bool ConnectionIo::in_opening(int fd) {
    const DescriptorLink* slot = find_slot(fd);
    return slot != nullptr && slot->has_state && kept_state_opening(fd);
}

// Tells the layer above that `fd` has room for more output, when it watches for that; most
// connections do not, and pay one look at their slot.
inline void ConnectionIo::notify_room(int fd) {
    const DescriptorLink* slot = find_slot(fd);
    if (slot != nullptr && slot->room_watch) {
        tell_room(fd);
    }
}

inline TransportEnd ConnectionIo::end_of(int fd) {
    const DescriptorLink* slot = find_slot(fd);
    if (slot == nullptr || slot->transport == 0) {
        return TransportEnd{nullptr, TransportLink{fd, nullptr}};
    }
    void* state = slot->has_state ? states[static_cast<std::size_t>(fd)] : nullptr;
    return TransportEnd{transports[slot->transport - 1u], TransportLink{fd, state}};
}

}  // namespace hs
