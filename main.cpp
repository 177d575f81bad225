#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <hs/processes/service.h>
#include <hs/routing/router.h>
#include "app/command_line.h"
#include "app/sample_routes.h"

namespace {

// The address as a URL's authority: every IPv4 address as "0.0.0.0", IPv6 in brackets.
std::string url_authority(const hs::ListenAddress& address) {
    if (hs::is_unix_socket(address)) {
        return "unix:" + address.host;
    }
    std::string host = address.host.empty() ? "0.0.0.0" : address.host;
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(address.port);
}

// Under a pipe or a service manager the banner is what tells that the server is ready. Without
// --listen it is the banner the server has always printed. One write: it never waits, and the
// lines of other processes cannot come between its lines.
std::string banner_text(const std::vector<hs::ListenAddress>& addresses, bool listen_given) {
    std::string text;
    if (!listen_given) {
        text = "Server running on http://localhost:8080\n";
    } else {
        for (const hs::ListenAddress& address : addresses) {
            const char* scheme = address.tls.empty() ? "http://" : "https://";
            text += !hs::is_unix_socket(address)
                        ? "Server running on " + (scheme + url_authority(address)) + "\n"
                        : "Server running on " + url_authority(address) + "\n";
        }
    }
    const bool serves_tls = std::any_of(addresses.begin(), addresses.end(),
                                        [](const hs::ListenAddress& a) { return !a.tls.empty(); });
    if (serves_tls) {
        text += hs::kernel_tls_available()
                    ? "TLS records encrypted in user space (the kernel's TLS is available, unused)\n"
                    : "TLS records encrypted in user space (the kernel's TLS is not available)\n";
    }
    return text +
           "Test routes:\n"
           "  GET  /\n"
           "  GET  /api/status\n"
           "  GET  /users\n"
           "  GET  /users/123\n"
           "  POST /users\n"
           "  GET  /request-info\n"
           "Press Ctrl+C to stop\n";
}

}  // namespace

int main(int argc, char** argv) {
    CommandLineResult parsed = parse_command_line(argc, argv);
    const char* name = argc > 0 ? argv[0] : "http_server";
    if (!parsed.ok) {
        (void)hs::write_message(STDERR_FILENO,
                                std::string(name) + ": " + parsed.error + "\n" + usage_text(name));
        return 2;
    }
    const CommandLine& line = parsed.line;
    if (line.show_help) {
        std::cout << usage_text(name) << std::flush;
        return 0;
    }
    if (line.show_version) {
        std::cout << version_text() << "\n" << std::flush;
        return 0;
    }
    hs::Service service;
    service.workers = line.workers;
    service.server = line.server;
    service.access_log = line.access_log;
    service.drain_timeout_ms = line.drain_timeout_ms;
    service.watchdog_ms = line.workers > 0 ? line.watchdog_ms : 0;
    service.check_only = line.check;
    service.run = [](const hs::Serve& serve) {
        hs::Router router;
        register_sample_routes(router);
        return serve(router);
    };
    // With the access log on standard output, the program's own lines go to standard error.
    const int own_lines = line.access_log == "-" ? STDERR_FILENO : STDOUT_FILENO;
    const bool listen_given = line.listen_given;
    service.on_listening = [own_lines, listen_given](const std::vector<hs::ListenAddress>& addresses) {
        (void)hs::write_message(own_lines, banner_text(addresses, listen_given));
    };
    service.on_stopped = [own_lines] {
        (void)hs::write_message(own_lines, "\nShutting down server...\n");
    };
    return hs::run_service(service, argc, argv);
}
