// The program as an operator runs it: its command line, start-up failures, IPv6, worker
// processes, graceful drains, upgrades with SIGHUP, the access log, and the protocols of a
// service manager. Each test runs the real binary in a network namespace of its own.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e_harness.h"

namespace e2e {
namespace {

std::string get_request(std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

int status_of(std::string_view answer) {
    return answer.size() >= 12 ? std::atoi(std::string(answer.substr(9, 3)).c_str()) : 0;
}

// One request on a connection of its own; the status, or 0 when none came.
int fetch_status(std::string_view path, unsigned short port = kPort, bool ipv6 = false) {
    Client client(port, ipv6);
    if (!client.error().empty() || !client.send_all(get_request(path))) {
        return 0;
    }
    return status_of(client.read_answer());
}

std::string first_line(std::string_view text) {
    return std::string(text.substr(0, text.find('\n')));
}

std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; file >> child;) {
        children.push_back(child);
    }
    return children;
}

// Waits until `pid` has `count` children none of which is in `gone`; returns them, or nothing.
std::vector<pid_t> wait_for_children(pid_t pid, std::size_t count,
                                     const std::set<pid_t>& gone = {},
                                     Clock::duration timeout = kProcessTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::vector<pid_t> children = children_of(pid);
        bool fresh = std::none_of(children.begin(), children.end(),
                                  [&gone](pid_t child) { return gone.count(child) != 0; });
        if (children.size() == count && fresh) {
            return children;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

std::string exe_of(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// The server-side inode of the connection whose client end is `client`.
unsigned long server_inode_of(const Client& client) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    for (const TcpSocket& socket : tcp_sockets()) {
        if (socket.local_port == kPort && socket.remote_port == ntohs(local.sin_port)) {
            return socket.inode;
        }
    }
    return 0;
}

pid_t holder_of(unsigned long inode, const std::vector<pid_t>& workers) {
    for (pid_t worker : workers) {
        std::vector<unsigned long> inodes = socket_inodes_of(worker);
        if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
            return worker;
        }
    }
    return -1;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A directory of its own for a test's files, removed with it.
struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/operations-XXXXXX";
        path = mkdtemp(pattern) == nullptr ? "" : pattern;
    }
    ~TempDir() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::string path;
};

// Puts a copy of `from` at `to` by renaming it into place, as install(1) does: a running binary
// keeps its old file.
bool install_binary(const std::string& from, const std::string& to) {
    const std::string staged = to + ".new";
    std::error_code error;
    std::filesystem::copy_file(from, staged, std::filesystem::copy_options::overwrite_existing,
                               error);
    return !error && chmod(staged.c_str(), 0755) == 0 && rename(staged.c_str(), to.c_str()) == 0;
}

// A datagram socket in the role of the service manager's notification socket.
struct NotifySocket {
    NotifySocket() {
        path = dir.path + "/notify";
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd >= 0) close(fd);
    }
    // The next datagram, or empty when none comes in time.
    std::string next(Clock::duration timeout = kProcessTimeout) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(Clock::now() + timeout)) != 1) {
            return "";
        }
        char buffer[512];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
    TempDir dir;
    std::string path;
    int fd = -1;
    bool bound = false;
};

// ---------------------------------------------------------------------------------------------
// The command line

struct BadLine {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // in the first line of stderr
};

class BadCommandLine : public ServerTest, public testing::WithParamInterface<BadLine> {};

TEST_P(BadCommandLine, SaysWhatIsWrongPrintsUsageAndExitsTwo) {
    ServerProcess& server = spawn_server(GetParam().args);
    const auto status = server.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << describe_status(*status);
    EXPECT_NE(first_line(server.err()).find(GetParam().error), std::string::npos)
        << server.err();
    EXPECT_NE(server.err().find("\nUsage: "), std::string::npos) << server.err();
    EXPECT_EQ(server.out(), "");
    EXPECT_EQ(fetch_status("/"), 0) << "nothing may have started";
}

INSTANTIATE_TEST_SUITE_P(
    Flags, BadCommandLine,
    testing::Values(BadLine{"UnknownFlag", {"--colour"}, "unknown option '--colour'"},
                    BadLine{"StrayArgument", {"8080"}, "8080"},
                    BadLine{"NoWorkers", {"--workers", "0"}, "--workers"},
                    BadLine{"BadAddress", {"--listen", "1.2.3:80"}, "--listen"},
                    BadLine{"NegativeTimeout", {"--idle-timeout", "-1"}, "--idle-timeout"},
                    BadLine{"HugeHeaderLimit", {"--max-header-bytes", "9G"}, "--max-header-bytes"},
                    BadLine{"MissingValue", {"--access-log"}, "--access-log"}),
    row_name<BadLine>);

// Each flag changes what the server does on the wire.
struct FlagEffect {
    std::string name;
    std::vector<std::string> args;
    std::string request;
    int status;  // of the answer; 0: the connection is closed without one
};

class FlagChangesBehaviour : public ServerTest, public testing::WithParamInterface<FlagEffect> {};

