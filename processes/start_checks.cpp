/*
 * Tests the configuration of a service before it starts, stopping at the first problem and leaving
 * its text for the caller to print. Handed-over sockets are examined first, then the folders of
 * unix sockets, the TLS settings and the access log. Nothing loaded or opened here is passed on to
 * the server; only the verdict, the error and the warnings leave.
 */
#include "processes/start_checks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <hs/logging/access_log.h>
#include "server/epoll_socket.h"
#include "transport/tls_transport.h"

namespace hs {

namespace {

bool socket_option(int fd, int option, int& value, std::string& error) {
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, option, &value, &length) == -1) {
        error = "listening socket " + std::to_string(fd) + ": " +
                (errno == ENOTSOCK ? std::string("not a socket") : std::strerror(errno));
        return false;
    }
    return true;
}

// The type is judged before the listening state, so a datagram socket is reported as not a stream
// socket rather than as not listening.
bool check_handed_socket(int fd, std::string& error) {
    int type = 0;
    int listening = 0;
    int family = 0;
    if (!socket_option(fd, SO_TYPE, type, error) || !socket_option(fd, SO_DOMAIN, family, error) ||
        !socket_option(fd, SO_ACCEPTCONN, listening, error)) {
        return false;
    }
    const std::string name = "listening socket " + std::to_string(fd);
    if (family != AF_INET && family != AF_INET6 && family != AF_UNIX) {
        error = name + ": address family " + std::to_string(family) + " is not served";
        return false;
    }
    if (type != SOCK_STREAM) {
        error = name + ": not a stream socket";
        return false;
    }
    if (listening == 0) {
        error = name + ": not listening";
        return false;
    }
    return true;
}

// The slash is kept in the folder so that "/a.sock" gives "/" and not an empty string;
// "/run/a.sock" gives "/run/", and a bare "a.sock" gives ".".
bool check_unix_folder(const std::string& path, std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // Creating an entry in a folder takes both write and search permission.
    if (access(folder.c_str(), W_OK | X_OK) == -1) {
        error = "listen unix:" + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool check_tls(const ListenAddress& address, std::string& error,
               std::vector<std::string>& warnings) {
    TlsWarnings found;
    // The context is only compared with null and then dropped; on failure the loader's text is
    // kept behind the address it concerns.
    if (load_tls_context(address.tls, std::time(nullptr), error, found) == nullptr) {
        error = "listen " + describe_address(address) + ": " + error;
        return false;
    }
    warnings.insert(warnings.end(), found.lines.begin(), found.lines.end());
    return true;
}

}  // namespace

bool check_start(const Service& service, std::string& error, std::vector<std::string>& warnings) {
    for (int fd : service.server.listen_fds) {
        if (!check_handed_socket(fd, error)) {
            return false;
        }
    }
    // With handed-over sockets no unix path gets bound, so the folders do not matter.
    if (service.server.listen_fds.empty()) {
        for (const ListenAddress& address : service.server.listen) {
            if (is_unix_socket(address) && !check_unix_folder(address.host, error)) {
                return false;
            }
        }
    }
    // Runs for handed-over sockets too, since the TLS settings come from the configured addresses.
    for (const ListenAddress& address : service.server.listen) {
        if (!address.tls.empty() && !check_tls(address, error, warnings)) {
            return false;
        }
    }
    if (!service.access_log.empty()) {
        AccessLog log;
        if (!log.open(service.access_log, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace hs
