#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>

#include "app/sample_routes.h"
#include "routing/router.h"
#include "server/http_server.h"

namespace {

constexpr unsigned short kPort = 8080;

}  // namespace

// The one server, read by the signal handler; null while there is none to stop.
std::atomic<hs::HttpServer*> server{nullptr};
static_assert(std::atomic<hs::HttpServer*>::is_always_lock_free, "read from a signal handler");

void signal_handler(int) {
    hs::HttpServer* current = server.load();
    if (current != nullptr) {
        current->stop();
    }
}

int main() {
    // A write to a peer that has gone away fails with EPIPE instead of ending the process.
    if (std::signal(SIGINT, signal_handler) == SIG_ERR ||
        std::signal(SIGTERM, signal_handler) == SIG_ERR ||
        std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        std::cerr << "Failed to start server\n";
        return 1;
    }
    hs::Router router;
    register_sample_routes(router);

    auto owned = std::make_unique<hs::HttpServer>(kPort, router);
    server = owned.get();
    if (!owned->start()) {
        server = nullptr;
        std::cerr << "Failed to start server\n" << owned->start_error << "\n";
        return 1;
    }
    // Flushed at once: under a pipe or a service manager the banner is what tells that the
    // server is ready.
    std::cout << "Server running on http://localhost:" << kPort << "\n"
              << "Test routes:\n"
              << "  GET  /\n"
              << "  GET  /api/status\n"
              << "  GET  /users\n"
              << "  GET  /users/123\n"
              << "  POST /users\n"
              << "  GET  /request-info\n"
              << "Press Ctrl+C to stop\n"
              << std::flush;

    owned->run();
    if (!owned->running) {
        std::cout << "\nShutting down server...\n" << std::flush;
    }
    server = nullptr;
    owned.reset();
    return 0;
}