TEST_P(FlagChangesBehaviour, OnTheWire) {
    ServerProcess& server = spawn_server(GetParam().args);
    ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop\n", kProcessTimeout)) << server.err();
    Client client;
    ASSERT_CONNECTED(client);
    ASSERT_TRUE(client.send_all(GetParam().request));
    if (GetParam().status == 0) {
        const auto start = Clock::now();
        EXPECT_EQ(client.wait_eof(4s), "EOF");
        EXPECT_GE(Clock::now() - start, 500ms) << "closed before its time limit";
    } else {
        EXPECT_EQ(status_of(client.read_answer()), GetParam().status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, FlagChangesBehaviour,
    testing::Values(
        FlagEffect{"MaxBodyBytes", {"--max-body-bytes", "10"},
                   "POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", 413},
        FlagEffect{"MaxHeaderBytes", {"--max-header-bytes", "100"},
                   "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(120, 'a') + "\r\n\r\n",
                   431},
        FlagEffect{"IdleTimeout", {"--idle-timeout", "1"}, "", 0},
        FlagEffect{"HeaderTimeout", {"--header-timeout", "1"}, "GET / HTTP/1.1\r\n", 0},
        FlagEffect{"BodyTimeout", {"--body-timeout", "1"},
                   "POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", 0},
        FlagEffect{"MemoryBudget", {"--memory-budget", "2M", "--max-body-bytes", "3000000"},
                   "POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 1500000\r\n\r\n" +
                       std::string(1500000, 'a'),
                   201},
        // Two workers share the budget: 1 MiB each holds no body of 1.5 MB.
        FlagEffect{"MemoryBudgetSharedByWorkers",
                   {"--workers", "2", "--memory-budget", "2M", "--max-body-bytes", "3000000"},
                   "POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 1500000\r\n\r\n", 503},
        FlagEffect{"Defaults", {}, get_request("/users/7"), 200}),
    row_name<FlagEffect>);

TEST_F(ServerTest, ListensOnEveryAddressGivenAndNamesThemInTheBanner) {
    ServerProcess& server = spawn_server({"--listen", "127.0.0.1:9090", "--listen", "[::1]:8080"});
    ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop\n", kProcessTimeout)) << server.err();
    EXPECT_TRUE(server.out().starts_with("Server running on http://127.0.0.1:9090\n"
                                         "Server running on http://[::1]:8080\n"
                                         "Test routes:\n"))
        << server.out();
    EXPECT_EQ(fetch_status("/api/status", 9090), 200);
    EXPECT_EQ(fetch_status("/api/status", 8080, true), 200);
    EXPECT_EQ(fetch_status("/api/status", 8080), 0) << "IPv4 port 8080 was not asked for";
}

struct StartFailure {
    std::string name;
    std::vector<std::string> args;
    std::string cause;  // the second line of stderr
};

class StartFailures : public ServerTest, public testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, NameTheCauseOnTheSecondLine) {
    const int holder = listen_on_port(kPort);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    ServerProcess& server = spawn_server(GetParam().args);
    const auto status = server.wait_exit(kProcessTimeout);
    close(holder);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    EXPECT_EQ(server.err(), "Failed to start server\n" + GetParam().cause + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StartFailures,
    testing::Values(
        StartFailure{"PortTakenWithWorkers", {"--workers", "2"}, "bind *:8080: Address already in use"},
        StartFailure{"AddressNotLocal", {"--listen", "192.0.2.1:8081"},
                     "bind 192.0.2.1:8081: Cannot assign requested address"},
        StartFailure{"LogNotWritable", {"--listen", "8081", "--access-log", "/proc/no/such/log"},
                     "access log: cannot open /proc/no/such/log: No such file or directory"}),
    row_name<StartFailure>);

// What a service manager could hand over as descriptor 3 instead of a listening stream socket.
enum class Handed { NOTHING, REGULAR_FILE, UDP_SOCKET, UNBOUND_SOCKET, BOUND_NOT_LISTENING };

// In the child, before the exec: `handed` as descriptor 3, named by LISTEN_FDS.
void hand_over(Handed handed) {
    if (handed == Handed::NOTHING) {
        return;
    }
    int fd = -1;
    if (handed == Handed::REGULAR_FILE) {
        fd = open("/etc/hostname", O_RDONLY);
    } else {
        fd = socket(AF_INET, handed == Handed::UDP_SOCKET ? SOCK_DGRAM : SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8086);
        if (handed != Handed::UNBOUND_SOCKET &&
            bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            _exit(125);
        }
    }
    if (fd < 0 || dup2(fd, 3) != 3) {
        _exit(125);
    }
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
}

// Inputs that every worker would fail on: found before anything forks, in both modes alike.
struct EarlyFailure {
    std::string name;
    std::vector<std::string> args;
    Handed handed;
    std::string cause;  // the second line of stderr
};

class EarlyFailures
    : public ServerTest,
      public testing::WithParamInterface<std::tuple<EarlyFailure, std::vector<std::string>>> {};

TEST_P(EarlyFailures, ExitOneWithTheCauseBeforeAnyBanner) {
    const auto& [failure, mode] = GetParam();
    std::vector<std::string> args = mode;
    args.insert(args.end(), failure.args.begin(), failure.args.end());
    const Handed handed = failure.handed;
    ServerProcess& server = spawn_server(args, SERVER_BINARY, [handed] { hand_over(handed); });
    const auto status = server.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value()) << "still running; stdout:\n" << server.out();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    EXPECT_EQ(server.err(), "Failed to start server\n" + failure.cause + "\n");
    EXPECT_EQ(server.out(), "") << "no banner for a server that cannot serve";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EarlyFailures,
    testing::Combine(
        testing::Values(
            EarlyFailure{"LogFolderMissing", {"--access-log", "/nonexistent/dir/access.log"},
                         Handed::NOTHING,
                         "access log: cannot open /nonexistent/dir/access.log: No such file or "
                         "directory"},
            EarlyFailure{"HandedRegularFile", {}, Handed::REGULAR_FILE,
                         "listening socket 3: not a socket"},
            EarlyFailure{"HandedUdpSocket", {}, Handed::UDP_SOCKET,
                         "listening socket 3: not a stream socket"},
            EarlyFailure{"HandedUnboundSocket", {}, Handed::UNBOUND_SOCKET,
                         "listening socket 3: not listening"},
            EarlyFailure{"HandedSocketNotListening", {}, Handed::BOUND_NOT_LISTENING,
                         "listening socket 3: not listening"},
            EarlyFailure{"UnixSocketFolderMissing", {"--listen", "unix:/nonexistent/dir/s.sock"},
                         Handed::NOTHING,
                         "listen unix:/nonexistent/dir/s.sock: No such file or directory"}),
        testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--workers", "2"})),
    [](const auto& info) {
        return std::get<0>(info.param).name +
               (std::get<1>(info.param).empty() ? "OneProcess" : "Workers");
    });

// --check: the command line and what start-up opens, nothing bound.
TEST_F(ServerTest, CheckOpensWhatStartUpOpensAndBindsNothing) {
    TempDir dir;
    const int holder = listen_on_port(kPort);  // a running server's port: --check must not mind
    ASSERT_GE(holder, 0) << std::strerror(errno);
    ServerProcess& good = spawn_server({"--check", "--workers", "2", "--access-log",
                                        dir.path + "/access.log"});
    auto status = good.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe_status(*status) << good.err();
    EXPECT_EQ(good.out() + good.err(), "");
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/access.log"));
    ServerProcess& bad = spawn_server({"--check", "--access-log", dir.path + "/no/access.log"});
    status = bad.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    EXPECT_EQ(bad.err(), "Failed to start server\naccess log: cannot open " + dir.path +
                             "/no/access.log: No such file or directory\n");
    close(holder);
}

// ---------------------------------------------------------------------------------------------
// Workers

TEST_F(ServerTest, WorkersShareTheConnectionsAndADeadOneIsReplaced) {
    ServerProcess& server = spawn_server({"--workers", "4"});
    ASSERT_TRUE(server.wait_for_banner(kProcessTimeout)) << server.err();
    EXPECT_EQ(server.out(), kBanner) << "the banner is printed once";
    std::vector<pid_t> workers = wait_for_children(server.pid(), 4);
    ASSERT_EQ(workers.size(), 4u);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_CONNECTED(*clients.back());
        ASSERT_TRUE(clients.back()->send_all(get_request("/users/1")));
        ASSERT_EQ(status_of(clients.back()->read_answer()), 200);
    }
    std::map<pid_t, int> held;
    for (const auto& client : clients) {
        ++held[holder_of(server_inode_of(*client), workers)];
    }
    for (pid_t worker : workers) {
        EXPECT_GT(held[worker], 0) << "worker " << worker << " holds none of 64 connections";
    }

    // The probe's worker stays; another one is killed, and the probe is answered throughout.
    Client& probe = *clients.front();
    const pid_t probe_worker = holder_of(server_inode_of(probe), workers);
    const pid_t victim = workers[0] == probe_worker ? workers[1] : workers[0];
    // A SIGHUP that reaches a worker (a hang-up sent to the whole group) is the master's affair.
    ASSERT_EQ(kill(probe_worker, SIGHUP), 0);
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    const auto killed_at = Clock::now();
    std::vector<pid_t> replaced;
    while (replaced.empty() && Clock::now() - killed_at < kProcessTimeout) {
        ASSERT_TRUE(probe.send_all(get_request("/api/status")));
        ASSERT_EQ(status_of(probe.read_answer()), 200);
        replaced = wait_for_children(server.pid(), 4, {victim}, 5ms);
    }
    ASSERT_EQ(replaced.size(), 4u) << "no replacement for the killed worker";
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(fetch_status("/users/2"), 200) << "new connection " << i;
    }
    EXPECT_TRUE(server.wait_for_error("was killed by signal 9", kIoTimeout)) << server.err();
}

