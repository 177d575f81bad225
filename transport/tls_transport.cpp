#include "transport/tls_transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "transport/socket_transport.h"
#include "transport/tls_ticket_keys.h"

namespace hs {

// Protocol choices, the same for every listener:
//
// - TLS 1.2 and 1.3 only: older versions lack AEAD ciphers and have known attacks on their
//   record protection; every browser and library of the last decade speaks 1.2. A client that
//   offers only older versions gets the protocol_version alert.
// - TLS 1.2 ciphers: ECDHE key exchange (forward secrecy: a key stolen later opens no recorded
//   session) with AEAD record protection only (AES-GCM, ChaCha20-Poly1305), for ECDSA and RSA
//   certificates. Left out: RSA key exchange (no forward secrecy), finite-field DHE (slow, and
//   clients send weak groups), CBC modes (padding oracles, Lucky 13), RC4, 3DES, SHA-1 MACs.
//   AES-128-GCM first: as safe as AES-256 for this use and faster. The server's order decides,
//   except that a client that lists ChaCha20 first (one without AES instructions, for which it
//   is the faster) gets it.
// - TLS 1.3 suites: the three AEAD suites of RFC 8446, all with forward secrecy by design.
// - ALPN offers http/1.1 alone, so that an HTTP/2 client falls back to HTTP/1.1 (RFC 7301).
// - No renegotiation (a client could make the server do handshakes at will, and TLS 1.3 has
//   none), no compression (CRIME).
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The answer to a client that speaks plain HTTP to a TLS port: it is told so in the clear, and
// the connection closes.
constexpr char kPlainHttpAnswer[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 40\r\n"
    "Connection: close\r\n"
    "\r\n"
    "This port speaks HTTPS, not plain HTTP.\n";
static_assert(sizeof "This port speaks HTTPS, not plain HTTP.\n" - 1 == 40);
// A TLS stream opens with a record of type handshake (RFC 8446 section 5.1).
constexpr unsigned char kHandshakeRecord = 0x16;
// Input dropped before the plain answer, so that closing after it does not reset the
// connection and lose the answer.
constexpr std::size_t kPlainHttpDropBytes = 64 * 1024;

struct TlsContext {
    struct Pair {
        SSL_CTX* ctx = nullptr;
        std::vector<std::string> names;  // subjectAltName DNS names, in lower case
    };
    std::vector<Pair> pairs;

    TlsContext() = default;
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ~TlsContext() {
        for (Pair& pair : pairs) {
            SSL_CTX_free(pair.ctx);
        }
    }
};

namespace {

// One connection's state.
struct TlsState {
    SSL* ssl = nullptr;
    int fd = -1;
    // Bytes that came after a PROXY protocol header in the same read: OpenSSL reads them first.
    std::string prefix;
    std::size_t prefix_used = 0;
    IoWant want = IoWant::NOTHING;
    bool plain_first = false;    // `receive` reads in the clear (a PROXY header comes first)
    bool stream_begun = false;   // a byte of the TLS stream has come
    bool plain_http = false;     // ... and it was the start of a plain HTTP request
    bool socket_empty = false;   // the last read of the socket returned less than it asked
    bool broken = false;         // a fatal error: no close_notify may be sent
    bool handshake_counted = false;
    bool buffers_held = false;   // OpenSSL may hold record buffers: a read or write since `rest`
};

// Relaxed: each is a tally read once at the end; servers on several threads may add to them.
std::atomic<std::uint64_t> full_handshakes{0};
std::atomic<std::uint64_t> resumed_handshakes{0};

void count_handshake_once(TlsState& state) {
    if (!state.handshake_counted && SSL_is_init_finished(state.ssl) == 1) {
        state.handshake_counted = true;
        std::atomic<std::uint64_t>& count =
            SSL_session_reused(state.ssl) == 1 ? resumed_handshakes : full_handshakes;
        count.fetch_add(1, std::memory_order_relaxed);
    }
}

TlsState& state_of(TransportLink link) {
    return *static_cast<TlsState*>(link.state);
}

// ---- The socket under OpenSSL, as a BIO of our own: it reads the bytes after a PROXY header
// first, tells whether a read emptied the socket, and notes the stream's first byte.

bool starts_plain_http(char first) {
    return first >= 'A' && first <= 'Z';  // a method token; a TLS record begins with 0x16..0x18
}

void note_stream_start(TlsState& state, const char* bytes) {
    if (!state.stream_begun) {
        state.stream_begun = true;
        state.plain_http = static_cast<unsigned char>(bytes[0]) != kHandshakeRecord &&
                           starts_plain_http(bytes[0]);
    }
}

int bio_read(BIO* bio, char* out, int size) {
    BIO_clear_retry_flags(bio);
    TlsState& state = *static_cast<TlsState*>(BIO_get_data(bio));
    if (size <= 0) {
        return 0;
    }
    int got = 0;
    if (state.prefix_used < state.prefix.size()) {
        const std::size_t rest = state.prefix.size() - state.prefix_used;
        got = static_cast<int>(std::min<std::size_t>(rest, static_cast<std::size_t>(size)));
        std::memcpy(out, state.prefix.data() + state.prefix_used, static_cast<std::size_t>(got));
        state.prefix_used += static_cast<std::size_t>(got);
        if (state.prefix_used == state.prefix.size()) {
            std::string().swap(state.prefix);
            state.prefix_used = 0;
        }
    } else {
        ssize_t n = -1;
        do {
            n = read(state.fd, out, static_cast<std::size_t>(size));
        } while (n == -1 && errno == EINTR);
        if (n == -1) {
            state.socket_empty = true;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                BIO_set_retry_read(bio);
            }
            return -1;
        }
        state.socket_empty = n < size;
        got = static_cast<int>(n);
        if (got == 0) {
            return 0;  // the peer's end
        }
    }
    note_stream_start(state, out);
    if (state.plain_http) {
        return -1;  // OpenSSL sees a failed read; `receive` answers in the clear
    }
    return got;
}

int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const TlsState& state = *static_cast<const TlsState*>(BIO_get_data(bio));
    for (;;) {
        const ssize_t n = send(state.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
            return -1;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

long bio_ctrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;  // writes go straight to the socket
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hs socket");
        if (made != nullptr) {
            (void)BIO_meth_set_read(made, bio_read);
            (void)BIO_meth_set_write(made, bio_write);
            (void)BIO_meth_set_ctrl(made, bio_ctrl);
            (void)BIO_meth_set_create(made, bio_create);
        }
        return made;
    }();
    return method;
}

// ---- The transport's operations.

// Drops what the socket holds, then sends the plain answer.
void answer_plain_http(int fd) {
    char scratch[4096];
    std::size_t dropped = 0;
    while (dropped < kPlainHttpDropBytes) {
        const ssize_t n = read(fd, scratch, sizeof scratch);
        if (n <= 0) {
            break;  // empty, ended or failed
        }
        dropped += static_cast<std::size_t>(n);
    }
    // Best effort: the connection closes either way.
    (void)send(fd, kPlainHttpAnswer, sizeof kPlainHttpAnswer - 1, MSG_NOSIGNAL);
}

// Empties the thread's error queue before a call whose failure SSL_get_error will read, so that
// nothing of another connection or an earlier call is taken for this one's. SSL_get_error looks
// at the queue by ERR_peek_error, so a queue that peeks empty is empty for it; peeking costs a
// fraction of clearing, which walks every slot, and the queue is empty on all but a failure's
// path.
void clear_error_queue() {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

IoResult result_of_error(TlsState& state, int result, std::size_t moved) {
    switch (SSL_get_error(state.ssl, result)) {
    case SSL_ERROR_WANT_READ:
        state.want = IoWant::READABLE;
        return {moved, IoStatus::AGAIN};
    case SSL_ERROR_WANT_WRITE:
        state.want = IoWant::WRITABLE;
        return {moved, IoStatus::AGAIN};
    case SSL_ERROR_ZERO_RETURN:
        state.want = IoWant::NOTHING;
        return {moved, IoStatus::END};
    default:
        state.broken = true;
        if (state.plain_http) {
            answer_plain_http(state.fd);
        }
        return {moved, IoStatus::FAILED};
    }
}

IoResult tls_receive(TransportLink link, std::span<char> into) {
    TlsState& state = state_of(link);
    if (state.plain_first) {
        return kSocketTransport.receive(TransportLink{link.fd, nullptr}, into);
    }
    if (state.broken) {
        return {0, IoStatus::FAILED};
    }
    clear_error_queue();
    state.buffers_held = true;
    std::size_t got = 0;
    const int result = SSL_read_ex(state.ssl, into.data(), into.size(), &got);
    count_handshake_once(state);
    if (result == 1) {
        state.want = IoWant::NOTHING;
        return {got, IoStatus::DONE};
    }
    return result_of_error(state, result, 0);
}

// Each piece goes in records of its own; with partial writes on, SSL_write_ex returns once a
// record is out, and a record the socket took only in part is finished by the next call, which
// starts with the same bytes (the rest of what was not taken).
IoResult tls_send(TransportLink link, std::span<const std::string_view> pieces) {
    TlsState& state = state_of(link);
    if (state.broken) {
        return {0, IoStatus::FAILED};
    }
    state.buffers_held = true;
    std::size_t total = 0;
    for (std::string_view piece : pieces) {
        while (!piece.empty()) {
            clear_error_queue();
            std::size_t written = 0;
            const int result = SSL_write_ex(state.ssl, piece.data(), piece.size(), &written);
            if (result != 1) {
                const IoResult failed = result_of_error(state, result, total);
                return failed.status == IoStatus::END ? IoResult{total, IoStatus::FAILED} : failed;
            }
            total += written;
            piece.remove_prefix(written);
        }
    }
    state.want = IoWant::NOTHING;
    return {total, IoStatus::DONE};
}

// Sends close_notify, then ends the socket's sending side. A close_notify the socket could not
// take whole is left there: the connection lingers to its limit as it would for a slow reader.
bool tls_shutdown_send(TransportLink link) {
    TlsState& state = state_of(link);
    if (state.broken) {
        return false;
    }
    clear_error_queue();
    const int result = SSL_shutdown(state.ssl);
    if (result >= 0) {
        return shutdown(link.fd, SHUT_WR) != -1;
    }
    return SSL_get_error(state.ssl, result) == SSL_ERROR_WANT_WRITE;
}

bool tls_has_pending_input(TransportLink link) {
    const TlsState& state = state_of(link);
    if (state.plain_first) {
        return false;
    }
    return SSL_has_pending(state.ssl) == 1 || !state.socket_empty ||
           state.prefix_used < state.prefix.size();
}

IoWant tls_wants(TransportLink link) {
    return state_of(link).want;
}

// What the kernel holds unacknowledged, in bytes of records: a little more than the answers'
// own bytes, which is close enough to measure a reader's progress by.
bool tls_unacknowledged(TransportLink link, std::uint64_t& bytes) {
    return kSocketTransport.unacknowledged(TransportLink{link.fd, nullptr}, bytes);
}

bool tls_peer_address(TransportLink link, sockaddr_storage& address) {
    return kSocketTransport.peer_address(TransportLink{link.fd, nullptr}, address);
}

bool tls_opening(TransportLink link) {
    const TlsState& state = state_of(link);
    return state.stream_begun && !state.broken && SSL_is_init_finished(state.ssl) == 0;
}

// Handshaking from its first byte to its end; then active while OpenSSL may hold its record
// buffers (from a read or write until the connection rests), idle otherwise. Before the first
// byte only the session's own state is made, which the idle figure covers: a connection that
// sends nothing costs no more than one that is done.
std::size_t tls_held_bytes(TransportLink link) {
    const TlsState& state = state_of(link);
    if (!state.stream_begun) {
        return kTlsIdleBytes;
    }
    if (SSL_is_init_finished(state.ssl) == 0) {
        return kTlsHandshakeBytes;
    }
    return state.buffers_held ? kTlsActiveBytes : kTlsIdleBytes;
}

// OpenSSL frees the buffers only when neither holds bytes of a record; otherwise they stay, and
// so does the connection's count, until a later rest.
void tls_rest(TransportLink link) {
    TlsState& state = state_of(link);
    if (state.buffers_held && SSL_free_buffers(state.ssl) == 1) {
        state.buffers_held = false;
    }
}

void tls_end_plain_header(TransportLink link, std::string_view rest) {
    TlsState& state = state_of(link);
    state.plain_first = false;
    state.prefix.assign(rest);
    state.prefix_used = 0;
}

// A connection that ends in good order, neither side having ended the session, is sent
// close_notify first (an idle keep-alive connection closed at its limit, a drain), so that the
// client can tell the end from a cut.
void tls_close(TransportLink link) {
    auto* state = static_cast<TlsState*>(link.state);
    if (!state->broken && SSL_is_init_finished(state->ssl) == 1 &&
        SSL_get_shutdown(state->ssl) == 0) {
        clear_error_queue();
        (void)SSL_shutdown(state->ssl);  // best effort: the connection closes either way
    }
    SSL_free(state->ssl);  // and its BIO
    (void)close(link.fd);  // the descriptor is released even when close reports an error
    delete state;
}

// ---- Certificates.

std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown error";
    }
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
        return reason;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        c = lower(c);
    }
    return result;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != b[i]) {
            return false;
        }
    }
    return true;
}

