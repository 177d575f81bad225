/*
 * Opens a listening unix stream socket at a path, and turns a unix socket address back into a
 * path. Opening runs socket, bind, chmod and listen in that order, and a bind that finds the path
 * taken is tried once more after an abandoned socket file is removed.
 */
#include "server/unix_listener.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hs {

namespace {

// Reads errno, so it must run before any call that could change it, close included.
std::string failure(const char* call, const std::string& path) {
    return std::string(call) + " unix:" + path + ": " + std::strerror(errno);
}

// A socket file that refuses a connection has no server behind it.
bool is_abandoned_socket(const sockaddr_un& address) {
    struct stat info {};
    // lstat does not follow a symbolic link, so neither a link nor a regular file at the path is
    // taken for a socket and unlinked.
    if (lstat(address.sun_path, &info) == -1 || !S_ISSOCK(info.st_mode)) {
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe == -1) {
        return false;
    }
    const bool refused = connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                 sizeof address) == -1 &&
                         errno == ECONNREFUSED;
    (void)close(probe);
    return refused;
}

}  // namespace

int open_unix_listener(const ListenAddress& address, int backlog, std::string& error) {
    const std::string& path = address.host;
    sockaddr_un storage{};
    storage.sun_family = AF_UNIX;
    // The terminating zero must fit too, so a path as long as the array is already refused.
    if (path.size() >= sizeof storage.sun_path) {
        error = "listen unix:" + path + ": the path is too long";
        return -1;
    }
    std::memcpy(storage.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        error = failure("socket", path);
        return -1;
    }
    const auto* name = reinterpret_cast<const sockaddr*>(&storage);
    int bound = bind(fd, name, sizeof storage);
    if (bound == -1 && errno == EADDRINUSE && is_abandoned_socket(storage) &&
        unlink(path.c_str()) == 0) {
        bound = bind(fd, name, sizeof storage);
    }
    // Until listen is called a connect is refused, so no client gets in under the mode the umask
    // left.
    if (bound == -1) {
        error = failure("bind", path);
    } else if (chmod(path.c_str(), kUnixSocketMode) == -1) {
        error = failure("chmod", path);
    } else if (listen(fd, backlog) == -1) {
        error = failure("listen", path);
    } else {
        return fd;
    }
    (void)close(fd);
    return -1;
}

void unix_address_of(const sockaddr_storage& storage, socklen_t length, ListenAddress& address) {
    const auto& unix_address = reinterpret_cast<const sockaddr_un&>(storage);
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    // An unnamed socket's length covers the family field only, which gives size 0 and an empty
    // host.
    const std::size_t size = length > offset ? length - offset : 0;
    address.host = std::string(unix_address.sun_path, strnlen(unix_address.sun_path, size));
    address.port = 0;
}

}  // namespace hs