// The name of a row of extra flags: with or without workers.
std::string mode_name(const testing::TestParamInfo<std::vector<std::string>>& info) {
    return info.param.empty() ? "OneProcess" : "Workers";
}

const auto kModes = testing::Values(std::vector<std::string>{},
                                    std::vector<std::string>{"--workers", "2"});

// A test run once without workers and once with two.
class ModesTest : public ServerTest,
                  public testing::WithParamInterface<std::vector<std::string>> {};

// ---------------------------------------------------------------------------------------------
// Draining

class Drains : public ServerTest, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Drains, FinishTheUploadInFlightAndCloseTheIdleConnection) {
    ServerProcess& server = spawn_server(GetParam());
    ASSERT_TRUE(server.wait_for_banner(kProcessTimeout)) << server.err();
    ASSERT_TRUE(wait_for_port(kPort, kProcessTimeout));
    Client idle;
    ASSERT_CONNECTED(idle);
    ASSERT_TRUE(idle.send_all(get_request("/")));
    ASSERT_EQ(status_of(idle.read_answer()), 200);
    const std::string body = R"({"name":"Ada","email":"ada@example.com"})";
    Client upload;
    ASSERT_CONNECTED(upload);
    ASSERT_TRUE(upload.send_all("POST /users HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
    std::this_thread::sleep_for(100ms);  // the upload's start is read before the signal

    server.send_signal(SIGQUIT);
    const auto drained_at = Clock::now();
    EXPECT_EQ(idle.wait_eof(4s), "EOF") << "the idle connection is closed after the grace";
    EXPECT_GE(Clock::now() - drained_at, 500ms) << "closed before the grace was over";
    EXPECT_EQ(fetch_status("/"), 0) << "a drained server accepts no new connection";
    ASSERT_TRUE(upload.send_all(body.substr(10)));
    const std::string answer = upload.read_answer();
    EXPECT_EQ(status_of(answer), 201) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(upload.wait_eof(), "EOF");
    EXPECT_TRUE(upload.finish_sending());  // as a client does after a closing answer
    const auto status = server.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value()) << "the server did not leave after its last connection";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    EXPECT_TRUE(server.out().ends_with(kShutdownLine)) << server.out();
}

TEST_P(Drains, EndAtTheDrainTimeout) {
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"--drain-timeout", "1", "--header-timeout", "30"});
    ServerProcess& server = spawn_server(args);
    ASSERT_TRUE(server.wait_for_banner(kProcessTimeout)) << server.err();
    ASSERT_TRUE(wait_for_port(kPort, kProcessTimeout));
    Client stuck;
    ASSERT_CONNECTED(stuck);
    ASSERT_TRUE(stuck.send_all("GET / HTTP/1.1\r\n"));  // a request that never completes
    std::this_thread::sleep_for(100ms);
    server.send_signal(SIGQUIT);
    const auto status = server.wait_exit(6s);
    ASSERT_TRUE(status.has_value()) << "still running well past the drain timeout";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
}

INSTANTIATE_TEST_SUITE_P(Modes, Drains, kModes, mode_name);

// ---------------------------------------------------------------------------------------------
// Upgrades

