// The thread-pool peer of bench/load/waiting: cpp-httplib with the two routes of the notes
// service that the scenario asks, /health and /slow?ms=N, on a pool of 14 threads.
//
//   httplib_peer PORT

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 8080;
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(14); };
    // Its default closes a connection after 5 requests; wrk would then measure reconnections.
    server.set_keep_alive_max_count(1'000'000);
    // Its head and body go in two writes: without TCP_NODELAY the second waits for a delayed ACK.
    server.set_tcp_nodelay(true);
    server.Get("/health", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok\n", "text/plain");
    });
    server.Get("/slow", [](const httplib::Request& request, httplib::Response& response) {
        const int ms = std::atoi(request.get_param_value("ms").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        response.set_content("slept " + std::to_string(ms) + " ms", "text/plain");
    });
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
