#pragma once

// A client socket for tests of a server in this process: connected to 127.0.0.1:`port`, blocking.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

namespace hs {

inline int connect_to(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        ADD_FAILURE() << "connect: " << errno;
    }
    return fd;
}

}  // namespace hs