// Requests from a thread of its own, each on a fresh connection and one on a kept connection
// after it (a new one every tenth request, and after a closing answer), until stopped; counts
// what was not answered 200 and says how each failed.
struct LoadLoop {
    LoadLoop() : thread([this] { run(); }) {}
    ~LoadLoop() { finish(); }
    void finish() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
    }
    // One request on `client`; its answer, or empty when none came.
    std::string exchange(Client& client, std::string_view path, const char* kind) {
        std::string answer;
        if (client.error().empty() && client.send_all(get_request(path))) {
            answer = client.read_answer();
        }
        ++sent;
        if (status_of(answer) != 200) {
            ++failed;
            std::lock_guard<std::mutex> lock(mutex);
            failures += std::string(kind) + ": " + client.error() + " answer '" +
                        answer.substr(0, 40) + "'\n";
        }
        return answer;
    }
    void run() {
        std::unique_ptr<Client> kept;
        while (!stop) {
            Client fresh;
            exchange(fresh, "/users/3", "fresh connection");
            if (!kept || sent % 10 == 0) {
                kept = std::make_unique<Client>();
            }
            std::string answer = exchange(*kept, "/api/status", "kept connection");
            if (answer.empty() || answer.find("Connection: close") != std::string::npos) {
                kept.reset();  // broken, or a draining worker's last answer on it
            }
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::string failures;
    std::thread thread;
};

// A master with two workers, run from a copy of the binary that a test replaces as a deploy
// does.
class InstalledServerTest : public ServerTest {
protected:
    // Use under ASSERT_NO_FATAL_FAILURE: sets `server` and `workers`.
    void start_installed() {
        ASSERT_TRUE(install_binary(SERVER_BINARY, binary));
        server = &spawn_server({"--workers", "2"}, binary);
        ASSERT_TRUE(server->wait_for_banner(kProcessTimeout)) << server->err();
        workers = wait_for_children(server->pid(), 2);
        ASSERT_EQ(workers.size(), 2u);
        ASSERT_TRUE(wait_for_port(kPort, kProcessTimeout));
    }
    TempDir dir;
    const std::string binary = dir.path + "/http_server";
    ServerProcess* server = nullptr;
    std::vector<pid_t> workers;
};

TEST_F(InstalledServerTest, SighupReplacesTheWorkersWithTheInstalledBinaryUnderLoad) {
    ASSERT_NO_FATAL_FAILURE(start_installed());
    ServerProcess& server = *this->server;
    const std::vector<pid_t> old_workers = workers;

    LoadLoop load;
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(install_binary(SERVER_BINARY, binary));  // a new file at the same path
    server.send_signal(SIGHUP);
    std::vector<pid_t> new_workers = wait_for_children(
        server.pid(), 2, std::set<pid_t>(old_workers.begin(), old_workers.end()));
    ASSERT_EQ(new_workers.size(), 2u) << server.err();
    std::this_thread::sleep_for(300ms);
    server.send_signal(SIGHUP);  // and once more, right after
    std::this_thread::sleep_for(1500ms);
    load.finish();

    EXPECT_GT(load.sent, 50);
    EXPECT_EQ(load.failed, 0) << "of " << load.sent << " requests:\n"
                              << load.failures << "stderr:\n" << server.err();
    for (pid_t worker : children_of(server.pid())) {
        EXPECT_EQ(exe_of(worker), binary) << "a worker runs a replaced file";
    }
    EXPECT_EQ(exe_of(server.pid()), binary) << "the master runs the new file too";
    EXPECT_EQ(server.out(), kBanner);
    EXPECT_EQ(server.err(), "");
}

// Puts a shell script at `path` by renaming it into place, as a deploy would install a program.
bool install_script(const std::string& path, const std::string& text) {
    const std::string staged = path + ".new";
    {
        std::ofstream file(staged);
        file << text;
        if (!file) {
            return false;
        }
    }
    return chmod(staged.c_str(), 0755) == 0 && rename(staged.c_str(), path.c_str()) == 0;
}

// The children of `master` that run a file once installed at `binary` (the workers, and not
// the program an upgrade checks).
std::vector<pid_t> workers_of(pid_t master, const std::string& binary) {
    std::vector<pid_t> workers;
    for (pid_t child : children_of(master)) {
        if (exe_of(child).starts_with(binary)) {
            workers.push_back(child);
        }
    }
    return workers;
}

// A new program that a deploy may install and that must not take the service down: each
// answers --version as a release does, and fails otherwise.
struct BadUpgrade {
    std::string name;
    std::string script;
    std::string cause;          // in the "restart failed" line
    bool stop_during_check;     // SIGTERM while the check runs, instead of waiting for its end
};

class BadUpgrades : public InstalledServerTest,
                    public testing::WithParamInterface<BadUpgrade> {};

TEST_P(BadUpgrades, LeaveTheOldWorkersServingAndTheMasterResponsive) {
    const BadUpgrade& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_installed());
    ServerProcess& server = *this->server;
    ASSERT_TRUE(install_script(binary, row.script));
    server.send_signal(SIGHUP);

    // While the new program is checked, the master reaps and replaces, and nothing waits.
    ASSERT_EQ(kill(workers[0], SIGKILL), 0);
    const auto killed_at = Clock::now();
    std::vector<pid_t> now;
    while (Clock::now() - killed_at < 2s) {
        now = workers_of(server.pid(), binary);
        if (now.size() == 2 && std::find(now.begin(), now.end(), workers[0]) == now.end()) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(now.size(), 2u) << "the killed worker was not replaced within 2 s";
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(fetch_status("/users/5"), 200) << "new connection " << i;
        EXPECT_LT(Clock::now() - start, 1s) << "new connection " << i << " waited";
    }
    if (row.stop_during_check) {
        const auto stopped_at = Clock::now();
        server.send_signal(SIGTERM);
        const auto status = server.wait_exit(kProcessTimeout);
        ASSERT_TRUE(status.has_value());
        EXPECT_LT(Clock::now() - stopped_at, 2s) << "the stop waited for the check";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
        EXPECT_EQ(server.err().find("restart failed"), std::string::npos) << server.err();
        return;
    }
    ASSERT_TRUE(server.wait_for_error("restart failed", 15s)) << server.err();
    EXPECT_NE(server.err().find(binary + " --check " + row.cause +
                                "; the old workers go on serving\n"),
              std::string::npos)
        << server.err();
    EXPECT_EQ(workers_of(server.pid(), binary), now) << "the serving workers were replaced";
    EXPECT_EQ(fetch_status("/api/status"), 200);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, BadUpgrades,
    testing::Values(
        BadUpgrade{"ExitsAtOnce", "#!/bin/sh\nexit 3\n", "exited with status 3", false},
        BadUpgrade{"RefusesItsCommandLine",
                   "#!/bin/sh\n[ \"$1\" = --version ] && { echo 9.9; exit 0; }\n"
                   "echo \"unknown option '--workers'\" >&2\nexit 2\n",
                   "exited with status 2: unknown option '--workers'", false},
        BadUpgrade{"CrashesAtStart", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nkill -SEGV $$\n",
                   "was killed by signal 11 (Segmentation fault)", false},
        BadUpgrade{"HangsUntilStopped", "#!/bin/sh\nexec sleep 60\n", "", true},
        BadUpgrade{"HangsPastTheCheckTimeout", "#!/bin/sh\nexec sleep 60\n",
                   "did not finish within 10 s", false}),
    row_name<BadUpgrade>);

