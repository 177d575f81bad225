#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hs {

// The keys that encrypt TLS session tickets: opaque here; a master process makes them.
struct TlsTicketKeys;

// A certificate and its private key, both PEM files read at start. The certificate file holds
// the chain, leaf first.
struct TlsCertificate {
    std::string certificate_file;
    std::string key_file;
};

// Whether this build serves TLS (the CMake option HTTP_SERVER_TLS, on by default).
bool tls_available();
// Whether the kernel here could encrypt TLS records itself (the "tls" upper layer protocol of
// TCP; setting it fails with ENOENT where the module is missing). This version always encrypts
// in user space, with OpenSSL; the answer tells an operator whether a kernel path could run.
// Opens and closes one socket.
bool kernel_tls_available();

// One address to listen on.
struct ListenAddress {
    // Empty: every local IPv4 address. "::": every IPv6 address and, on the same socket, every
    // IPv4 one. Any other value is one literal IPv4 or IPv6 address (without brackets), bound
    // alone. A host that begins with '/' is the path of a unix stream socket instead (the port
    // is then unused): made with mode kUnixSocketMode, after removing a socket file there that
    // nobody listens on, and removed at a clean stop; its clients' address is "unix".
    std::string host;
    // 0 lets the kernel pick a free port; the server then reports the one it got.
    std::uint16_t port = 8080;
    // Every connection on this address begins with a PROXY protocol header (version 1 or 2) that
    // names the real client, as a load balancer in front sends it; one without it is refused.
    // Off by default: on an open port a client could name any address it likes.
    bool proxy_protocol = false;
    // Not empty: every connection on this address speaks TLS (1.2 or 1.3), after the PROXY
    // protocol header where there is one. A client that names a host (SNI) gets the first pair
    // whose certificate has that name among its subjectAltName DNS names, wildcards included;
    // one that names none, or a name no pair has, gets the first pair. A file that cannot be
    // read, a key that does not match its certificate, or a certificate expired or not yet valid
    // fails the start.
    std::vector<TlsCertificate> tls = {};
};

// Requests a handler pool's queue holds per thread: enough to keep every thread busy through a
// burst, few enough that a request does not wait behind a long queue.
inline constexpr std::size_t kHandlerQueuePerThread = 16;

// Owner and group may connect: a balancer on the same host runs in the server's group.
inline constexpr unsigned kUnixSocketMode = 0660;

inline bool is_unix_socket(const ListenAddress& address) {
    return !address.host.empty() && address.host.front() == '/';
}

// Everything a server can be told before it starts. The defaults are the values the server has
// always used, and this is the one place they are written down.
struct ServerOptions {
    // The addresses to open, each with SO_REUSEPORT so that several processes can share a port.
    std::vector<ListenAddress> listen = {ListenAddress{}};
    // Sockets already bound and listening, handed in by a master process or a service manager.
    // When any are given, `listen` is not opened (when it has one entry per socket, each socket
    // takes its entry's `proxy_protocol` and `tls`). The server owns them from `start` on and
    // closes them when it stops accepting or is destroyed. Several processes may wait on the same
    // sockets: one of them is woken per connection.
    std::vector<int> listen_fds;
    int backlog = 4096;

    // A header block (request line through the empty line) longer than this is refused with 431;
    // so is a trailer section of a chunked body.
    std::size_t max_header_bytes = 8192;
    // A body longer than this is refused with 413 as soon as its size is known.
    std::uint64_t max_body_bytes = 1048576;

    // Time limits, in milliseconds. A connection past one is closed without an answer.
    // A header block must be complete within this time of its first byte.
    std::uint32_t header_timeout_ms = 10'000;
    // A body must progress: at most this long between two reads that bring bytes of it.
    std::uint32_t body_timeout_ms = 10'000;
    // Answers must progress: at most this long without the peer taking any of them.
    std::uint32_t send_timeout_ms = 10'000;
    // A keep-alive connection with nothing pending, a new one included, is closed after this.
    std::uint32_t idle_timeout_ms = 60'000;
    // After a closing answer, the peer has this long to close its side.
    std::uint32_t linger_timeout_ms = 10'000;
    // An answer given later (answer_later in <hs/http/later_answer.h>) must come within this time
    // of its request, or the client is answered "503 Service Unavailable" and the answer, when it
    // comes, is dropped. Three times the limits on a request's progress, so that slow work has
    // its time, and shorter than the minute a proxy in front commonly waits, so that the client
    // hears it from us.
    std::uint32_t answer_timeout_ms = 30'000;

    // Answers waiting for one connection beyond this stop it from taking further requests until
    // the socket has taken them: it bounds what a client that does not read can make us hold.
    std::size_t output_high_water = 64 * 1024;

    // Threads that run the handlers marked with on_pool (<hs/http/later_answer.h>); each worker
    // process has a pool of its own. 0: no pool, and a server whose router has such a handler
    // fails to start. The pool's queue holds at most kHandlerQueuePerThread requests per thread;
    // while it is full, no connection's requests are taken.
    std::size_t handler_threads = 0;

    // The most the process may hold of buffered input and output, all connections together.
    // 0: default_memory_budget(), which HttpServer puts in its copy of the options. A body that
    // would pass it is refused with 503 and Retry-After; a connection whose answers would pass it
    // takes no further request until they are out.
    std::size_t memory_budget = 0;

    // The keys that encrypt the session tickets of TLS listeners, shared with other processes (a
    // master hands its workers the store it makes and rotates, so that a client resumes its
    // session on any worker and across restarts). Null: the server makes and rotates its own.
    // Must outlive the server.
    TlsTicketKeys* tls_ticket_keys = nullptr;

    // Every answer the server writes from a route carries a Date line (RFC 9110 section 6.6.1:
    // an origin server with a clock must send one).
    bool date_header = true;
};

// A quarter of the smaller of physical memory and the memory limit of this process's cgroup
// (cgroup v2 memory.max, of its cgroup and every cgroup above it; "max" is none), at most 1 GiB.
std::size_t default_memory_budget();

}  // namespace hs
