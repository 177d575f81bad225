// Opens many keep-alive connections to 127.0.0.1:<port>, sends one request on each and reads its
// whole answer, then holds them all open until standard input ends. Prints "ready <n>" once every
// connection has been answered, so that a caller can measure what the idle connections cost the
// server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

int connect_one(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one whole answer: its head, then Content-Length body bytes. Blocking, with a poll
// timeout so that a server that never answers ends the tool instead of hanging it.
bool read_answer(int fd) {
    std::string got;
    char chunk[4096];
    for (;;) {
        std::size_t head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t at = got.find("Content-Length: ");
            std::size_t length = at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
            if (got.size() >= head_end + 4 + length) {
                return true;
            }
        }
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1) {
            return false;
        }
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <connections>\n", argv[0]);
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int count = std::atoi(argv[2]);
    std::vector<int> connections;
    connections.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        int fd = connect_one(port);
        if (fd == -1 || write(fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size()) ||
            !read_answer(fd)) {
            std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        connections.push_back(fd);
    }
    std::printf("ready %d\n", count);
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    for (int fd : connections) {
        close(fd);
    }
    return 0;
}