// A deploy that switches a symlink, with the server started by name through PATH: SIGHUP runs
// what the name leads to now.
TEST_F(ServerTest, SighupFollowsASwitchedSymlinkFoundOnPath) {
    TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directories(dir.path + "/v1"));
    ASSERT_TRUE(std::filesystem::create_directories(dir.path + "/v2"));
    ASSERT_TRUE(std::filesystem::create_directories(dir.path + "/bin"));
    ASSERT_TRUE(install_binary(SERVER_BINARY, dir.path + "/v1/http_server"));
    ASSERT_TRUE(install_binary(SERVER_BINARY, dir.path + "/v2/http_server"));
    const std::string link = dir.path + "/bin/http_server";
    ASSERT_EQ(symlink((dir.path + "/v1/http_server").c_str(), link.c_str()), 0);
    const std::string path = dir.path + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ServerProcess& server = spawn_server({"--workers", "2"}, "http_server",
                                         [&path] { setenv("PATH", path.c_str(), 1); });
    ASSERT_TRUE(server.wait_for_banner(kProcessTimeout)) << server.err();
    std::vector<pid_t> old_workers = wait_for_children(server.pid(), 2);
    ASSERT_EQ(old_workers.size(), 2u);
    EXPECT_EQ(exe_of(server.pid()), dir.path + "/v1/http_server");

    ASSERT_EQ(symlink((dir.path + "/v2/http_server").c_str(), (link + ".new").c_str()), 0);
    ASSERT_EQ(rename((link + ".new").c_str(), link.c_str()), 0);
    server.send_signal(SIGHUP);
    std::vector<pid_t> new_workers = wait_for_children(
        server.pid(), 2, std::set<pid_t>(old_workers.begin(), old_workers.end()));
    ASSERT_EQ(new_workers.size(), 2u) << server.err();
    EXPECT_EQ(exe_of(server.pid()), dir.path + "/v2/http_server");
    for (pid_t worker : new_workers) {
        EXPECT_EQ(exe_of(worker), dir.path + "/v2/http_server");
    }
    EXPECT_EQ(fetch_status("/"), 200);
    EXPECT_EQ(server.err(), "");
}

// For a server whose worker a test stops: a session of its own, so that a stopped process is
// never in the process group of the test runner, where the kernel sends SIGHUP and SIGCONT to
// the whole group when it is left orphaned with a stopped member. And, aborted by the watchdog,
// a worker leaves no core file behind in the test's folder.
void alone_and_without_cores() {
    const rlimit none{0, 0};
    if (setsid() == -1 || setrlimit(RLIMIT_CORE, &none) != 0) {
        _exit(125);
    }
}

// A worker that stands still (stopped, here; a handler stuck in a loop looks the same) is
// aborted and replaced, and the connections waiting in its queue are served by the replacement.
TEST_F(ServerTest, WatchdogReplacesAStoppedWorkerAndItsQueueIsServed) {
    ServerProcess& server =
        spawn_server({"--workers", "4", "--watchdog", "1"}, SERVER_BINARY, alone_and_without_cores);
    ASSERT_TRUE(server.wait_for_banner(kProcessTimeout)) << server.err();
    std::vector<pid_t> workers = wait_for_children(server.pid(), 4);
    ASSERT_EQ(workers.size(), 4u);
    ASSERT_EQ(kill(workers[1], SIGSTOP), 0);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_CONNECTED(*clients.back());
        ASSERT_TRUE(clients.back()->send_all(get_request("/users/8")));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(status_of(clients[i]->read_answer()), 200) << "connection " << i;
    }
    EXPECT_TRUE(server.wait_for_error("was killed by signal 6", kIoTimeout)) << server.err();
    EXPECT_NE(server.err().find("worker 2 (pid " + std::to_string(workers[1]) + ") stood still"),
              std::string::npos)
        << server.err();
    EXPECT_EQ(wait_for_children(server.pid(), 4, {workers[1]}).size(), 4u);
}

// SIGHUP then SIGQUIT at once or soon after, under load: the stop ends the upgrade without a
// word, the service manager hears no READY=1 after STOPPING=1, and every connection that was
// accepted is answered.
class UpgradeThenDrain : public ServerTest, public testing::WithParamInterface<int> {};

TEST_P(UpgradeThenDrain, EndsTheUpgradeQuietlyAndLosesNoConnection) {
    NotifySocket manager;
    ASSERT_TRUE(manager.bound);
    const std::string path = manager.path;
    ServerProcess& server = spawn_server({"--workers", "2"}, SERVER_BINARY,
                                         [&path] { setenv("NOTIFY_SOCKET", path.c_str(), 1); });
    ASSERT_EQ(manager.next(), "READY=1") << server.err();
    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < 20; ++i) {
        kept.push_back(std::make_unique<Client>());
        ASSERT_CONNECTED(*kept.back());
        ASSERT_TRUE(kept.back()->send_all(get_request("/")));
        ASSERT_EQ(status_of(kept.back()->read_answer()), 200);
    }
    server.send_signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    server.send_signal(SIGQUIT);
    // Each kept connection has one more request answered, then leaves.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_TRUE(kept[i]->send_all(get_request("/api/status")));
        const std::string answer = kept[i]->read_answer();
        EXPECT_EQ(status_of(answer), 200) << "connection " << i << ": " << answer;
        kept[i].reset();
    }
    const auto status = server.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    EXPECT_EQ(server.err(), "");
    std::vector<std::string> told;
    for (std::string next = manager.next(100ms); !next.empty(); next = manager.next(100ms)) {
        told.push_back(next);
    }
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "STOPPING=1") << "nothing after STOPPING=1, READY=1 least of all";
}

INSTANTIATE_TEST_SUITE_P(GapsInMilliseconds, UpgradeThenDrain, testing::Values(0, 10, 40),
                         [](const auto& info) { return "After" + std::to_string(info.param) + "ms"; });

// The environment `pid` was executed with: each re-execution of the master names the workers
// it hands over in it, so it changes with every upgrade.
std::string environment_of(pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/environ");
}

// After SIGHUP to `master`, whose environment was `before`: once the master has executed into
// the new image, stops one of its new workers as soon as it is forked, before it can report
// ready, and returns it; -1 when none came within the time limit.
pid_t stop_a_new_worker(pid_t master, const std::set<pid_t>& old_workers,
                        const std::string& before) {
    const auto deadline = Clock::now() + kProcessTimeout;
    while (environment_of(master) == before && Clock::now() < deadline) {
    }
    while (Clock::now() < deadline) {
        for (pid_t child : children_of(master)) {
            if (old_workers.count(child) == 0) {
                return kill(child, SIGSTOP) == 0 ? child : -1;
            }
        }
    }
    return -1;
}

