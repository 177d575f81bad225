#pragma once

// What the end-to-end tests share: each test enters a network namespace of its own, starts the
// real server there with fork/exec and talks to it over TCP on 127.0.0.1:8080. Header-only, for
// the test executables that run the binary.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned short kPort = 8080;
constexpr std::string_view kBanner =
    "Server running on http://localhost:8080\n"
    "Test routes:\n"
    "  GET  /\n"
    "  GET  /api/status\n"
    "  GET  /users\n"
    "  GET  /users/123\n"
    "  POST /users\n"
    "  GET  /request-info\n"
    "Press Ctrl+C to stop\n";
constexpr std::string_view kShutdownLine = "\nShutting down server...\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Generous enough for a sanitized build on a loaded machine; a hang still ends as a failure.
constexpr auto kIoTimeout = 5s;
constexpr auto kProcessTimeout = 10s;
// How long a connection must stay silent to count as "sent nothing more".
constexpr auto kQuiet = 200ms;

inline int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

inline std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// ---------------------------------------------------------------------------------------------
// Network namespace

inline bool write_text_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Moves this process into a fresh network namespace with its loopback interface up. Returns an
// error text, empty on success.
inline std::string enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM) {
            return errno_text("unshare(CLONE_NEWNET)");
        }
        // Not privileged: a user namespace of our own grants the right to make a network one.
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        }
        if (!write_text_file("/proc/self/setgroups", "deny") ||
            !write_text_file("/proc/self/uid_map",
                             std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_text_file("/proc/self/gid_map",
                             std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            return errno_text("writing the id maps");
        }
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno_text("socket");
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    std::string error;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        error = errno_text("SIOCGIFFLAGS");
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
            error = errno_text("SIOCSIFFLAGS");
        }
    }
    close(fd);
    return error;
}

// ---------------------------------------------------------------------------------------------
// The server child process

inline std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "raw wait status " + std::to_string(status);
}

// The first sanitizer report line in `text`, or empty.
inline std::string sanitizer_report(const std::string& text) {
    for (std::string_view marker :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        const auto at = text.find(marker);
        if (at != std::string::npos) {
            const auto line_start = text.rfind('\n', at);
            const auto from = line_start == std::string::npos ? 0 : line_start + 1;
            return text.substr(from, text.find('\n', at) - from);
        }
    }
    return "";
}

