// The file server of the HTTPS benchmark (bench/load/https), on the library's public headers:
// the files beneath DIR under /static/ (hs::static_files), over TLS on 127.0.0.1:PORT.
//
// Usage: tls_file_server PORT CERT KEY DIR
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <hs/routing/router.h>
#include <hs/routing/static_files.h>
#include <hs/server/http_server.h>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tls_file_server PORT CERT KEY DIR\n");
        return 2;
    }
    hs::Router router;
    try {
        router.get("/static/*path", hs::static_files(argv[4]));
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "tls_file_server: %s: %s\n", argv[4], error.what());
        return 1;
    }
    hs::ServerOptions options;
    hs::ListenAddress address;
    address.host = "127.0.0.1";
    address.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    address.tls = {hs::TlsCertificate{argv[2], argv[3]}};
    options.listen = {address};
    hs::HttpServer server(options, router);
    if (!server.start()) {
        std::fprintf(stderr, "tls_file_server: %s\n", server.start_error.c_str());
        return 1;
    }
    std::printf("listening on %u\n", static_cast<unsigned>(server.port));
    std::fflush(stdout);
    server.run();
    return 0;
}