// New workers that do not all report ready in time are given up, and those that serve already
// drain: no connection they took is lost.
TEST_F(ServerTest, AnAbandonedUpgradeDrainsTheNewWorkersThatServe) {
    ServerProcess& server =
        spawn_server({"--workers", "2", "--watchdog", "off"}, SERVER_BINARY, alone_and_without_cores);
    ASSERT_TRUE(server.wait_for_banner(kProcessTimeout)) << server.err();
    std::vector<pid_t> old = wait_for_children(server.pid(), 2);
    ASSERT_EQ(old.size(), 2u);
    const std::set<pid_t> old_workers(old.begin(), old.end());
    LoadLoop load;
    std::this_thread::sleep_for(200ms);
    // Stopped before it reports ready, in all but a rare run where it was quicker: then the
    // upgrade completes at once, the old workers drain away, and it is tried again with the new.
    pid_t stopped = -1;
    bool abandoned = false;
    std::set<pid_t> serving = old_workers;
    for (int attempt = 0; attempt < 5 && !abandoned; ++attempt) {
        const std::string before = environment_of(server.pid());
        server.send_signal(SIGHUP);
        stopped = stop_a_new_worker(server.pid(), serving, before);
        ASSERT_NE(stopped, -1) << "no new worker came";
        const auto deadline = Clock::now() + 12s;
        bool completed = false;
        while (!abandoned && !completed && Clock::now() < deadline) {
            abandoned = server.wait_for_error("restart failed", 20ms);
            const std::vector<pid_t> children = children_of(server.pid());
            completed = std::none_of(children.begin(), children.end(),
                                     [&serving](pid_t child) { return serving.count(child) != 0; });
        }
        if (!abandoned) {
            ASSERT_EQ(kill(stopped, SIGCONT), 0);
            const std::vector<pid_t> now = wait_for_children(server.pid(), 2, serving);
            ASSERT_EQ(now.size(), 2u) << server.err();
            serving = std::set<pid_t>(now.begin(), now.end());
        }
    }
    ASSERT_TRUE(server.err().starts_with(
        "restart failed: the new workers did not report ready within 10 s; the old workers go "
        "on serving\n"))
        << server.err();
    // The new worker that served drains and leaves; the old ones stay.
    std::vector<pid_t> left;
    const auto deadline = Clock::now() + kProcessTimeout;
    do {
        std::this_thread::sleep_for(20ms);
        left = children_of(server.pid());
        std::erase(left, stopped);
    } while (left.size() != serving.size() && Clock::now() < deadline);
    EXPECT_EQ(std::set<pid_t>(left.begin(), left.end()), serving);
    ASSERT_EQ(kill(stopped, SIGCONT), 0);
    std::this_thread::sleep_for(300ms);
    load.finish();
    EXPECT_GT(load.sent, 50);
    EXPECT_EQ(load.failed, 0) << "of " << load.sent << " requests:\n"
                              << load.failures << "stderr:\n" << server.err();
}

// ---------------------------------------------------------------------------------------------
// The access log

TEST_F(ServerTest, AccessLogKeepsOneEscapedLinePerAnswerAndReopensOnSigusr1) {
    TempDir dir;
    const std::string log = dir.path + "/access.log";
    ServerProcess& server = spawn_server({"--access-log", log});
    ASSERT_TRUE(server.wait_for_banner(kProcessTimeout)) << server.err();
    Client client;
    ASSERT_CONNECTED(client);
    ASSERT_TRUE(client.send_all("GET /users/9 HTTP/1.1\r\nHost: x\r\nReferer: a\"b\r\n"
                                "User-Agent: q\"\\ \xc3\xa9\t end\r\n\r\n"));
    ASSERT_EQ(status_of(client.read_answer()), 200);
    Client forged;
    ASSERT_CONNECTED(forged);
    ASSERT_TRUE(forged.send_all("GET /x\" 200 1 \"-\" \"-\"\n127.0.0.1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(status_of(forged.read_answer()), 400);
    std::this_thread::sleep_for(400ms);  // flushed within 100 ms

    const std::string text = read_file(log);
    const std::regex line(R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "[ -~]*" \d{3} \d+ "[ -~]*" "[ -~]*")");
    std::vector<std::string> lines;
    for (std::istringstream stream(text); std::getline(stream, lines.emplace_back());) {
    }
    lines.pop_back();
    ASSERT_EQ(lines.size(), 2u) << text;
    for (const std::string& entry : lines) {
        EXPECT_TRUE(std::regex_match(entry, line)) << entry;
    }
    EXPECT_TRUE(lines[0].ends_with(
        R"("GET /users/9 HTTP/1.1" 200 23 "a\"b" "q\"\\ \xc3\xa9\x09 end")"))
        << lines[0];
    EXPECT_NE(lines[1].find(R"( "GET /x\" 200 1 \"-\" \"-\"" 400 11 "-" "-")"), std::string::npos)
        << lines[1];

    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    server.send_signal(SIGUSR1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fetch_status("/api/status"), 200);
    std::this_thread::sleep_for(400ms);
    EXPECT_NE(read_file(log).find("\"GET /api/status HTTP/1.1\" 200"), std::string::npos)
        << "no line in the reopened log";
    EXPECT_EQ(read_file(log + ".1"), text) << "the rotated log took a line after SIGUSR1";

    // A reopening that fails keeps the log open, and says so once, with one prefix.
    ASSERT_EQ(rename(log.c_str(), (log + ".2").c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(log));
    server.send_signal(SIGUSR1);
    ASSERT_TRUE(server.wait_for_error("\n", kIoTimeout)) << "no word of the failed reopening";
    EXPECT_EQ(server.err(), "access log: cannot open " + log + ": Is a directory\n");
    EXPECT_EQ(fetch_status("/api/status"), 200);
}

// With the access log on standard output, the program's own lines go to standard error; and
// a standard output whose reader has stopped reading holds up neither serving nor the exit.
TEST_P(ModesTest, AccessLogOnAStuckStandardOutputDelaysNothing) {
    int stuck[2];
    ASSERT_EQ(pipe2(stuck, O_CLOEXEC | O_NONBLOCK), 0);
    for (std::string filler(4096, 'x'); write(stuck[1], filler.data(), filler.size()) > 0;) {
    }
    ASSERT_EQ(errno, EAGAIN) << "the pipe is full";
    const int writer = stuck[1];
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"--access-log", "-"});
    ServerProcess& server = spawn_server(args, SERVER_BINARY, [writer] {
        const int flags = fcntl(writer, F_GETFL);
        if (flags == -1 || fcntl(writer, F_SETFL, flags & ~O_NONBLOCK) == -1 ||
            dup2(writer, STDOUT_FILENO) != STDOUT_FILENO) {
            _exit(125);
        }
    });
    ASSERT_TRUE(server.wait_for_error("Press Ctrl+C to stop\n", kProcessTimeout)) << server.err();
    EXPECT_TRUE(server.err().starts_with("Server running on http://localhost:8080\n"))
        << server.err();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(fetch_status("/users/1"), 200) << "request " << i;
    }
    const auto stopped_at = Clock::now();
    server.send_signal(SIGTERM);
    const auto status = server.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value()) << "the exit waits on the stuck pipe";
    EXPECT_LT(Clock::now() - stopped_at, 2s);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    EXPECT_NE(server.err().find("\nShutting down server...\n"), std::string::npos) << server.err();
    EXPECT_NE(server.err().find(" dropped\n"), std::string::npos) << "lines went nowhere"
        << server.err();
    EXPECT_EQ(server.out(), "");
    close(stuck[0]);
    close(stuck[1]);
}

// One request on a new connection to the unix socket at `path`: the whole answer, or what came
// before the connection failed or the time limit passed.
std::string unix_exchange(const std::string& path, std::string_view request) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        const auto deadline = Clock::now() + kIoTimeout;
        char buffer[4096];
        for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, ms_left(deadline)) == 1;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (fd >= 0) close(fd);
    return answer;
}