// In a child after fork: runs `argv`, looked up on PATH; ends the child with 127 when it cannot.
[[noreturn]] inline void exec_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        close_fd(out_fd_);
        close_fd(err_fd_);
    }

    // Starts the binary (with `args` after its name) with its stdout and stderr on pipes;
    // `in_child`, when given, runs in the child just before the exec. Returns an error text,
    // empty on success.
    std::string spawn(const std::vector<std::string>& args = {},
                      const std::string& binary = SERVER_BINARY,
                      const std::function<void()>& in_child = {}) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return errno_text("pipe2");
        }
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return errno_text("pipe2");
        }
        pid_ = fork();
        if (pid_ < 0) {
            return errno_text("fork");
        }
        if (pid_ == 0) {
            const int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 ||
                dup2(err[1], 2) < 0) {
                _exit(126);
            }
            // SERVER_WRAPPER, when set, runs the server under another program such as valgrind:
            // its words, then the binary.
            std::vector<std::string> words;
            if (const char* wrapper = std::getenv("SERVER_WRAPPER")) {
                std::string word;
                for (const char* c = wrapper;; ++c) {
                    if (*c == ' ' || *c == '\0') {
                        if (!word.empty()) words.push_back(std::exchange(word, {}));
                        if (*c == '\0') break;
                    } else {
                        word += *c;
                    }
                }
            }
            words.push_back(binary);
            words.insert(words.end(), args.begin(), args.end());
            if (in_child) {
                in_child();
            }
            exec_program(words);
        }
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        fcntl(out_fd_, F_SETFL, O_NONBLOCK);
        fcntl(err_fd_, F_SETFL, O_NONBLOCK);
        return "";
    }

    // Waits until stdout holds at least the banner, or EOF, or the deadline; true when stdout
    // starts with the banner.
    bool wait_for_banner(Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (out_.size() < kBanner.size() && out_fd_ >= 0 && Clock::now() < deadline) {
            wait_pipes(std::min(ms_left(deadline), 50));
        }
        return std::string_view(out_).starts_with(kBanner);
    }

    // Waits until stdout holds `text`, or EOF, or the deadline; true when it does.
    bool wait_for_output(std::string_view text, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (out_.find(text) == std::string::npos && out_fd_ >= 0 && Clock::now() < deadline) {
            wait_pipes(std::min(ms_left(deadline), 50));
        }
        return out_.find(text) != std::string::npos;
    }

    // The same for stderr.
    bool wait_for_error(std::string_view text, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (err_.find(text) == std::string::npos && err_fd_ >= 0 && Clock::now() < deadline) {
            wait_pipes(std::min(ms_left(deadline), 50));
        }
        return err_.find(text) != std::string::npos;
    }

    void send_signal(int sig) const {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, sig);
        }
    }

    // Waits for the child to end, collecting its output; the wait status, or none on timeout.
    std::optional<int> wait_exit(Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!reaped_) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = status;
                break;
            }
            if (r < 0 && errno != EINTR) {
                return std::nullopt;
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            wait_pipes(std::min(ms_left(deadline), 20));
        }
        // The child is gone, so its pipe ends are closed: read what is left up to EOF.
        const auto drain_deadline = Clock::now() + 1s;
        while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_deadline) {
            wait_pipes(std::min(ms_left(drain_deadline), 20));
        }
        return status_;
    }

    bool reaped() const { return reaped_; }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    static void drain(int& fd, std::string& into) {
        if (fd < 0) {
            return;
        }
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                close_fd(fd);
            }
            return;
        }
    }

    void wait_pipes(int timeout_ms) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) > 0) {
            drain(out_fd_, out_);
            drain(err_fd_, err_);
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    bool reaped_ = false;
    int status_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Other programs: clients run to completion against the server

struct ProgramResult {
    std::optional<int> status;  // none when the program did not end in time and was killed
    std::string out;
    std::string err;
};

// Runs `argv` with `input` on its standard input, collecting its output, and kills it when it
// has not ended after `timeout`.
inline ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input,
                                 Clock::duration timeout) {
    ProgramResult result;
    char input_path[] = "/tmp/e2e-input-XXXXXX";
    const int input_fd = mkstemp(input_path);
    if (input_fd < 0 || write(input_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        lseek(input_fd, 0, SEEK_SET) != 0) {
        result.err = errno_text("input file");
        return result;
    }
    unlink(input_path);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        result.err = errno_text("pipe2");
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(input_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
            _exit(126);
        }
        exec_program(argv);
    }
    close(input_fd);
    close(out[1]);
    close(err[1]);
    const auto deadline = Clock::now() + timeout;
    int fds[2] = {out[0], err[0]};
    std::string* into[2] = {&result.out, &result.err};
    while ((fds[0] >= 0 || fds[1] >= 0) && Clock::now() < deadline) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, std::min(ms_left(deadline), 100)) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || p[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return result;
        }
        std::this_thread::sleep_for(10ms);
    }
    result.status = status;
    return result;
}

// ---------------------------------------------------------------------------------------------
// A client connection with a receive buffer, so that answers can be cut one at a time.

class Client {
public:
    // Connects to 127.0.0.1:`port`, or to [::1]:`port` with `ipv6`.
    explicit Client(unsigned short port = kPort, bool ipv6 = false) {
        fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) {
            error_ = errno_text("socket");
            return;
        }
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (ipv6) {
            auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(port);
            addr.sin6_addr = in6addr_loopback;
            length = sizeof addr;
        } else {
            auto& addr = reinterpret_cast<sockaddr_in&>(storage);
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof addr;
        }
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
            return;
        }
        if (errno != EINPROGRESS) {
            error_ = errno_text("connect");
            return;
        }
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kIoTimeout).count())) != 1) {
            error_ = "connect: timed out";
            return;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) {
            error_ = std::string("connect: ") + std::strerror(so_error);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // Empty when connected, else what went wrong.
    const std::string& error() const { return error_; }
    int fd() const { return fd_; }

    // Ends the sending side: the server reads end of stream after what was sent.
    bool finish_sending() { return shutdown(fd_, SHUT_WR) == 0; }

    // Sends every byte before the deadline, or fails.
    bool send_all(std::string_view data, Clock::duration timeout = kIoTimeout) {
        return send_until_stalled(data, timeout, timeout) == data.size();
    }

    // Sends until all is sent, no progress is possible for `stall`, or `total` has passed;
    // returns the number of bytes sent.
    size_t send_until_stalled(std::string_view data, Clock::duration stall,
                              Clock::duration total) {
        const auto deadline = Clock::now() + total;
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_, POLLOUT, 0};
                const auto wait = std::min(Clock::now() + stall, deadline);
                if (poll(&p, 1, ms_left(wait)) != 1) {
                    break;
                }
                continue;
            }
            break;
        }
        return sent;
    }

    // Writes the bytes one write at a time, `gap` apart.
    bool send_in_pieces(const std::vector<std::string_view>& pieces, Clock::duration gap) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(gap);
            }
            if (!send_all(pieces[i])) {
                return false;
            }
        }
        return true;
    }

    // Cuts one answer (head through CR LF CR LF, then Content-Length body bytes) from the
    // stream. When no whole answer arrives in time, returns every byte received instead, which
    // can never equal a whole expected answer.
    std::string read_answer(Clock::duration timeout = kIoTimeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto head_end = buf_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const size_t total = head_end + 4 + content_length(buf_.substr(0, head_end));
                if (buf_.size() >= total) {
                    std::string answer = buf_.substr(0, total);
                    buf_.erase(0, total);
                    return answer;
                }
            }
            if (!fill(deadline)) {
                return std::exchange(buf_, {});
            }
        }
    }

    // Reads until `n` bytes, EOF or the deadline; returns what came (at most `n` bytes).
    std::string read_bytes(size_t n, Clock::duration timeout = kIoTimeout) {
        const auto deadline = Clock::now() + timeout;
        while (buf_.size() < n && fill(deadline)) {
        }
        std::string got = buf_.substr(0, n);
        buf_.erase(0, got.size());
        return got;
    }

    // "EOF" when the peer closes without sending anything more, else what happened instead.
    std::string wait_eof(Clock::duration timeout = kIoTimeout) {
        std::string outcome = wait_without_bytes(Clock::now() + timeout);
        return outcome.empty() ? "no EOF before the deadline" : outcome;
    }

    // "" when nothing arrives and the connection stays open for `duration`, else what happened.
    std::string silence_for(Clock::duration duration = kQuiet) {
        return wait_without_bytes(Clock::now() + duration);
    }

