#pragma once

#include "transport/transport.h"

namespace hs {

// A plain, non-blocking stream socket: read(2), write(2) and writev(2), sendfile(2) for file
// ranges, shutdown(2) of the
// sending side, the kernel's count of unacknowledged bytes (SIOCOUTQ) for the peer's progress,
// getpeername(2) and close(2). A write to a peer that has gone fails with EPIPE: the process
// must ignore SIGPIPE.
extern const Transport kSocketTransport;

inline TransportEnd socket_end(int fd) {
    return TransportEnd{&kSocketTransport, TransportLink{fd, nullptr}};
}

}  // namespace hs