// A unix socket, as a balancer on the same host uses it: served, its clients logged as "unix",
// the file made with its mode over one left behind by a server that is gone, and removed at the
// stop.
TEST_P(ModesTest, ServesOnAUnixSocket) {
    TempDir dir;
    const std::string path = dir.path + "/http.sock";
    {
        // What a killed server leaves: a socket file nobody listens on.
        const int left = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(left);
    }
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"--listen", "unix:" + path, "--access-log", dir.path + "/log"});
    ServerProcess& server = spawn_server(args);
    ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop\n", kProcessTimeout)) << server.err();
    EXPECT_TRUE(server.out().starts_with("Server running on unix:" + path + "\nTest routes:\n"))
        << server.out();
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    for (int i = 0; i < 10; ++i) {
        const std::string answer = unix_exchange(
            path, "GET /request-info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_of(answer), 200) << answer;
    }
    std::this_thread::sleep_for(300ms);  // the access log is flushed within 100 ms
    EXPECT_TRUE(read_file(dir.path + "/log").starts_with("unix - - ["))
        << read_file(dir.path + "/log");
    server.send_signal(SIGTERM);
    const auto status = server.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file is left behind";
}

// What a child does to be handed `listener` as a service manager hands a socket: as descriptor 3,
// open across exec, with LISTEN_FDS and LISTEN_PID naming it.
std::function<void()> hand_in_as_listen_fd(int listener) {
    return [listener] {
        // dup2 onto itself would leave it close-on-exec.
        if (listener == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(listener, 3) != 3) _exit(125);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    };
}

// A unix socket a service manager hands over is served as it is, and named in the banner.
TEST_P(ModesTest, ServesOnAUnixSocketHandedOver) {
    TempDir dir;
    const std::string path = dir.path + "/handed.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    ServerProcess& server =
        spawn_server(GetParam(), SERVER_BINARY, hand_in_as_listen_fd(listener));
    close(listener);
    ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop\n", kProcessTimeout)) << server.err();
    for (int i = 0; i < 4; ++i) {
        const std::string answer =
            unix_exchange(path, "GET /users/4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_of(answer), 200) << answer << server.err();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ModesTest, kModes, mode_name);

// ---------------------------------------------------------------------------------------------
// TLS: the certificates a start checks, a socket handed over taking TLS, and certificates read
// again on SIGHUP (tls/make_certificates makes them).

struct TlsFiles {
    TlsFiles() {
        const ProgramResult made = run_program(
            {std::string(TLS_DIR) + "/make_certificates", dir.path}, "", kProcessTimeout);
        ok = made.status.has_value() && WIFEXITED(*made.status) && WEXITSTATUS(*made.status) == 0;
    }
    std::string file(const std::string& name) const { return dir.path + "/" + name; }
    // Makes `name`.pem and .key the files live.pem and live.key hold, renamed into place.
    bool make_live(const std::string& name) const {
        std::error_code error;
        for (const char* extension : {".pem", ".key"}) {
            std::filesystem::copy_file(file(name + extension), file("staged"),
                                       std::filesystem::copy_options::overwrite_existing, error);
            const std::string live = file(std::string("live") + extension);
            if (error || rename(file("staged").c_str(), live.c_str()) != 0) {
                return false;
            }
        }
        return true;
    }
    TempDir dir;
    bool ok = false;
};

// The common name of the certificate served on 127.0.0.1:`port`, asking for a.test; empty when
// curl fails.
std::string served_subject(const TlsFiles& files, unsigned short port) {
    const ProgramResult result = run_program(
        {"curl", "--silent", "--show-error", "--verbose", "--max-time", "10", "--cacert",
         files.file("ca.pem"), "--resolve", "a.test:" + std::to_string(port) + ":127.0.0.1",
         "-o", "/dev/null", "https://a.test:" + std::to_string(port) + "/users/4"},
        "", kProcessTimeout);
    const auto at = result.err.find("subject: CN=");
    if (at == std::string::npos) {
        return "";
    }
    return result.err.substr(at + 12, result.err.find('\n', at) - at - 12);
}

TEST_P(ModesTest, TlsCertificatesThatCannotServeFailTheStart) {
    if (!SERVER_HAS_TLS) GTEST_SKIP() << "a build without TLS";
    TlsFiles files;
    ASSERT_TRUE(files.ok);
    const auto certificate = [&files](const std::string& name) {
        return "certificate " + files.file(name);
    };
    for (const auto& [pem, key, cause] :
         {std::tuple{"expired.pem", "expired.key", certificate("expired.pem") + ": expired"},
          std::tuple{"future.pem", "future.key", certificate("future.pem") + ": not valid yet"},
          std::tuple{"a.pem", "b.key",
                     "key " + files.file("b.key") + " does not match " + certificate("a.pem")},
          std::tuple{"none.pem", "a.key",
                     certificate("none.pem") + ": No such file or directory"}}) {
        std::vector<std::string> args = GetParam();
        args.insert(args.end(), {"--listen", "127.0.0.1:8443", "--tls-cert", files.file(pem),
                                 "--tls-key", files.file(key)});
        ServerProcess& server = spawn_server(args);
        const auto status = server.wait_exit(kProcessTimeout);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
        EXPECT_EQ(server.err(), "Failed to start server\nlisten 127.0.0.1:8443: " + cause + "\n");
    }
}

TEST_P(ModesTest, TlsCertificateExpiringSoonIsNamedInAWarning) {
    if (!SERVER_HAS_TLS) GTEST_SKIP() << "a build without TLS";
    TlsFiles files;
    ASSERT_TRUE(files.ok);
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"--listen", "127.0.0.1:8443", "--tls-cert", files.file("soon.pem"),
                             "--tls-key", files.file("soon.key")});
    ServerProcess& server = spawn_server(args);
    ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop\n", kProcessTimeout)) << server.err();
    EXPECT_EQ(server.err(),
              "warning: certificate " + files.file("soon.pem") + " expires in 2 days\n");
    EXPECT_TRUE(server.out().starts_with("Server running on https://127.0.0.1:8443\nTLS records"))
        << server.out();
    EXPECT_EQ(served_subject(files, 8443), "soon");
}

// A socket a service manager hands over takes TLS from the --listen given for it.
TEST_P(ModesTest, HandedSocketTakesTls) {
    if (!SERVER_HAS_TLS) GTEST_SKIP() << "a build without TLS";
    TlsFiles files;
    ASSERT_TRUE(files.ok);
    const int listener = listen_on_port(8085);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"--listen", "8085", "--tls-cert", files.file("a.pem"), "--tls-key",
                             files.file("a.key")});
    ServerProcess& server = spawn_server(args, SERVER_BINARY, hand_in_as_listen_fd(listener));
    close(listener);
    ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop\n", kProcessTimeout)) << server.err();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(served_subject(files, 8085), "a") << server.err();
    }
}

