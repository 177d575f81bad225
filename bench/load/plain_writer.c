// The peer of the stream benchmark: a plain loop that answers GET /stream?bytes=N on port 8080
// with the same bytes the server sends (a chunked body in chunks of 64 KiB), written with
// blocking writev(2) from one buffer, one connection at a time. No HTTP work beyond that: the
// most one thread can push through a socket on this kernel.
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#define PIECE (64 * 1024)

static char piece[PIECE];

static int write_all(int fd, struct iovec* vectors, int count) {
    while (count > 0) {
        ssize_t n = writev(fd, vectors, count);
        if (n < 0) return -1;
        while (count > 0 && (size_t)n >= vectors->iov_len) {
            n -= (ssize_t)vectors->iov_len;
            ++vectors;
            --count;
        }
        if (count > 0) {
            vectors->iov_base = (char*)vectors->iov_base + n;
            vectors->iov_len -= (size_t)n;
        }
    }
    return 0;
}

static void serve(int fd) {
    char request[8192];
    size_t have = 0;
    while (have < sizeof request - 1) {
        ssize_t n = read(fd, request + have, sizeof request - 1 - have);
        if (n <= 0) return;
        have += (size_t)n;
        request[have] = '\0';
        if (strstr(request, "\r\n\r\n") != NULL) break;
    }
    const char* bytes = strstr(request, "bytes=");
    unsigned long long left = bytes != NULL ? strtoull(bytes + 6, NULL, 10) : 1 << 20;
    static const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                               "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    struct iovec start = {(void*)head, sizeof head - 1};
    if (write_all(fd, &start, 1) != 0) return;
    while (left > 0) {
        size_t size = left < PIECE ? (size_t)left : PIECE;
        char line[24];
        int length = snprintf(line, sizeof line, "%zx\r\n", size);
        struct iovec vectors[3] = {{line, (size_t)length}, {piece, size}, {"\r\n", 2}};
        if (write_all(fd, vectors, 3) != 0) return;
        left -= size;
    }
    struct iovec end = {"0\r\n\r\n", 5};
    (void)write_all(fd, &end, 1);
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    memset(piece, 'x', sizeof piece);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 128) != 0) {
        perror("plain_writer");
        return 1;
    }
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
    }
}