private:
    // Waits until bytes arrive, the peer closes, the socket fails or the deadline passes:
    // "unexpected bytes: ..." (taken from the buffer), "EOF", the error, or "" at the deadline.
    std::string wait_without_bytes(Clock::time_point deadline) {
        while (buf_.empty() && fill(deadline)) {
        }
        if (!buf_.empty()) {
            return "unexpected bytes: " + std::exchange(buf_, {});
        }
        if (eof_) {
            return "EOF";
        }
        return error_;
    }

    static size_t content_length(const std::string& head) {
        size_t pos = 0;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string::npos) {
                end = head.size();
            }
            std::string line = head.substr(pos, end - pos);
            pos = end + 2;
            const auto colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (name == "content-length") {
                return std::strtoull(line.c_str() + colon + 1, nullptr, 10);
            }
        }
        return 0;
    }

    // Waits for and receives what is available; false on EOF, error or deadline.
    bool fill(Clock::time_point deadline) {
        if (eof_ || fd_ < 0 || !error_.empty()) {
            return false;
        }
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const int r = poll(&p, 1, ms_left(deadline));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                return false;
            }
            char buf[65536];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                buf_.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (n == 0) {
                eof_ = true;
                return false;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            error_ = errno_text("recv");
            return false;
        }
    }

    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
    std::string error_;
};

// ---------------------------------------------------------------------------------------------
// Other programs that run beside the test: a proxy, a browser, a second server copy's peers.

// A program started in a process group of its own, with its standard output and error in
// unlinked temporary files. Whatever happens, the destructor kills the whole group, so that
// helpers the program forked (a browser's renderers, a proxy's workers) go with it.
class BackgroundProgram {
public:
    BackgroundProgram() = default;
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    ~BackgroundProgram() {
        stop(kProcessTimeout);
        for (int fd : {out_fd_, err_fd_}) {
            if (fd >= 0) close(fd);
        }
    }

    // Returns an error text, empty on success.
    std::string start(const std::vector<std::string>& argv) {
        out_fd_ = unlinked_temp_file();
        err_fd_ = unlinked_temp_file();
        if (out_fd_ < 0 || err_fd_ < 0) {
            return errno_text("temporary file");
        }
        pid_ = fork();
        if (pid_ < 0) {
            return errno_text("fork");
        }
        if (pid_ == 0) {
            setpgid(0, 0);
            const int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd_, 1) < 0 ||
                dup2(err_fd_, 2) < 0) {
                _exit(126);
            }
            exec_program(argv);
        }
        // Also here, so that the group exists before the parent ever signals it.
        setpgid(pid_, pid_);
        return "";
    }

    // Waits for the program to end; its wait status, or none on timeout.
    std::optional<int> wait_exit(Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!reaped_ && pid_ > 0) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = status;
                break;
            }
            if ((r < 0 && errno != EINTR) || Clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!reaped_) {
            return std::nullopt;
        }
        return status_;
    }

    // SIGTERM to the group, then SIGKILL when the program has not ended after `grace`; the
    // group is killed in any case. The program's wait status, or none if it was never started.
    std::optional<int> stop(Clock::duration grace) {
        if (pid_ <= 0) {
            return std::nullopt;
        }
        if (!reaped_) {
            kill(-pid_, SIGTERM);
            if (!wait_exit(grace)) {
                kill(-pid_, SIGKILL);
                wait_exit(kProcessTimeout);
            }
        }
        kill(-pid_, SIGKILL);
        return reaped_ ? std::optional<int>(status_) : std::nullopt;
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return read_all(out_fd_); }
    std::string err() const { return read_all(err_fd_); }

