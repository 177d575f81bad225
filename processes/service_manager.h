#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hs {

// The two protocols of a service manager that starts the server: readiness notification and
// socket activation. Both are a few system calls and need no library.

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1", "MAINPID=...") as one datagram to the
// socket named by NOTIFY_SOCKET (a path, or an abstract name written with a leading '@'). True
// when it was sent or when NOTIFY_SOCKET is not set; false, with the reason in `error`, when it
// is set and the datagram could not be sent.
bool notify_service_manager(std::string_view state, std::string& error);

// What socket activation handed to this process.
struct ActivatedSockets {
    bool ok = true;          // false: LISTEN_FDS names this process but is malformed
    std::string error;       // when not ok
    std::vector<int> fds;    // empty when nothing was handed over
};

// The listening sockets handed over by a service manager: when LISTEN_PID is this process's id,
// LISTEN_FDS descriptors from 3 on. They are marked close-on-exec, and the three variables
// (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES) are removed so that no child takes them for its own.
// With no LISTEN_PID, or another process's, nothing is taken and nothing changes.
ActivatedSockets take_activated_sockets();

}  // namespace hs