// Whether the name a client asked for matches `pattern`, a DNS name in lower case that may begin
// with "*." for exactly one label of at least one byte (RFC 6125 section 6.4.3).
bool name_matches(std::string_view asked, std::string_view pattern) {
    if (pattern.size() > 2 && pattern[0] == '*' && pattern[1] == '.') {
        const std::size_t dot = asked.find('.');
        return dot != std::string_view::npos && dot > 0 &&
               same_ignoring_case(asked.substr(dot), pattern.substr(1));
    }
    return same_ignoring_case(asked, pattern);
}

std::vector<std::string> dns_names_of(X509* certificate) {
    std::vector<std::string> names;
    auto* general = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (general == nullptr) {
        return names;
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        if (name->type == GEN_DNS) {
            const ASN1_STRING* text = name->d.dNSName;
            names.push_back(lowered(std::string_view(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                static_cast<std::size_t>(ASN1_STRING_length(text)))));
        }
    }
    GENERAL_NAMES_free(general);
    return names;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                unsigned int in_size, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_size, kAlpnHttp11, sizeof kAlpnHttp11, in, in_size) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;  // no protocol named: the client speaks HTTP/1.1 or leaves
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Picks the pair for the name the client asked for; the first pair answers for the rest.
int choose_pair(SSL* ssl, int*, void* arg) {
    const auto& context = *static_cast<const TlsContext*>(arg);
    const char* asked = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (asked == nullptr) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    for (std::size_t i = 0; i < context.pairs.size(); ++i) {
        for (const std::string& pattern : context.pairs[i].names) {
            if (name_matches(asked, pattern)) {
                if (i > 0 && SSL_set_SSL_CTX(ssl, context.pairs[i].ctx) == nullptr) {
                    return SSL_TLSEXT_ERR_ALERT_FATAL;
                }
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    return SSL_TLSEXT_ERR_OK;
}

// Seals a new ticket with the current key, or opens one by the name of the key that sealed it:
// 1 with the current key, 2 with the one before (the session gets a new ticket), 0 for a name
// no key has (a full handshake), -1 on failure.
int ticket_key(SSL* ssl, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH],
               EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int seal) {
    const auto* store =
        static_cast<const TlsTicketKeys*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (store == nullptr) {
        return -1;
    }
    TicketKey keys[2];
    read_ticket_keys(*store, keys[0], keys[1]);
    int found = 0;
    if (seal != 0) {
        std::memcpy(name, keys[0].name, sizeof keys[0].name);
        if (RAND_bytes(iv, 16) != 1) {
            return -1;
        }
        found = 1;
    } else {
        for (int i = 0; i < 2 && found == 0; ++i) {
            if (std::memcmp(name, keys[i].name, sizeof keys[i].name) == 0) {
                found = i + 1;
            }
        }
        if (found == 0) {
            return 0;
        }
    }
    const TicketKey& key = keys[found - 1];
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmac),
                                          sizeof key.hmac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    const int ready = seal != 0
                          ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv)
                          : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv);
    if (ready != 1 || EVP_MAC_CTX_set_params(mac, params) != 1) {
        return -1;
    }
    return found;
}

