#pragma once

#include <sys/socket.h>

#include <string>

#include <hs/server/options.h>

namespace hs {

// Opens a listening unix stream socket at the path `address.host`: non-blocking, close-on-exec,
// its file given mode kUnixSocketMode before it listens. A socket file that nobody listens on
// (a server that is gone left it) is removed first; one that a running server holds is an error,
// as a port in use is. Returns the descriptor, or -1 with `error` naming the call, the path and
// the error.
int open_unix_listener(const ListenAddress& address, int backlog, std::string& error);

// The path of the unix socket address `storage` of `length` bytes, as a ListenAddress.
void unix_address_of(const sockaddr_storage& storage, socklen_t length, ListenAddress& address);

}  // namespace hs
