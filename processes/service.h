#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <hs/routing/router.h>
#include <hs/server/options.h>

namespace hs {

// A whole service in one call: the program's own processes, signals and upgrades for any router.
//
//     int main(int argc, char** argv) {
//         hs::Service service;
//         service.workers = 4;
//         service.run = [](const hs::Serve& serve) {
//             hs::Router router;  // built in each worker, after the fork
//             router.get("/", [](const hs::HttpRequest&, hs::HttpResponse& r) { r.body = "hi\n"; });
//             return serve(router);
//         };
//         return hs::run_service(service, argc, argv);
//     }
//
// With `workers` of 1 or more, run_service FORKS: the calling process becomes the master of
// processes/supervisor.h (crash replacement with back-off, SIGQUIT drains, SIGHUP upgrades,
// SIGUSR1 log reopening, the watchdog), and `run` is called in each worker. Without workers,
// `run` is called in this process, which serves alone. Either way run_service takes over SIGINT,
// SIGTERM (stop at once), SIGQUIT (drain), SIGHUP (upgrade, with workers) and SIGUSR1 (reopen the
// access log), ignores SIGPIPE, and must be called before any thread exists: a fork copies only
// the calling thread, and signals are handled through the mask of the one thread.
//
// `run` builds what a process serves, after the fork, so that every worker has a router, and
// anything its handlers hold (a connection to a database, a cache), of its own. It returns
// whatever `serve` returns: `serve` runs a server on the router until it is told to stop, and
// the router must live until then.
//
// An upgrade runs the program again with its arguments and `--check` added, with
// HTTP_SERVER_CHECK=1 in its environment, in which run_service only checks (see `check_only`):
// a program whose own command line refuses `--check` cannot be upgraded to.
using Serve = std::function<int(Router& router)>;

struct Service {
    // 0: one process serves, with no master (and no upgrade or watchdog). Else the number of
    // worker processes.
    int workers = 0;
    // The addresses, limits and time limits of every server. Sockets handed over by a service
    // manager (LISTEN_FDS for this process) are taken by run_service and put in `listen_fds`.
    // `memory_budget` is the whole service's: each worker gets its share.
    ServerOptions server;
    // Each process's access log ("-": standard output), reopened on SIGUSR1; empty: none.
    std::string access_log;
    std::uint32_t drain_timeout_ms = 30'000;
    // A worker whose event loop stands still this long is aborted and replaced; 0: none.
    std::uint32_t watchdog_ms = 0;
    // An upgrade's `--check` must exit 0 within this, and its new workers be ready within
    // ready_timeout_ms, or the old workers go on.
    std::uint32_t check_timeout_ms = 10'000;
    std::uint32_t ready_timeout_ms = 10'000;
    // Checks what start-up would meet, without serving, and returns 0, or 1 with the cause on
    // standard error: the handed-over sockets are listening stream sockets of a family served,
    // the access log opens, each unix socket's folder takes a new file. No address is bound: a
    // socket joining a port's SO_REUSEPORT group would take connections of the server running
    // there, lost when it closes.
    bool check_only = false;

    std::function<int(const Serve& serve)> run;
    // Called once in the process that holds the sockets (the master, or the one process) when
    // they are open, with their addresses; not again after an upgrade. For a banner.
    std::function<void(const std::vector<ListenAddress>& addresses)> on_listening;
    // Called once, after the listeners have closed, when a signal stopped the service.
    std::function<void()> on_stopped;
};

// Runs the service until it is stopped. Returns 0 after a stop; 1 when it could not start, with
// "Failed to start server" and the cause on the next line written to standard error.
int run_service(Service& service, int argc, char** argv);

// Writes `text` to `fd` as one write(2) of at most PIPE_BUF bytes, cut to fit, so that lines of
// several processes never tear into each other, and never waits: what a stopped reader would
// hold up is dropped. True when written.
bool write_message(int fd, std::string_view text);

}  // namespace hs