void use_ticket_keys(SSL_CTX* ctx, const TlsTicketKeys* keys) {
    if (keys == nullptr) {
        return;
    }
    SSL_CTX_set_app_data(ctx, const_cast<TlsTicketKeys*>(keys));
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_key);
    // No ticket outlives the keys that open it.
    (void)SSL_CTX_set_timeout(ctx, kTicketKeyRotationSeconds);
}

bool configure(SSL_CTX* ctx) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_PRIORITIZE_CHACHA);
    // Record buffers stay from one request to the next (freeing and taking them again cost
    // about an eighth of a request's work) and go back once the connection has sat idle (`rest`);
    // a record the socket took in part is finished from the rest of the same output, wherever it
    // now lies.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Reads take what the socket holds, not one record header at a time.
    SSL_CTX_set_read_ahead(ctx, 1);
    // Resumption by tickets alone: no session is kept per client.
    (void)SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
           SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1 &&
           SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1;
}

bool readable(const std::string& file, const char* what, std::string& error) {
    if (access(file.c_str(), R_OK) == -1) {
        error = std::string(what) + " " + file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Whether the leaf of `ctx` is valid at `now`; adds a warning when it expires soon.
bool check_validity(SSL_CTX* ctx, const TlsCertificate& pair, std::time_t now, std::string& error,
                    TlsWarnings& warnings) {
    X509* leaf = SSL_CTX_get0_certificate(ctx);
    std::time_t at = now;
    if (X509_cmp_time(X509_get0_notBefore(leaf), &at) > 0) {
        error = "certificate " + pair.certificate_file + ": not valid yet";
        return false;
    }
    if (X509_cmp_time(X509_get0_notAfter(leaf), &at) < 0) {
        error = "certificate " + pair.certificate_file + ": expired";
        return false;
    }
    ASN1_TIME* now_time = ASN1_TIME_set(nullptr, now);
    int days = 0;
    int seconds = 0;
    const bool known = now_time != nullptr &&
                       ASN1_TIME_diff(&days, &seconds, now_time, X509_get0_notAfter(leaf)) == 1;
    ASN1_TIME_free(now_time);
    if (known && days < kTlsExpiryWarningDays) {
        warnings.lines.push_back("warning: certificate " + pair.certificate_file +
                                 " expires in " + std::to_string(days) + " days");
    }
    return true;
}

std::string mismatch(const TlsCertificate& pair) {
    return "key " + pair.key_file + " does not match certificate " + pair.certificate_file;
}

SSL_CTX* load_pair(const TlsCertificate& pair, std::time_t now, std::string& error,
                   TlsWarnings& warnings) {
    if (!readable(pair.certificate_file, "certificate", error) ||
        !readable(pair.key_file, "key", error)) {
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || !configure(ctx)) {
        error = "TLS settings: " + openssl_reason();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, pair.certificate_file.c_str()) != 1) {
        error = "certificate " + pair.certificate_file + ": " + openssl_reason();
    } else if (SSL_CTX_use_PrivateKey_file(ctx, pair.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        const int reason = ERR_GET_REASON(ERR_peek_last_error());
        error = reason == X509_R_KEY_VALUES_MISMATCH || reason == X509_R_KEY_TYPE_MISMATCH
                    ? mismatch(pair)
                    : "key " + pair.key_file + ": " + openssl_reason();
        ERR_clear_error();
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        error = mismatch(pair);
    } else if (check_validity(ctx, pair, now, error, warnings)) {
        return ctx;
    }
    SSL_CTX_free(ctx);
    return nullptr;
}

}  // namespace

const Transport kTlsTransport = {
    .receive = tls_receive,
    .send = tls_send,
    .shutdown_send = tls_shutdown_send,
    .has_pending_input = tls_has_pending_input,
    .wants = tls_wants,
    .unacknowledged = tls_unacknowledged,
    .peer_address = tls_peer_address,
    .opening = tls_opening,
    .end_plain_header = tls_end_plain_header,
    .held_bytes = tls_held_bytes,
    .rest = tls_rest,
    .close = tls_close,
    .can_sendfile = false,  // records are encrypted in user space
    .keeps_state = true,
};

bool tls_available() {
    return true;
}

std::shared_ptr<const TlsContext> load_tls_context(const std::vector<TlsCertificate>& pairs,
                                                   std::time_t now, std::string& error,
                                                   TlsWarnings& warnings,
                                                   const TlsTicketKeys* keys) {
    if (pairs.empty()) {
        error = "no certificate";
        return nullptr;
    }
    auto context = std::make_shared<TlsContext>();
    for (const TlsCertificate& pair : pairs) {
        SSL_CTX* ctx = load_pair(pair, now, error, warnings);
        if (ctx == nullptr) {
            return nullptr;
        }
        use_ticket_keys(ctx, keys);
        context->pairs.push_back({ctx, dns_names_of(SSL_CTX_get0_certificate(ctx))});
    }
    SSL_CTX* first = context->pairs.front().ctx;
    SSL_CTX_set_tlsext_servername_callback(first, choose_pair);
    SSL_CTX_set_tlsext_servername_arg(first, const_cast<TlsContext*>(context.get()));
    return context;
}

TransportEnd tls_end(int fd, const TlsContext& context, bool plain_header) {
    const BIO_METHOD* method = socket_bio_method();
    auto* state = new (std::nothrow) TlsState;
    if (method == nullptr || state == nullptr) {
        delete state;
        return TransportEnd{nullptr, TransportLink{fd, nullptr}};
    }
    state->fd = fd;
    state->plain_first = plain_header;
    state->ssl = SSL_new(context.pairs.front().ctx);
    BIO* bio = state->ssl != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        SSL_free(state->ssl);
        delete state;
        ERR_clear_error();
        return TransportEnd{nullptr, TransportLink{fd, nullptr}};
    }
    BIO_set_data(bio, state);
    SSL_set_bio(state->ssl, bio, bio);
    SSL_set_accept_state(state->ssl);
    return TransportEnd{&kTlsTransport, TransportLink{fd, state}};
}

TlsHandshakeCounts tls_handshake_counts() {
    return {full_handshakes.load(std::memory_order_relaxed),
            resumed_handshakes.load(std::memory_order_relaxed)};
}

bool is_tls(const TransportEnd& end) {
    return end.ops == &kTlsTransport;
}

std::string_view tls_server_name(const TransportEnd& end) {
    if (!is_tls(end)) {
        return {};
    }
    const char* name = SSL_get_servername(state_of(end.link).ssl, TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

}  // namespace hs
