#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <hs/server/options.h>

namespace hs {

// A master process that opens the listening sockets, runs the serving in worker processes,
// replaces a worker that dies, and on signals stops, drains or upgrades them:
//
//   SIGINT, SIGTERM  forwarded as SIGTERM; exits once every worker has
//   SIGQUIT          forwarded; the master closes its sockets and waits for the drain
//   SIGHUP           re-executes the program at its path (same process id, same sockets); the
//                    new image starts new workers, and once all report ready the old ones drain.
//                    A new binary that cannot be run, or whose workers do not report ready in
//                    time, leaves the old workers serving, and the failure goes to stderr.
//   SIGUSR1          forwarded (the workers reopen their access logs)
//
// Each worker slot has a socket of its own per address, all of one SO_REUSEPORT group, held open
// by the master: the kernel spreads connections over the slots evenly, and a replaced worker
// takes over its slot's queue, so no connection waiting there is lost. Sockets handed over by a
// service manager are shared by all the workers as they are.

// Worker deaths in a row of a worker that lived less than this count as dying at once.
inline constexpr std::uint32_t kQuickDeathMs = 1000;
// The longest wait before a worker that keeps dying at once is started again.
inline constexpr std::uint32_t kMaxRestartDelayMs = 5000;

// How long to wait before replacing a worker that lived `lived_ms`; `quick_deaths` counts its
// slot's deaths at once in a row and is updated. The first death is replaced at once; each
// further death at once doubles the wait from 50 ms, up to kMaxRestartDelayMs; a worker that
// lived kQuickDeathMs or more resets the count.
std::uint32_t restart_delay_ms(std::uint32_t lived_ms, std::uint32_t& quick_deaths);

struct Supervisor {
    int workers = 1;
    std::vector<ListenAddress> listen;
    int backlog = 4096;
    // Sockets handed over by a service manager, shared by every worker; `listen` is then unused.
    std::vector<int> handed_fds;
    std::uint32_t drain_timeout_ms = 30'000;
    // New workers of an upgrade must report ready within this, or the upgrade is abandoned.
    std::uint32_t ready_timeout_ms = 10'000;
    // What SIGHUP executes: the program's path as resolved at start, and its arguments.
    std::string program_path;
    std::vector<std::string> arguments;

    // Runs in a worker process: serves on `listen_fds` (owned by it) until told to stop, calling
    // `ready` once it serves. Its return value is the worker's exit status. It starts with the
    // signals above blocked, as the master has them, and unblocks them once it has its handlers:
    // SIGTERM (and SIGINT) stops at once, SIGQUIT drains, SIGUSR1 reopens the access log. A
    // worker whose master dies gets SIGQUIT.
    std::function<int(std::vector<int> listen_fds, const std::function<void()>& ready)> run_worker;
    // Called once in the master when the sockets are open, with their addresses (not after an
    // upgrade: the banner is printed once).
    std::function<void(const std::vector<ListenAddress>& addresses)> on_listening;

    // Why `run` failed to start.
    std::string start_error;
};

// Runs the master until it is stopped. Returns 0 after a stop, or 1 when the sockets could not be
// opened, with `start_error` set. Must be called from a process with no other threads.
int run_supervisor(Supervisor& supervisor);

}  // namespace hs
