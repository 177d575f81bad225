#pragma once

// The seam between a connection's I/O and the way its bytes travel: a plain socket, or anything
// that takes its place (TLS in user space, an in-memory pair in tests). Connection I/O makes no
// system call on a client descriptor except through one of these operations, so a transport
// that encrypts, or that keeps bytes of its own, changes nothing above it.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hs {

enum class IoStatus : std::uint8_t {
    DONE,    // `bytes` moved (a receive: at least one)
    AGAIN,   // nothing more now: the descriptor reports readiness again when there is
    END,     // receive: the peer will send nothing more
    FAILED,  // the connection is broken
};

struct IoResult {
    std::size_t bytes = 0;
    IoStatus status = IoStatus::DONE;
};

// What a transport waits for after an AGAIN. A plain socket's receive waits for input and its
// send for room; a transport that must write to read (a TLS key update) or read to write says
// so, and the caller takes the other event for it.
enum class IoWant : std::uint8_t { NOTHING, READABLE, WRITABLE };

// One connection's end of a transport, as its operations see it: the descriptor, and the
// transport's own state for the connection (null for a plain socket). Passed by value: an
// operation changes what `state` points to, never the link.
struct TransportLink {
    int fd = -1;
    void* state = nullptr;
};

struct Transport;

// A connection's transport: its operations and the link they work on.
struct TransportEnd {
    const Transport* ops = nullptr;
    TransportLink link;
};

// The operations of one kind of transport. Each is called on the loop's thread only.
struct Transport {
    // Reads what is there into `into`, at most its size: DONE with the count, AGAIN when nothing
    // is there now, END once the peer has ended its side, FAILED.
    IoResult (*receive)(TransportLink link, std::span<char> into) = nullptr;
    // Sends what the transport takes now of `pieces`, in order, as one stream: DONE with the
    // count when it took all, AGAIN with the count when it took less, FAILED.
    IoResult (*send)(TransportLink link, std::span<const std::string_view> pieces) = nullptr;
    // Ends the sending side once everything sent has gone, so that the peer reads every byte
    // before the end (TLS sends close_notify here). False when the connection is broken.
    bool (*shutdown_send)(TransportLink link) = nullptr;
    // Input the transport holds already, which the descriptor will not report again (decrypted
    // bytes of a record read whole): the caller receives again without waiting for an event.
    bool (*has_pending_input)(TransportLink link) = nullptr;
    // What the last AGAIN waits for.
    IoWant (*wants)(TransportLink link) = nullptr;
    // Bytes of the stream the transport has taken that the peer has not taken yet (the plain
    // socket: what the kernel holds unacknowledged), for measuring the peer's progress. False
    // when the transport cannot tell.
    bool (*unacknowledged)(TransportLink link, std::uint64_t& bytes) = nullptr;
    // The address of the peer. False when there is none.
    bool (*peer_address)(TransportLink link, sockaddr_storage& address) = nullptr;
    // Whether the transport's own opening (a TLS handshake) has begun, with a byte of it
    // received, and has not finished: the connection is then held to the time limit of a header
    // block from that byte. Null for a transport with no opening.
    bool (*opening)(TransportLink link) = nullptr;
    // For a connection that begins with a header in the clear (the PROXY protocol's) before the
    // transport's own stream, which `receive` reads as it came until this is called: the header
    // is in, and `rest`, the bytes read after it, begins the transport's stream. Null for a
    // transport whose stream is the plain one (what follows the header is then handed up).
    void (*end_plain_header)(TransportLink link, std::string_view rest) = nullptr;
    // What the transport holds in memory for the connection, by a named estimate of the state it
    // is in (what a library it calls allocates is not counted byte by byte), for the memory
    // budget. Null: nothing worth counting.
    std::size_t (*held_bytes)(TransportLink link) = nullptr;
    // Gives back what the transport keeps for a connection while it is busy (TLS: its record
    // buffers, allocated again by the next read or write), when the connection has sat idle a
    // while: a connection in use keeps them from one request to the next. Null: nothing kept.
    void (*rest)(TransportLink link) = nullptr;
    // Releases the connection: closes the descriptor and frees `state`.
    void (*close)(TransportLink link) = nullptr;
    // Sends up to `length` bytes of the open file `file` from `offset` by the kernel, with no
    // copy through user memory: DONE with the count (at least one), AGAIN when the transport
    // takes nothing now, END when the file has no byte at `offset` (it is shorter than it was),
    // FAILED. Set where `can_sendfile` is; a caller of another transport reads the file itself
    // and sends its bytes.
    IoResult (*send_file)(TransportLink link, int file, std::uint64_t offset,
                          std::size_t length) = nullptr;
    // Whether file ranges may be sent by the kernel, with no copy through user memory.
    bool can_sendfile = false;
    // Whether the transport keeps state for each connection; a plain socket keeps none, so that
    // connection I/O reads no state for its connections. `opening` and `held_bytes` are asked
    // only of a transport that keeps state.
    bool keeps_state = false;
};

}  // namespace hs
