#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <hs/server/options.h>

namespace hs {

// A master process that opens the listening sockets, runs the serving in worker processes,
// replaces a worker that dies or stands still, and on signals stops, drains or upgrades them:
//
//   SIGINT, SIGTERM  forwarded as SIGTERM; exits once every worker has
//   SIGQUIT          forwarded; the master closes its sockets and waits for the drain
//   SIGHUP           upgrades: looks the program up again by the name it was started with (a
//                    switched symlink, a new file on PATH), and runs it with the same arguments
//                    and `--check`, in a child, under check_timeout_ms, while the master goes on
//                    reaping, replacing and answering signals. Only once that exits 0 does the
//                    master re-execute itself into the program (same process id, same sockets);
//                    the new image starts new workers, and once all report ready the old ones
//                    drain. Whatever the new program does (refuse its command line, hang, crash,
//                    never get its workers ready), the old workers go on serving, and the
//                    failure goes to stderr as "restart failed: ...". New workers of an upgrade
//                    given up are drained, not killed: they may hold connections already.
//   SIGUSR1          forwarded (the workers reopen their access logs)
//
// A stop that begins during an upgrade ends the upgrade quietly.
//
// Each worker slot has a socket of its own per address, all of one SO_REUSEPORT group, held open
// by the master: the kernel spreads connections over the slots evenly, and a replaced worker
// takes over its slot's queue, so no connection waiting there is lost. Sockets handed over by a
// service manager are shared by all the workers as they are.
//
// With a watchdog, each worker's loop counts its turns in memory shared with the master; a worker
// whose count stands still for watchdog_ms (a handler stuck in a loop, a SIGSTOP) is sent SIGABRT
// (and SIGCONT, so that a stopped one takes it; a core where the system keeps cores) and
// replaced. Connections waiting in its slot's queue are served by the replacement; those it had
// accepted are lost with it.

// Worker deaths in a row of a worker that lived less than this count as dying at once.
inline constexpr std::uint32_t kQuickDeathMs = 1000;
// The longest wait before a worker that keeps dying at once is started again.
inline constexpr std::uint32_t kMaxRestartDelayMs = 5000;

// How long to wait before replacing a worker that lived `lived_ms`; `quick_deaths` counts its
// slot's deaths at once in a row and is updated. The first death is replaced at once; each
// further death at once doubles the wait from 50 ms, up to kMaxRestartDelayMs; a worker that
// lived kQuickDeathMs or more resets the count.
std::uint32_t restart_delay_ms(std::uint32_t lived_ms, std::uint32_t& quick_deaths);

// What a worker gets from its master besides its sockets.
struct WorkerHooks {
    // Call once the worker serves: an upgrade waits for every new worker's.
    std::function<void()> ready;
    // With a watchdog: the counter the worker's loop must bump (a plain relaxed store, no system
    // call) on every turn, and the longest its loop may wait for events, a quarter of the
    // watchdog's limit, so that an idle worker still bumps it. Null and 0 without a watchdog.
    std::atomic<std::uint64_t>* watchdog = nullptr;
    std::uint32_t watchdog_wake_ms = 0;
    // With a TLS listener: the session ticket keys every worker shares, made and rotated by the
    // master (ServerOptions::tls_ticket_keys); null without.
    TlsTicketKeys* tls_ticket_keys = nullptr;
};

struct Supervisor {
    int workers = 1;
    std::vector<ListenAddress> listen;
    int backlog = 4096;
    // Sockets handed over by a service manager, shared by every worker; `listen` is then unused.
    std::vector<int> handed_fds;
    std::uint32_t drain_timeout_ms = 30'000;
    // New workers of an upgrade must report ready within this, or the upgrade is abandoned.
    std::uint32_t ready_timeout_ms = 10'000;
    // `program --check` must exit 0 within this, or the upgrade is abandoned.
    std::uint32_t check_timeout_ms = 10'000;
    // A worker whose loop stands still this long is killed and replaced; 0: no watchdog.
    std::uint32_t watchdog_ms = 0;
    // What SIGHUP runs: the program as it was started (argv[0], looked up on PATH again on every
    // SIGHUP when it holds no '/'; a relative path is taken from `start_directory`), and its
    // arguments, argv[0] included.
    std::string program;
    std::string start_directory;
    std::vector<std::string> arguments;

    // Runs in a worker process: serves on `listen_fds` (owned by it) until told to stop, calling
    // `hooks.ready` once it serves. Its return value is the worker's exit status. It starts with
    // the signals above blocked, as the master has them, and unblocks them once it has its
    // handlers: SIGTERM (and SIGINT) stops at once, SIGQUIT drains, SIGUSR1 reopens the access
    // log, SIGHUP is ignored. A worker whose master dies gets SIGQUIT.
    std::function<int(std::vector<int> listen_fds, const WorkerHooks& hooks)> run_worker;
    // Called once in the master when the sockets are open, with their addresses (not after an
    // upgrade: the banner is printed once).
    std::function<void(const std::vector<ListenAddress>& addresses)> on_listening;

    // Why `run` failed to start.
    std::string start_error;
};

// The file SIGHUP would run for `program` (see Supervisor::program): itself when it holds a '/'
// (made absolute against `start_directory`), else the first executable of that name in the
// directories of `path_variable`. Empty when there is none.
std::string find_program(const std::string& program, const std::string& start_directory,
                         const char* path_variable);

// Runs the master until it is stopped. Returns 0 after a stop, or 1 when the sockets could not be
// opened, with `start_error` set. Must be called from a process with no other threads.
int run_supervisor(Supervisor& supervisor);

}  // namespace hs