private:
    static int unlinked_temp_file() {
        char path[] = "/tmp/e2e-output-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            unlink(path);
        }
        return fd;
    }

    static std::string read_all(int fd) {
        std::string text;
        if (fd < 0) {
            return text;
        }
        char buf[65536];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = pread(fd, buf, sizeof buf, offset);
            if (n <= 0) {
                return text;
            }
            text.append(buf, static_cast<size_t>(n));
            offset += n;
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A listening socket on every IPv4 address at `port`, without SO_REUSEPORT, so that no server can
// share the port with it; -1 on failure.
inline int listen_on_port(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 64) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// True once a TCP connection to 127.0.0.1:`port` succeeds, false when none has by the deadline.
inline bool wait_for_port(unsigned short port, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected =
            connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (connected) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// ---------------------------------------------------------------------------------------------
// The TCP sockets of this network namespace, as /proc/net/tcp lists them (IPv4 only).

struct TcpSocket {
    unsigned short local_port = 0;
    unsigned short remote_port = 0;
    int state = 0;  // 0x01 established, 0x06 time-wait, 0x0A listen, ...
    unsigned long inode = 0;  // 0 once no process holds the socket (time-wait)
};

constexpr int kTcpEstablished = 0x01;
constexpr int kTcpListen = 0x0A;

inline std::vector<TcpSocket> tcp_sockets() {
    std::vector<TcpSocket> sockets;
    FILE* file = std::fopen("/proc/net/tcp", "re");
    if (file == nullptr) {
        return sockets;
    }
    char line[512];
    if (std::fgets(line, sizeof line, file) == nullptr) {  // the column titles
        std::fclose(file);
        return sockets;
    }
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt uid
        //  timeout inode ..." with addresses as hex IP:PORT.
        unsigned local_port = 0;
        unsigned remote_port = 0;
        unsigned state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                        &local_port, &remote_port, &state, &inode) == 4) {
            sockets.push_back({static_cast<unsigned short>(local_port),
                               static_cast<unsigned short>(remote_port),
                               static_cast<int>(state), inode});
        }
    }
    std::fclose(file);
    return sockets;
}

// The inodes of the sockets that process `pid` holds open.
inline std::vector<unsigned long> socket_inodes_of(pid_t pid) {
    std::vector<unsigned long> inodes;
    std::error_code error;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[")) {
            inodes.push_back(std::strtoul(target.c_str() + 8, nullptr, 10));
        }
    }
    return inodes;
}

// ---------------------------------------------------------------------------------------------
// Fixtures

template <typename Row>
std::string row_name(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// Every test gets a private network namespace, so that port 8080 is its own; TearDown stops every
// server the test started and checks that it exited cleanly and reported no sanitizer error.
class ServerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(enter_private_network(), ""); }

    void TearDown() override {
        for (auto& server : servers_) {
            if (!server->reaped()) {
                server->send_signal(SIGTERM);
                const auto status = server->wait_exit(kProcessTimeout);
                if (!status) {
                    server->send_signal(SIGKILL);
                    server->wait_exit(kProcessTimeout);
                    ADD_FAILURE() << "the server did not exit within 10 s of SIGTERM";
                } else {
                    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                        << "after SIGTERM the server " << describe_status(*status)
                        << "; stderr:\n" << server->err();
                }
            }
            EXPECT_EQ(sanitizer_report(server->err()), "") << "server stderr:\n" << server->err();
        }
    }

    // Starts a server without waiting for anything.
    ServerProcess& spawn_server(const std::vector<std::string>& args = {},
                                const std::string& binary = SERVER_BINARY,
                                const std::function<void()>& in_child = {}) {
        servers_.push_back(std::make_unique<ServerProcess>());
        const std::string error = servers_.back()->spawn(args, binary, in_child);
        EXPECT_EQ(error, "");
        return *servers_.back();
    }

    // Starts a server and waits for its whole banner; use under ASSERT_NO_FATAL_FAILURE.
    void start_server() {
        ServerProcess& server = spawn_server();
        ASSERT_TRUE(server.wait_for_banner(kProcessTimeout))
            << "stdout:\n" << server.out() << "\nstderr:\n" << server.err();
    }

    ServerProcess& server() { return *servers_.back(); }

private:
    std::vector<std::unique_ptr<ServerProcess>> servers_;
};

// The same, with one server already running when the test body starts.
class RunningServerTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (!HasFatalFailure()) {
            start_server();
        }
    }
};

#define ASSERT_CONNECTED(client) ASSERT_EQ((client).error(), "")

}  // namespace e2e
