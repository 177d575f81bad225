#pragma once

// TLS in user space over a non-blocking stream socket, by OpenSSL 3; nothing of OpenSSL shows
// in this header. One TlsContext per listener holds its certificates and the settings every
// connection shares; each connection's state is the transport's own (Transport::keeps_state).

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <hs/server/options.h>
#include "transport/transport.h"

namespace hs {

// A certificate that expires within this many days of the start is named in a warning line, so
// that an operator renews it before clients refuse it.
inline constexpr int kTlsExpiryWarningDays = 14;

// What a TLS connection holds, counted in the memory budget by its state (OpenSSL's allocations
// are process-wide, so they are estimated rather than counted). Measured on OpenSSL 3.0 with an
// ECDSA P-256 certificate, by the process's resident memory over 2,000 to 3,000 connections:
// a connection in its handshake (between the ServerHello and the client's Finished) 43,040
// bytes; an idle keep-alive one, its record buffers given back, 14,217 bytes. An active one,
// and one that has not yet sat idle long enough to rest (Transport::rest), holds its read and
// write record buffers (17 KiB each) besides. A connection before its first byte counts as idle.
inline constexpr std::size_t kTlsHandshakeBytes = 44 * 1024;
inline constexpr std::size_t kTlsIdleBytes = 15 * 1024;
inline constexpr std::size_t kTlsActiveBytes = kTlsIdleBytes + 2 * 17 * 1024;

// The loaded certificate pairs of one listener and the protocol settings of its connections.
struct TlsContext;

// What loading a listener's pairs found that does not stop the start.
struct TlsWarnings {
    std::vector<std::string> lines;
};

// Loads `pairs` and checks each one at `now`: null, with the file and the cause in `error`, when
// a file cannot be read or holds no certificate or key, a key does not match its certificate,
// or a certificate is expired or not yet valid; a certificate expiring within
// kTlsExpiryWarningDays adds a line to `warnings`. Session tickets are encrypted with `keys`,
// which must outlive the context (null: OpenSSL's own keys, as a check needs). Always null in a
// build without TLS.
std::shared_ptr<const TlsContext> load_tls_context(const std::vector<TlsCertificate>& pairs,
                                                   std::time_t now, std::string& error,
                                                   TlsWarnings& warnings,
                                                   const TlsTicketKeys* keys = nullptr);

// The TLS end of a newly accepted connection on `fd`, served with `context`, which must outlive
// it. With `plain_header`, `receive` reads in the clear until Transport::end_plain_header (a
// PROXY protocol header comes first). Null operations when no state could be made for it (the
// caller still owns `fd`).
TransportEnd tls_end(int fd, const TlsContext& context, bool plain_header);

// Whether `end` is a TLS connection.
bool is_tls(const TransportEnd& end);
// Handshakes completed on this process's TLS connections since it started, each counted once
// when it ends: a client that resumed a session (by a ticket) counts as resumed.
struct TlsHandshakeCounts {
    std::uint64_t full = 0;
    std::uint64_t resumed = 0;
};
TlsHandshakeCounts tls_handshake_counts();

// The host name the client asked for in its handshake (SNI), valid until the connection closes;
// empty when it named none, and for a connection that is not TLS.
std::string_view tls_server_name(const TransportEnd& end);

}  // namespace hs
