// The TLS transport of a build without OpenSSL (HTTP_SERVER_TLS=OFF): a listener with
// certificates fails to start, and no connection is ever TLS.

#include "transport/tls_transport.h"

namespace hs {

struct TlsContext {};

bool tls_available() {
    return false;
}

std::shared_ptr<const TlsContext> load_tls_context(const std::vector<TlsCertificate>&,
                                                   std::time_t, std::string& error,
                                                   TlsWarnings&, const TlsTicketKeys*) {
    error = "TLS: this build has none (HTTP_SERVER_TLS is off)";
    return nullptr;
}

TransportEnd tls_end(int fd, const TlsContext&, bool) {
    return TransportEnd{nullptr, TransportLink{fd, nullptr}};
}

bool is_tls(const TransportEnd&) {
    return false;
}

std::string_view tls_server_name(const TransportEnd&) {
    return {};
}

TlsHandshakeCounts tls_handshake_counts() {
    return {};
}

}  // namespace hs
