// The TLS client of the HTTPS benchmark (bench/load/https), on OpenSSL:
//
//   tls_client rate PORT SECONDS THREADS new|resume
//       Each thread opens a connection to 127.0.0.1:PORT, asks GET / with "Connection: close",
//       reads the answer to its end and opens the next, for SECONDS. With "new" every handshake
//       is a full one; with "resume" each connection offers the session (ticket) of the thread's
//       previous one. Prints "connections N resumed R seconds S": R is what the client was told.
//   tls_client hold PORT COUNT
//       Opens COUNT keep-alive connections, one after another, each asking GET / once and
//       reading its answer; then prints "held COUNT" and keeps them open until standard input
//       ends.
//
// The certificate is not verified: the benchmark measures the servers, not the trust chain.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

static int port;
static double seconds;
static int resume;
static atomic_long connections;
static atomic_long resumed;
static atomic_long failures;

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int connect_tcp(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return -1;
    }
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&address, sizeof address) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

static SSL_CTX* client_context(void) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL) {
        return NULL;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    // Sessions are kept by hand, one per thread, not in a cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

// Opens a TLS connection offering `session` (may be NULL); NULL on failure.
static SSL* open_tls(SSL_CTX* ctx, SSL_SESSION* session) {
    int fd = connect_tcp();
    if (fd == -1) {
        return NULL;
    }
    SSL* ssl = SSL_new(ctx);
    if (ssl == NULL || SSL_set_fd(ssl, fd) != 1 ||
        SSL_set_tlsext_host_name(ssl, "localhost") != 1 ||
        (session != NULL && SSL_set_session(ssl, session) != 1) || SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        close(fd);
        return NULL;
    }
    return ssl;
}

static void close_tls(SSL* ssl) {
    int fd = SSL_get_fd(ssl);
    SSL_free(ssl);
    close(fd);
}

static int send_all(SSL* ssl, const char* text) {
    size_t written = 0;
    return SSL_write_ex(ssl, text, strlen(text), &written) == 1 && written == strlen(text);
}

// Reads one answer: its header block and the Content-Length bytes after it.
static int read_answer(SSL* ssl) {
    char buffer[16384];
    size_t held = 0;
    for (;;) {
        size_t got = 0;
        if (held == sizeof buffer || SSL_read_ex(ssl, buffer + held, sizeof buffer - held, &got) != 1) {
            return 0;
        }
        held += got;
        const char* end = memmem(buffer, held, "\r\n\r\n", 4);
        if (end == NULL) {
            continue;
        }
        const char* length = memmem(buffer, (size_t)(end - buffer), "Content-Length: ", 16);
        size_t body = length != NULL ? strtoul(length + 16, NULL, 10) : 0;
        if (held >= (size_t)(end + 4 - buffer) + body) {
            return 1;
        }
    }
}

static void* connect_loop(void* unused) {
    (void)unused;
    SSL_CTX* ctx = client_context();
    if (ctx == NULL) {
        atomic_fetch_add(&failures, 1);
        return NULL;
    }
    SSL_SESSION* session = NULL;
    const double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        SSL* ssl = open_tls(ctx, resume ? session : NULL);
        if (ssl == NULL) {
            atomic_fetch_add(&failures, 1);
            continue;
        }
        if (!send_all(ssl, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n") ||
            !read_answer(ssl)) {
            atomic_fetch_add(&failures, 1);
            close_tls(ssl);
            continue;
        }
        atomic_fetch_add(&connections, 1);
        if (SSL_session_reused(ssl) == 1) {
            atomic_fetch_add(&resumed, 1);
        }
        if (resume) {
            // The tickets came before the answer: the newest session is the one to offer next.
            SSL_SESSION* newest = SSL_get1_session(ssl);
            if (newest != NULL) {
                SSL_SESSION_free(session);
                session = newest;
            }
        }
        (void)SSL_shutdown(ssl);
        close_tls(ssl);
    }
    SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
    return NULL;
}

static int rate(int threads) {
    pthread_t ids[256];
    if (threads < 1 || threads > 256) {
        fprintf(stderr, "tls_client: 1 to 256 threads\n");
        return 2;
    }
    const double start = now_seconds();
    for (int i = 0; i < threads; ++i) {
        if (pthread_create(&ids[i], NULL, connect_loop, NULL) != 0) {
            perror("pthread_create");
            return 1;
        }
    }
    for (int i = 0; i < threads; ++i) {
        pthread_join(ids[i], NULL);
    }
    printf("connections %ld resumed %ld failures %ld seconds %.3f\n", atomic_load(&connections),
           atomic_load(&resumed), atomic_load(&failures), now_seconds() - start);
    return 0;
}

static int hold(long count) {
    SSL_CTX* ctx = client_context();
    SSL** held = calloc((size_t)count, sizeof *held);
    if (ctx == NULL || held == NULL) {
        fprintf(stderr, "tls_client: no memory\n");
        return 1;
    }
    for (long i = 0; i < count; ++i) {
        held[i] = open_tls(ctx, NULL);
        if (held[i] == NULL || !send_all(held[i], "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") ||
            !read_answer(held[i])) {
            fprintf(stderr, "tls_client: connection %ld failed\n", i);
            return 1;
        }
    }
    printf("held %ld\n", count);
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
    }
    for (long i = 0; i < count; ++i) {
        close_tls(held[i]);
    }
    free(held);
    SSL_CTX_free(ctx);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "rate") == 0) {
        port = atoi(argv[2]);
        seconds = atof(argv[3]);
        resume = strcmp(argv[5], "resume") == 0;
        return rate(atoi(argv[4]));
    }
    if (argc == 4 && strcmp(argv[1], "hold") == 0) {
        port = atoi(argv[2]);
        return hold(atol(argv[3]));
    }
    fprintf(stderr,
            "usage: tls_client rate PORT SECONDS THREADS new|resume\n"
            "       tls_client hold PORT COUNT\n");
    return 2;
}
