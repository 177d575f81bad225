#include <hs/processes/service.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <hs/processes/service_manager.h>
#include <hs/processes/supervisor.h>
#include <hs/server/http_server.h>
#include "processes/messages.h"
#include "processes/start_checks.h"
#include "transport/tls_transport.h"

namespace hs {

namespace {

// The one server of this process, read by the signal handlers; null while there is none.
std::atomic<HttpServer*> current_server{nullptr};
static_assert(std::atomic<HttpServer*>::is_always_lock_free, "read from a signal handler");

// Requests of signals that must be acted on in the loop, not in the handler.
std::atomic<bool> drain_requested{false};
std::atomic<bool> reopen_requested{false};

void stop_handler(int) {
    if (HttpServer* server = current_server.load()) {
        server->stop();
    }
}

void drain_handler(int) {
    drain_requested = true;
    if (HttpServer* server = current_server.load()) {
        server->wake();
    }
}

void reopen_handler(int) {
    reopen_requested = true;
    if (HttpServer* server = current_server.load()) {
        server->wake();
    }
}

bool set_handler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return sigaction(signal, &action, nullptr) == 0;
}

// Every signal a server acts on is delivered to its handler, whatever the parent left blocked.
// A worker leaves restarts to its master: a SIGHUP sent to every process of the server (a
// hang-up of its terminal, say) must not end the workers the master is replacing.
bool install_server_handlers(bool is_worker) {
    sigset_t none;
    sigemptyset(&none);
    return (!is_worker || set_handler(SIGHUP, SIG_IGN)) && set_handler(SIGINT, stop_handler) &&
           set_handler(SIGTERM, stop_handler) && set_handler(SIGQUIT, drain_handler) &&
           set_handler(SIGUSR1, reopen_handler) && sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

int start_failure(const std::string& cause) {
    (void)write_message(STDERR_FILENO, "Failed to start server\n" + cause + "\n");
    return 1;
}

void tell_service_manager(const char* state) {
    std::string error;
    if (!notify_service_manager(state, error)) {
        report_line("service manager: " + error);
    }
}

// Acts on the signals the handlers recorded: a drain, a reopening of the access log.
void handle_requests(HttpServer& server, std::uint32_t drain_timeout_ms) {
    if (drain_requested.exchange(false)) {
        server.drain(drain_timeout_ms);
    }
    if (reopen_requested.exchange(false)) {
        std::string error;
        if (server.access_log.sink != AccessLogSink::NONE && !server.access_log.reopen(error)) {
            report_line(error);
        }
    }
}

// The loop bumps the watchdog's counter on every turn, a relaxed store and no system call, and
// waits at most `wake_ms`, so that an idle loop bumps it too.
void attach_watchdog(HttpServer& server, std::atomic<std::uint64_t>* counter,
                     std::uint32_t wake_ms) {
    if (counter == nullptr) {
        return;
    }
    server.on_turn = [counter] {
        counter->store(counter->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    };
    server.turn_wait_limit_ms = static_cast<int>(std::min<std::uint32_t>(wake_ms, INT_MAX));
}

// The unix sockets this process made, removed at a clean stop.
void remove_unix_sockets(const std::vector<ListenAddress>& addresses) {
    for (const ListenAddress& address : addresses) {
        if (is_unix_socket(address)) {
            (void)unlink(address.host.c_str());  // gone already: nothing to do
        }
    }
}

// What a process needs to serve one router: its options, whether it is a worker, and its hooks.
struct Process {
    const Service& service;
    ServerOptions options;
    bool is_worker = false;
    WorkerHooks hooks;
};

// With HTTP_SERVER_TLS_COUNTS=1 in its environment, a process that stops names the TLS
// handshakes it completed, on standard error: a benchmark's proof that its clients resume
// sessions. Nothing is written without it.
void report_tls_handshakes() {
    const char* wanted = std::getenv("HTTP_SERVER_TLS_COUNTS");
    if (wanted == nullptr || std::strcmp(wanted, "1") != 0) {
        return;
    }
    const TlsHandshakeCounts counts = tls_handshake_counts();
    report_line("TLS handshakes: " + std::to_string(counts.full) + " full, " +
                std::to_string(counts.resumed) + " resumed");
}

// Serves `router` until stopped: the whole service without workers, and each worker with them.
int serve_router(const Process& process, Router& router) {
    const Service& service = process.service;
    auto server = std::make_unique<HttpServer>(process.options, router);
    const std::uint32_t drain_timeout_ms = service.drain_timeout_ms;
    server->on_wake = [&current = *server, drain_timeout_ms] {
        handle_requests(current, drain_timeout_ms);
    };
    attach_watchdog(*server, process.hooks.watchdog, process.hooks.watchdog_wake_ms);
    current_server = server.get();
    auto fail = [&server](std::string cause) {  // a copy: it may be the server's own text
        current_server = nullptr;
        server.reset();
        return start_failure(cause);
    };
    if (!install_server_handlers(process.is_worker)) {
        return fail(std::string("sigaction: ") + std::strerror(errno));
    }
    if (!server->start()) {
        return fail(server->start_error);
    }
    std::string error;
    if (!service.access_log.empty() && !server->access_log.open(service.access_log, error)) {
        return fail(error);
    }
    if (!process.is_worker && service.on_listening) {
        std::vector<ListenAddress> addresses;
        for (const Listener& listener : server->listeners) {
            addresses.push_back(listener.address);
        }
        service.on_listening(addresses);
    }
    if (process.hooks.ready) {
        process.hooks.ready();
    }
    // A signal that came before the server could act on it.
    handle_requests(*server, drain_timeout_ms);
    server->run();
    const bool stopped = !server->running;
    // The loop ends by a stop or at the end of a drain; else its wait failed.
    const bool failed = !stopped && !server->draining();
    const int wait_error = errno;
    // The listeners close before anything is written, so that no client waits on a socket whose
    // server is on its way out.
    server->close_listeners();
    if (!process.is_worker) {
        if (process.options.listen_fds.empty()) {
            remove_unix_sockets(process.options.listen);
        }
        if (stopped) {
            tell_service_manager("STOPPING=1");
            if (service.on_stopped) {
                service.on_stopped();
            }
        }
    }
    report_tls_handshakes();
    current_server = nullptr;
    server.reset();
    if (failed) {
        report_line(std::string("event loop: epoll_wait: ") + std::strerror(wait_error));
        return 1;
    }
    return 0;
}

int serve_process(const Process& process) {
    if (!process.service.run) {
        return start_failure("no run function to build the server");
    }
    const Serve serve = [&process](Router& router) { return serve_router(process, router); };
    return process.service.run(serve);
}

// The working directory at start, for a program started by a relative path.
std::string working_directory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

int supervise(Service& service, int argc, char** argv) {
    Supervisor supervisor;
    supervisor.workers = service.workers;
    supervisor.listen = service.server.listen;
    supervisor.backlog = service.server.backlog;
    supervisor.handed_fds = service.server.listen_fds;
    supervisor.drain_timeout_ms = service.drain_timeout_ms;
    supervisor.ready_timeout_ms = service.ready_timeout_ms;
    supervisor.check_timeout_ms = service.check_timeout_ms;
    supervisor.watchdog_ms = service.watchdog_ms;
    supervisor.program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    supervisor.start_directory = working_directory();
    supervisor.arguments.assign(argv, argv + argc);
    // The memory budget is the service's, all workers together: each worker gets its share.
    const std::size_t budget = service.server.memory_budget == 0 ? default_memory_budget()
                                                                 : service.server.memory_budget;
    const std::size_t worker_budget =
        std::max<std::size_t>(budget / static_cast<std::size_t>(service.workers), 1);
    supervisor.run_worker = [&service, worker_budget](std::vector<int> fds,
                                                      const WorkerHooks& hooks) {
        Process process{service, service.server, true, hooks};
        process.options.listen_fds = std::move(fds);
        process.options.memory_budget = worker_budget;
        process.options.tls_ticket_keys = hooks.tls_ticket_keys;
        return serve_process(process);
    };
    supervisor.on_listening = service.on_listening;
    if (run_supervisor(supervisor) != 0) {
        return start_failure(supervisor.start_error);
    }
    remove_unix_sockets(supervisor.listen);
    if (service.on_stopped) {
        service.on_stopped();
    }
    return 0;
}

}  // namespace

int run_service(Service& service, int argc, char** argv) {
    const char* check = std::getenv("HTTP_SERVER_CHECK");
    if (check != nullptr && std::strcmp(check, "1") == 0) {
        service.check_only = true;
        (void)unsetenv("HTTP_SERVER_CHECK");
    }
    // A write to a peer that has gone away fails with EPIPE instead of ending the process.
    if (!set_handler(SIGPIPE, SIG_IGN)) {
        return start_failure(std::string("sigaction: ") + std::strerror(errno));
    }
    ActivatedSockets activated = take_activated_sockets();
    if (!activated.ok) {
        return start_failure(activated.error);
    }
    if (!activated.fds.empty()) {
        service.server.listen_fds = activated.fds;
    }
    std::string error;
    std::vector<std::string> warnings;
    if (!check_start(service, error, warnings)) {
        return start_failure(error);
    }
    for (const std::string& line : warnings) {
        report_line(line);
    }
    if (service.check_only) {
        return 0;
    }
    if (service.workers > 0) {
        return supervise(service, argc, argv);
    }
    WorkerHooks hooks;
    hooks.ready = [] { tell_service_manager("READY=1"); };
    return serve_process(Process{service, service.server, false, hooks});
}

}  // namespace hs
