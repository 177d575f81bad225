/*
 * Talks to a service manager through environment variables alone: one function sends a state
 * datagram, the other takes over sockets that were already open when the process started. Absent
 * variables count as success in both, so the server also runs without a manager. Taking the
 * sockets consumes the variables, so a second call in the same process finds nothing.
 */
#include <hs/processes/service_manager.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace hs {

namespace {

// The first descriptor a service manager hands over; 0 to 2 are the standard streams.
constexpr int kFirstActivatedFd = 3;
// More sockets than this is not a plausible hand-over but a corrupt variable.
constexpr long kMaxActivatedFds = 1024;

// The whole text must be one decimal number: "3x", " 3" and a value too large for long are
// refused. "-1" parses, so the caller checks the range.
bool parse_number(const char* text, long& value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    const char* end = text + std::strlen(text);
    auto [at, error] = std::from_chars(text, end, value);
    return error == std::errc() && at == end;
}

}  // namespace

bool notify_service_manager(std::string_view state, std::string& error) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0') {
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    // A length equal to the array's size is refused too, which keeps room for the terminating NUL
    // of a path.
    if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) {
        error = "NOTIFY_SOCKET: not a socket path or abstract name";
        return false;
    }
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') {
        address.sun_path[0] = '\0';  // an abstract name
    }
    // An abstract name is delimited by this length, so a counted NUL would become part of it:
    // "@ab" adds 3 bytes to the offset, while "/ab" adds 4 with its NUL.
    const auto address_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '@' ? 0 : 1));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        error = std::string("NOTIFY_SOCKET: socket: ") + std::strerror(errno);
        return false;
    }
    ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), address_length);
    // Saved first, because close may overwrite errno.
    const int send_error = errno;
    (void)close(fd);
    if (sent != static_cast<ssize_t>(state.size())) {
        error = std::string("NOTIFY_SOCKET: sendto: ") + std::strerror(send_error);
        return false;
    }
    return true;
}

ActivatedSockets take_activated_sockets() {
    ActivatedSockets sockets;
    long pid = 0;
    if (!parse_number(std::getenv("LISTEN_PID"), pid) || pid != static_cast<long>(getpid())) {
        return sockets;
    }
    long count = 0;
    const char* text = std::getenv("LISTEN_FDS");
    (void)unsetenv("LISTEN_PID");
    (void)unsetenv("LISTEN_FDS");
    (void)unsetenv("LISTEN_FDNAMES");
    if (!parse_number(text, count) || count < 0 || count > kMaxActivatedFds) {
        sockets.ok = false;
        sockets.error = "LISTEN_FDS: not a count of sockets";
        return sockets;
    }
    // A count of 2 takes descriptors 3 and 4; a count of 0 takes none and is still ok.
    for (int fd = kFirstActivatedFd; fd < kFirstActivatedFd + count; ++fd) {
        // This also fails on a descriptor that is not open, which catches a count larger than what
        // was handed over.
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
            sockets.ok = false;
            sockets.error = "LISTEN_FDS: descriptor " + std::to_string(fd) + ": " +
                            std::strerror(errno);
            return sockets;
        }
        sockets.fds.push_back(fd);
    }
    return sockets;
}

}  // namespace hs
