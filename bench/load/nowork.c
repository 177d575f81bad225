// The no-work server: the load benchmark's upper limit for one thread. It listens on port 8080,
// reads what each connection sends, counts the CR LF CR LF that end header blocks and writes, in
// one write per read, the same 127-byte answer that the server gives to GET / once for each. It
// parses nothing, routes nothing and keeps no buffers, so what it costs is the kernel's part of
// serving a request plus an epoll loop around it.
//
//   gcc -O2 -std=c11 -o nowork bench/load/nowork.c && ./nowork
//
// Edge-triggered like the server, and like it a read that returns less than the buffer ends the
// round (the socket is empty; later data brings a new edge) unless the event also reports a
// hang-up. Output the socket cannot take is kept as a count of bytes (all answers are alike) and
// finished on EPOLLOUT before more input is read. Several copies can share the port.
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static const char answer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 38\r\n"
    "Connection: keep-alive\r\n\r\nHello, World! HTTP Server with Router\n";
enum { ANSWER = sizeof answer - 1, INPUT = 65536, MOST = INPUT / 4 + 1 };

static char input[INPUT];
static char output[MOST * ANSWER];
static unsigned char *matched;  // per descriptor: how much of CR LF CR LF the last bytes were
static unsigned *owed;          // per descriptor: answer bytes the socket has not taken yet

static void finish(int fd) {
    matched[fd] = 0;
    owed[fd] = 0;
    close(fd);
}

// Writes the last `bytes` bytes of a run of answers; returns 0 once the connection was closed.
static int send_answers(int fd, unsigned bytes) {
    ssize_t n = write(fd, output + (ANSWER - bytes % ANSWER) % ANSWER, bytes);
    if (n < 0 && errno != EAGAIN) {
        finish(fd);
        return 0;
    }
    owed[fd] = bytes - (n < 0 ? 0 : (unsigned)n);
    return 1;
}

static unsigned count_ends(int fd, const char *at, ssize_t n) {
    unsigned ends = 0, state = matched[fd];
    for (ssize_t i = 0; i < n; i++) {
        if (at[i] == '\r') {
            state = state == 2 ? 3 : 1;
        } else if (at[i] == '\n' && (state == 1 || state == 3)) {
            ends += state == 3;
            state = state == 3 ? 0 : 2;
        } else {
            state = 0;
        }
    }
    matched[fd] = (unsigned char)state;
    return ends;
}

static void serve(int fd, unsigned events) {
    int hang_up = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    int held_input = owed[fd] != 0;  // reading stopped while output was owed
    if (held_input && (!send_answers(fd, owed[fd]) || owed[fd])) {
        return;
    }
    if (!(events & EPOLLIN) && !hang_up && !held_input) {
        return;
    }
    for (;;) {
        ssize_t n = read(fd, input, sizeof input);
        if (n > 0) {
            unsigned ends = count_ends(fd, input, n);
            if (ends && (!send_answers(fd, ends * ANSWER) || owed[fd])) {
                return;
            }
            if (n < (ssize_t)sizeof input && !hang_up) {
                return;
            }
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else if (n == 0 || errno != EINTR) {
            finish(fd);
            return;
        }
    }
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    struct rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    matched = calloc(files.rlim_cur, sizeof *matched);
    owed = calloc(files.rlim_cur, sizeof *owed);
    for (int i = 0; i < MOST; i++) {
        memcpy(output + i * ANSWER, answer, ANSWER);
    }

    int one = 1;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(8080)};
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!matched || !owed || listener < 0 ||
        bind(listener, (struct sockaddr *)&address, sizeof address) < 0 || listen(listener, 4096) < 0) {
        perror("nowork: cannot listen on port 8080");
        return 1;
    }
    int poller = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN | EPOLLET, .data.fd = listener};
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);

    struct epoll_event ready[512];
    for (;;) {
        int count = epoll_wait(poller, ready, 512, -1);
        for (int i = 0; i < count; i++) {
            int fd = ready[i].data.fd;
            if (fd != listener) {
                serve(fd, ready[i].events);
                continue;
            }
            int client;
            while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                if ((rlim_t)client >= files.rlim_cur) {
                    close(client);
                    continue;
                }
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                event.data.fd = client;
                epoll_ctl(poller, EPOLL_CTL_ADD, client, &event);
            }
        }
    }
}
