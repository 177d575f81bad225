#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hs {

// The PROXY protocol header a load balancer sends first on each connection it opens to us, to
// name the client it is relaying: version 1, one text line such as
//   "PROXY TCP4 192.0.2.7 198.51.100.1 51234 8080\r\n"
// or version 2, a 12-byte binary signature, a 4-byte fixed part and an address block.

// A version 1 line, "PROXY" through its CR LF, is at most this long.
inline constexpr std::size_t kProxyV1MaxBytes = 107;
// A version 2 header is its 16 fixed bytes and as many more as its length field says; the
// addresses take at most 216 of those, and the TLVs a balancer adds (ALPN, authority, TLS
// details, a unique id) fit well within the rest. A longer header is refused, not buffered.
inline constexpr std::size_t kProxyV2MaxBytes = 16 + 2048;
// While the answer is NEED_MORE the bytes given were fewer than this, so a caller that buffers
// the start of a connection never holds more.
inline constexpr std::size_t kProxyHeaderMaxBytes = kProxyV2MaxBytes;

struct ProxyHeader {
    enum class Status : std::uint8_t { NEED_MORE, ERROR, DONE };
    Status status = Status::NEED_MORE;
    // DONE: the header's length; the connection's own bytes (the first request) follow it.
    std::size_t consumed = 0;
    // DONE: the sender names no client (version 1 "UNKNOWN", version 2 LOCAL, or version 2 PROXY
    // with an unspecified family), so the socket's own peer address stands. The fields below
    // are then empty.
    bool local = false;
    // DONE and not local: the client's address in canonical text ("192.0.2.7", "2001:db8::7",
    // IPv6 without brackets; an IPv4-mapped IPv6 address in IPv4 form), and its port.
    std::string source_address;
    std::uint16_t source_port = 0;
    bool source_is_ipv6 = false;
    // ERROR: what was wrong, as a short constant text for a log line.
    std::string_view error;
};

// Reads the PROXY header at the start of `bytes`, the first bytes received on a connection
// (more may follow it, which are left alone). Pure: no state is kept between calls, so the
// caller passes the bytes again from the connection's first byte each time more arrive, until
// the answer is not NEED_MORE:
//   NEED_MORE  the header is not complete yet, and nothing so far rules one out (the
//              signature or "PROXY ", a fixed byte of version 2, its length, a stray CR; a
//              version 1 line's fields are judged once its CR LF is in); always the answer for
//              a proper prefix of a valid header, and only for fewer than kProxyHeaderMaxBytes;
//   ERROR      no valid header can start with these bytes: close the connection, answering
//              nothing (the peer is not the balancer, or it is broken);
//   DONE       a whole valid header of `consumed` bytes.
// Strict: a version 1 line must have single spaces, addresses of its protocol's family, decimal
// ports without leading zeros; version 2 must have version 2, a PROXY or LOCAL command, an
// IPv4 or IPv6 stream address block (or an unspecified one), and TLVs that exactly fill what
// follows the addresses (their contents are skipped). The block of a LOCAL or unspecified
// header names nothing and is skipped unread. UNIX and datagram addresses are refused: a
// balancer in front of this TCP server never relays those.
ProxyHeader parse_proxy_header(std::string_view bytes);

}  // namespace hs