// SIGHUP reads the certificates again; a bad new file leaves the old workers serving the old one.
TEST_F(ServerTest, SighupServesAReplacedCertificateAndKeepsTheOldOneWhenTheNewIsBad) {
    if (!SERVER_HAS_TLS) GTEST_SKIP() << "a build without TLS";
    TlsFiles files;
    ASSERT_TRUE(files.ok);
    ASSERT_TRUE(files.make_live("a"));
    ServerProcess& server =
        spawn_server({"--workers", "2", "--listen", "127.0.0.1:8443", "--tls-cert",
                      files.file("live.pem"), "--tls-key", files.file("live.key")});
    ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop\n", kProcessTimeout)) << server.err();
    EXPECT_EQ(served_subject(files, 8443), "a");
    const std::vector<pid_t> first = wait_for_children(server.pid(), 2, {});
    ASSERT_EQ(first.size(), 2u);

    ASSERT_TRUE(files.make_live("b"));
    server.send_signal(SIGHUP);
    const std::vector<pid_t> second =
        wait_for_children(server.pid(), 2, std::set<pid_t>(first.begin(), first.end()));
    ASSERT_EQ(second.size(), 2u) << server.err();
    EXPECT_EQ(served_subject(files, 8443), "b") << server.err();

    ASSERT_TRUE(files.make_live("expired"));
    server.send_signal(SIGHUP);
    ASSERT_TRUE(server.wait_for_error("restart failed", kProcessTimeout)) << server.err();
    EXPECT_TRUE(server.err().find(files.file("live.pem") + ": expired") != std::string::npos)
        << server.err();
    EXPECT_EQ(served_subject(files, 8443), "b");
    EXPECT_EQ(children_of(server.pid()).size(), 2u);
}

// openssl s_client's handshake with 127.0.0.1:8443 and one request, the session read from
// `session_in` (when not empty) and written to `session_out`: whether it resumed, and the answer.
struct Handshake {
    bool resumed = false;
    bool answered = false;
};

Handshake handshake(const TlsFiles& files, const std::string& session_in) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:8443",
                                     "-servername", "a.test", "-CAfile", files.file("ca.pem"),
                                     "-verify_return_error", "-ign_eof",
                                     "-sess_out", files.file("session")};
    if (!session_in.empty()) {
        argv.insert(argv.end(), {"-sess_in", session_in});
    }
    const ProgramResult result = run_program(
        argv, "GET /users/4 HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n",
        kProcessTimeout);
    Handshake done;
    done.resumed = result.out.find("\nReused, TLSv1.3") != std::string::npos;
    done.answered = result.out.find("HTTP/1.1 200 OK") != std::string::npos;
    return done;
}

// Tickets one worker issued open on the others, and on the workers a SIGHUP brings.
TEST_F(ServerTest, TlsSessionsResumeOnEveryWorkerAndAcrossASighup) {
    if (!SERVER_HAS_TLS) GTEST_SKIP() << "a build without TLS";
    TlsFiles files;
    ASSERT_TRUE(files.ok);
    ServerProcess& server =
        spawn_server({"--workers", "2", "--listen", "127.0.0.1:8443", "--tls-cert",
                      files.file("a.pem"), "--tls-key", files.file("a.key")});
    ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop\n", kProcessTimeout)) << server.err();
    const std::vector<pid_t> first = wait_for_children(server.pid(), 2, {});
    ASSERT_EQ(first.size(), 2u);
    const Handshake full = handshake(files, "");
    EXPECT_TRUE(full.answered);
    EXPECT_FALSE(full.resumed);
    std::error_code error;
    std::filesystem::copy_file(files.file("session"), files.file("kept"), error);
    ASSERT_FALSE(error);
    for (int i = 0; i < 6; ++i) {
        const Handshake again = handshake(files, files.file("kept"));
        EXPECT_TRUE(again.answered && again.resumed) << i;
    }
    server.send_signal(SIGHUP);
    const std::vector<pid_t> second =
        wait_for_children(server.pid(), 2, std::set<pid_t>(first.begin(), first.end()));
    ASSERT_EQ(second.size(), 2u) << server.err();
    const Handshake after = handshake(files, files.file("kept"));
    EXPECT_TRUE(after.answered);
    EXPECT_TRUE(after.resumed) << "a ticket from before the SIGHUP";
}

// ---------------------------------------------------------------------------------------------
// A service manager

TEST_F(ServerTest, TellsTheServiceManagerReadyReloadingAndStopping) {
    NotifySocket manager;
    ASSERT_TRUE(manager.bound);
    const std::string path = manager.path;
    ServerProcess& server =
        spawn_server({"--workers", "2"}, SERVER_BINARY, [&path] { setenv("NOTIFY_SOCKET", path.c_str(), 1); });
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(fetch_status("/"), 200) << "ready means serving";
    server.send_signal(SIGHUP);
    EXPECT_EQ(manager.next(), "RELOADING=1");
    EXPECT_EQ(manager.next(), "READY=1");
    server.send_signal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    const auto status = server.wait_exit(kProcessTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
}

class SocketActivation : public ServerTest,
                         public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SocketActivation, ServesOnTheSocketsHandedOver) {
    NotifySocket manager;
    ASSERT_TRUE(manager.bound);
    const int listener = listen_on_port(8085);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    const std::string path = manager.path;
    // As a service manager does: the socket as descriptor 3, LISTEN_PID naming the server.
    ServerProcess& server = spawn_server(GetParam(), SERVER_BINARY, [listener, &path] {
        if (dup2(listener, 3) != 3) _exit(125);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    });
    close(listener);
    ASSERT_EQ(manager.next(), "READY=1") << server.err();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(fetch_status("/users/4", 8085), 200);
    }
    EXPECT_EQ(fetch_status("/", kPort), 0) << "no socket of its own is opened";
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketActivation, kModes, mode_name);

}  // namespace
}  // namespace e2e
