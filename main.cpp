#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <hs/routing/router.h>
#include <hs/server/http_server.h>
#include <hs/processes/service_manager.h>
#include <hs/processes/supervisor.h>
#include "app/command_line.h"
#include "app/sample_routes.h"

namespace {

// The one server of this process, read by the signal handlers; null while there is none.
std::atomic<hs::HttpServer*> server{nullptr};
static_assert(std::atomic<hs::HttpServer*>::is_always_lock_free, "read from a signal handler");

// Requests of signals that must be acted on in the loop, not in the handler.
std::atomic<bool> drain_requested{false};
std::atomic<bool> reopen_requested{false};

void stop_handler(int) {
    if (hs::HttpServer* current = server.load()) {
        current->stop();
    }
}

void drain_handler(int) {
    drain_requested = true;
    if (hs::HttpServer* current = server.load()) {
        current->wake();
    }
}

void reopen_handler(int) {
    reopen_requested = true;
    if (hs::HttpServer* current = server.load()) {
        current->wake();
    }
}

bool set_handler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return sigaction(signal, &action, nullptr) == 0;
}

// Every signal a server acts on is delivered to its handler, whatever the parent left blocked.
bool install_server_handlers() {
    sigset_t none;
    sigemptyset(&none);
    return set_handler(SIGINT, stop_handler) && set_handler(SIGTERM, stop_handler) &&
           set_handler(SIGQUIT, drain_handler) && set_handler(SIGUSR1, reopen_handler) &&
           sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

int start_failure(const std::string& cause) {
    std::cerr << "Failed to start server\n" << cause << "\n";
    return 1;
}

void tell_service_manager(const char* state) {
    std::string error;
    if (!hs::notify_service_manager(state, error)) {
        std::cerr << "service manager: " << error << "\n";
    }
}

// The address as a URL's authority: every IPv4 address as "0.0.0.0", IPv6 in brackets.
std::string url_authority(const hs::ListenAddress& address) {
    std::string host = address.host.empty() ? "0.0.0.0" : address.host;
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(address.port);
}

// Flushed at once: under a pipe or a service manager the banner is what tells that the server is
// ready. Without --listen it is the banner the server has always printed.
void print_banner(const std::vector<hs::ListenAddress>& addresses, bool listen_given) {
    if (!listen_given) {
        std::cout << "Server running on http://localhost:8080\n";
    } else {
        for (const hs::ListenAddress& address : addresses) {
            std::cout << "Server running on http://" << url_authority(address) << "\n";
        }
    }
    std::cout << "Test routes:\n"
              << "  GET  /\n"
              << "  GET  /api/status\n"
              << "  GET  /users\n"
              << "  GET  /users/123\n"
              << "  POST /users\n"
              << "  GET  /request-info\n"
              << "Press Ctrl+C to stop\n"
              << std::flush;
}

void print_shutdown() {
    std::cout << "\nShutting down server...\n" << std::flush;
}

// Acts on the signals the handlers recorded: a drain, a reopening of the access log.
void handle_requests(hs::HttpServer& current, std::uint32_t drain_timeout_ms) {
    if (drain_requested.exchange(false)) {
        current.drain(drain_timeout_ms);
    }
    if (reopen_requested.exchange(false)) {
        std::string error;
        if (current.access_log.sink != hs::AccessLogSink::NONE && !current.access_log.reopen(error)) {
            std::cerr << "access log: " << error << "\n";
        }
    }
}

// Opens the access log of `current` when the command line asks for one.
bool open_access_log(hs::HttpServer& current, const CommandLine& line, std::string& error) {
    return line.access_log.empty() || current.access_log.open(line.access_log, error);
}

// Serves until stopped: the whole program without --workers, and each worker with it. `ready`
// runs once the server serves.
int serve(const CommandLine& line, const hs::ServerOptions& options, bool is_worker,
          const std::function<void()>& ready) {
    hs::Router router;
    register_sample_routes(router);
    auto owned = std::make_unique<hs::HttpServer>(options, router);
    const std::uint32_t drain_timeout_ms = line.drain_timeout_ms;
    owned->on_wake = [&current = *owned, drain_timeout_ms] {
        handle_requests(current, drain_timeout_ms);
    };
    server = owned.get();
    // A worker leaves restarts to its master: a SIGHUP sent to every process of the server
    // (a hang-up of its terminal, say) must not end the workers the master is replacing.
    if ((is_worker && !set_handler(SIGHUP, SIG_IGN)) || !install_server_handlers()) {
        server = nullptr;
        return start_failure(std::string("sigaction: ") + std::strerror(errno));
    }
    std::string error;
    if (!owned->start()) {
        server = nullptr;
        return start_failure(owned->start_error);
    }
    if (!open_access_log(*owned, line, error)) {
        server = nullptr;
        return start_failure(error);
    }
    if (!is_worker) {
        std::vector<hs::ListenAddress> addresses;
        for (const hs::Listener& listener : owned->listeners) {
            addresses.push_back(listener.address);
        }
        print_banner(addresses, line.listen_given);
    }
    ready();
    // A signal that came before the server could act on it.
    handle_requests(*owned, drain_timeout_ms);
    owned->run();
    if (!is_worker && !owned->running) {
        tell_service_manager("STOPPING=1");
        print_shutdown();
    }
    server = nullptr;
    owned.reset();
    return 0;
}

// The path SIGHUP executes: the program as it was started, made absolute so that a change of
// directory does not lose it; a name found on PATH is taken from the kernel.
std::string program_path(const char* argv0) {
    std::string path = argv0 == nullptr ? "" : argv0;
    if (path.find('/') == std::string::npos) {
        char buffer[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : path;
    }
    if (path.front() != '/') {
        char buffer[PATH_MAX];
        if (getcwd(buffer, sizeof buffer) != nullptr) {
            path = std::string(buffer) + "/" + path;
        }
    }
    return path;
}

int supervise(const CommandLine& line, int argc, char** argv) {
    hs::Supervisor supervisor;
    supervisor.workers = line.workers;
    supervisor.listen = line.server.listen;
    supervisor.backlog = line.server.backlog;
    supervisor.handed_fds = line.server.listen_fds;
    supervisor.drain_timeout_ms = line.drain_timeout_ms;
    supervisor.program_path = program_path(argv[0]);
    supervisor.arguments.assign(argv, argv + argc);
    // The memory budget is the server's, all workers together: each worker gets its share.
    const std::size_t budget =
        line.server.memory_budget == 0 ? hs::default_memory_budget() : line.server.memory_budget;
    const std::size_t worker_budget = std::max<std::size_t>(budget / line.workers, 1);
    supervisor.run_worker = [&line, worker_budget](std::vector<int> fds,
                                                   const std::function<void()>& ready) {
        hs::ServerOptions options = line.server;
        options.listen_fds = std::move(fds);
        options.memory_budget = worker_budget;
        return serve(line, options, true, ready);
    };
    supervisor.on_listening = [&line](const std::vector<hs::ListenAddress>& addresses) {
        print_banner(addresses, line.listen_given);
    };
    if (hs::run_supervisor(supervisor) != 0) {
        return start_failure(supervisor.start_error);
    }
    print_shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLineResult parsed = parse_command_line(argc, argv);
    const char* name = argc > 0 ? argv[0] : "http_server";
    if (!parsed.ok) {
        std::cerr << name << ": " << parsed.error << "\n" << usage_text(name);
        return 2;
    }
    CommandLine& line = parsed.line;
    if (line.show_help) {
        std::cout << usage_text(name);
        return 0;
    }
    if (line.show_version) {
        std::cout << version_text() << "\n";
        return 0;
    }
    // A write to a peer that has gone away fails with EPIPE instead of ending the process.
    if (!set_handler(SIGPIPE, SIG_IGN)) {
        return start_failure(std::string("sigaction: ") + std::strerror(errno));
    }
    hs::ActivatedSockets activated = hs::take_activated_sockets();
    if (!activated.ok) {
        return start_failure(activated.error);
    }
    line.server.listen_fds = activated.fds;
    if (line.workers > 0) {
        return supervise(line, argc, argv);
    }
    return serve(line, line.server, false, [] { tell_service_manager("READY=1"); });
}
