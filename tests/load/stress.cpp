// Load and fault client for the real server on 127.0.0.1:8080, run phase by phase by
// tests/load/run inside a private network namespace. Every phase prints its figures as
// "figure <text>" lines and its verdicts as "check PASS|FAIL <name>: <detail>" lines, and exits
// non-zero when a check failed.
//
//   stress hold --connections N --server-pid PID
//   stress soak --requests N --connections C --threads T --seed S --server-pid PID
//   stress misbehave --rounds N --server-pid PID
//   stress fdlimit --server-pid PID
//   stress watch --seconds S --label NAME --sockets N --server-pid PID [--expect-expiry-s 10]
//   stress budget --connections N --body-bytes B --piece-bytes P --interval-ms I --seconds S
//                 --budget-bytes X|default [--access-log PATH] --server-pid PID
//   stress hoard --connections N --head-bytes H --seconds S --budget-bytes X --server-pid PID
//   stress stop-new-worker --server-pid MASTER
//
// Every socket wait has a deadline: a server that stalls makes a check fail, never the run hang.

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Rng = std::mt19937_64;

// Host byte order: start_connect converts it with htons, and run_watch compares it directly with
// ports that read_tcp_table has already passed through ntohs.
constexpr unsigned short kPort = 8080;
// soak_match compares this interim answer byte for byte and then steps over its 25 bytes, so an
// interim answer with extra headers would count as malformed.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The timeout for one poll call. It is cut to 1000 ms, so callers must loop and test the deadline
// themselves: with 2.5 s left it returns 1000, with 0.4 ms left it returns 0. It must not go below
// zero, because poll takes a negative timeout as "wait without end".
int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// ---------------------------------------------------------------------------------------------
// Reporting

std::mutex print_mutex;
// Once set it stays set, and main turns it into exit status 1. It is written under print_mutex and
// read by main after the phase has returned, when the threads of that phase have been joined.
bool any_failure = false;

void figure(const std::string& text) {
    std::lock_guard lock(print_mutex);
    std::printf("figure %s\n", text.c_str());
    std::fflush(stdout);
}

// A failed check does not stop the phase. The run goes on, so that the later figures and verdicts
// are still printed, and the failure shows in the exit status at the end.
void check(bool ok, const std::string& name, const std::string& detail) {
    std::lock_guard lock(print_mutex);
    std::printf("check %s %s: %s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.c_str());
    std::fflush(stdout);
    any_failure = any_failure || !ok;
}

// The attribute sits on a separate declaration and lets the compiler check the arguments against
// the format: parameter 1 is the format, and the values start at parameter 2.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    // Text beyond 1023 bytes is cut by vsnprintf, without a sign of it. That is why make_exchange
    // and the phases join bodies, queries and padding of varying length with + instead of passing
    // them through %s here.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Bytes made printable for an error message: control characters as escapes, cut at `limit`.
std::string printable(std::string_view bytes, std::size_t limit = 160) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        // The byte is made unsigned first. As a signed char, 0xe9 would be negative, would pass
        // for a value below 32, and %02x would print it widened to eight digits.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c < 32 || c >= 127) {
            text += fmt("\\x%02x", c);
        } else {
            text += static_cast<char>(c);
        }
    }
    // The limit counts input bytes, not output characters: 160 binary bytes become 640 characters
    // of escapes before the dots.
    if (bytes.size() > limit) {
        text += "...";
    }
    return text;
}

// Collects the first few error texts of a phase, and counts all of them.
class Errors {
public:
    // Only the first five texts are kept while the count goes on, so 300 failures give a count of
    // 300 and five lines of detail. Phases judge by count(), never by the number of texts.
    void add(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (first_.size() < 5) {
            first_.push_back(text);
        }
        ++count_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Each text starts with its own line break and indent, and the result is empty when nothing
    // was added, so callers can append it to a verdict without testing first.
    std::string summary() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const std::string& e : first_) {
            text += "\n    " + e;
        }
        return text;
    }

private:
    // Worker threads of the soak and misbehave phases add at the same time. It is mutable so that
    // the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> first_;
    std::size_t count_ = 0;
};

// With a count of 0 the other fields are zeros that stand for no measurement. Callers that judge a
// percentile therefore also test the count, or a probe that never got an answer would look very
// fast.
struct Percentiles {
    std::size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// The values are taken by copy because they are sorted here; the caller's list keeps the order in
// which the samples came.
Percentiles percentiles(std::vector<double> values) {
    Percentiles p;
    p.count = values.size();
    if (values.empty()) {
        return p;
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        // Rounds to the nearest position instead of interpolating. For 100 values p50 is index 50
        // (0.50 * 99 + 0.5 = 50.0) and p99 is index 98 (98.51 cut). For 10 values p99 is index 9,
        // the maximum, so a p99 over few samples is simply the worst one.
        const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        return values[std::min(index, values.size() - 1)];
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = values.back();
    return p;
}

// ---------------------------------------------------------------------------------------------
// The server process, seen from /proc

long rss_kib(pid_t pid) {
    // strtol skips the blanks after the six characters of "VmRSS:" and stops before the unit. -1
    // comes back when the process is gone or has no such line, which is why run_soak requires a
    // figure above 0 before it compares.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Counts the entries of the process's fd directory, which needs the right to look into that
// process. -1 means that it could not be opened, for example because the process has ended.
long fd_count(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Descriptors appear under their numbers, so this leaves out just "." and "..".
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// Signal 0 delivers nothing; kill only tests that the pid exists and that this process may signal
// it. A server that this user may not signal therefore counts as not alive.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Waits until the server holds at most `target` descriptors; returns the last count seen.
long wait_fds_at_most(pid_t pid, long target, Clock::duration timeout) {
    // The server notices closed peers a little later than they close, so the count is read again
    // every 20 ms instead of once. If the server has gone, fd_count gives -1, which ends the wait
    // at once and then fails any comparison with the starting count.
    const auto deadline = Clock::now() + timeout;
    long count = fd_count(pid);
    while (count > target && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        count = fd_count(pid);
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Sockets

// A non-blocking socket connecting to the server, optionally from local address `from`; the
// connect may still be in progress. -1 with `error` set when even that failed.
int start_connect(std::string& error, const char* from = nullptr) {
    // The callers' send and recv loops rely on the socket being non-blocking: EAGAIN is what
    // brings them back to look at their deadlines.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    // Without this the kernel may hold back a small write and join it with the next one, and the
    // soak's cuts in the middle of a request would often vanish before they reach the server.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (from != nullptr) {
        // Only the address is chosen. The port stays 0, so the kernel picks a free one for each
        // connection.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            error = std::string("bind: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        error = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The outcome of a connect in progress: 0 when connected, else the error number.
int connect_result(int fd) {
    // Reading SO_ERROR also clears it, so the result must be taken once per connect, and only
    // after poll or epoll has reported the socket. Asked earlier, it would say 0 for a connect
    // that is still under way.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    return so_error;
}

// A connected non-blocking socket, or -1 with `error` set.
int dial(std::string& error, Clock::duration timeout = 2s, const char* from = nullptr) {
    const int fd = start_connect(error, from);
    if (fd < 0) {
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = Clock::now() + timeout;
    int ready = 0;
    // ms_left waits for at most one second per call, so the default timeout of 2 s needs more than
    // one turn. A poll result of 1 only says that the connect has ended, well or badly, and
    // connect_result then tells which.
    while ((ready = poll(&p, 1, ms_left(deadline))) == 0 && Clock::now() < deadline) {
    }
    if (ready != 1) {
        error = "connect: timed out";
        close(fd);
        return -1;
    }
    if (const int so_error = connect_result(fd); so_error != 0) {
        error = std::string("connect: ") + std::strerror(so_error);
        close(fd);
        return -1;
    }
    return fd;
}

// Closes with a reset instead of an orderly end.
void reset_close(int fd) {
    // Lingering switched on with a time of 0 makes close throw away unsent data and send a reset
    // at once, where a plain close would send the rest and end the stream in order.
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

// Returns only when every byte has been handed to the kernel, or false with `error` set, and part
// of the data may have gone out by then. It reads nothing meanwhile, so a peer that stops reading
// until its answers are taken can hold it up to the deadline.
bool send_all(int fd, std::string_view data, Clock::time_point deadline, std::string& error) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // The deadline is looked at only after a send found no room. A call made with a
            // deadline already past still tries once, and data that fits at once still succeeds.
            if (Clock::now() >= deadline) {
                error = fmt("send: stalled after %zu of %zu bytes", sent, data.size());
                return false;
            }
            poll(&p, 1, ms_left(deadline));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error = std::string("send: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Reads exactly the bytes of `expected` and compares them. Empty on success, else what went
// wrong: a difference, the end of the stream, a reset, or the deadline.
std::string read_expected(int fd, std::string_view expected, Clock::time_point deadline) {
    std::string got;
    char buf[16384];
    while (got.size() < expected.size()) {
        // Never asks for more than is still missing, so bytes that follow the expected answer stay
        // in the socket. They would show up as a wrong answer in the next call on the same
        // connection.
        const std::size_t want = std::min(sizeof buf, expected.size() - got.size());
        const ssize_t n = recv(fd, buf, want, 0);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            // Everything received so far is compared after each read, so a different answer is
            // reported with its first bytes instead of after waiting for a length it may never
            // reach.
            if (std::string_view(got) != expected.substr(0, got.size())) {
                return "wrong answer: got \"" + printable(got) + "\", expected \"" +
                       printable(expected) + "\"";
            }
            continue;
        }
        if (n == 0) {
            return fmt("end of stream after %zu of %zu answer bytes", got.size(), expected.size());
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return fmt("recv after %zu of %zu answer bytes: %s", got.size(), expected.size(),
                       std::strerror(errno));
        }
        if (Clock::now() >= deadline) {
            return fmt("no complete answer in time (%zu of %zu bytes)", got.size(), expected.size());
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, ms_left(deadline));
    }
    return "";
}

// How a connection the server may refuse ended: "refused" (end of stream or reset), "answered"
// (bytes came), or "hung" (nothing before the deadline). Sends `request` first if it can.
struct Outcome {
    // Two more results exist: "wrong answer" when enough bytes came but differ, and "cut answer"
    // when the stream ended or the time ran out partway. burst_refused also uses an empty kind to
    // mark a connection that is still undecided.
    std::string kind;
    double ms = 0;
};

Outcome await_refusal_or_answer(int fd, std::string_view expected, Clock::time_point start,
                                Clock::time_point deadline) {
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            // Judged only once as many bytes as expected are there, and bytes beyond them are not
            // looked at. A shorter answer of another kind followed by a close thus ends as "cut
            // answer", not as "wrong answer".
            if (got.size() >= expected.size()) {
                return {got.starts_with(expected) ? "answered" : "wrong answer", ms_between(start, Clock::now())};
            }
            continue;
        }
        // An end of stream and a socket error such as a reset count alike. Only when nothing was
        // received before is it a refusal. EINTR is left to fall through to the deadline test and
        // the next poll.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return {got.empty() ? "refused" : "cut answer", ms_between(start, Clock::now())};
        }
        if (Clock::now() >= deadline) {
            return {got.empty() ? "hung" : "cut answer", ms_between(start, Clock::now())};
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, ms_left(deadline));
    }
}

// ---------------------------------------------------------------------------------------------
// Requests and the exact answers they get

std::string answer(int status, std::string_view type, std::string_view body, bool closes = false,
                   bool with_body = true) {
    // The result is compared byte for byte with what the server sends, so the order, the spelling
    // and the spacing of these headers are part of the test. A change to the server's header block
    // must be repeated here.
    const char* reason = status == 200   ? "OK"
                         : status == 201 ? "Created"
                         : status == 404 ? "Not Found"
                                         : "Unknown";
    std::string text = fmt("HTTP/1.1 %d %s\r\nContent-Type: ", status, reason);
    text += type;
    text += fmt("\r\nContent-Length: %zu\r\nConnection: %s\r\n\r\n", body.size(),
                closes ? "close" : "keep-alive");
    // Content-Length above states the size of the body even when the body is left out, as the
    // answer to a HEAD request needs.
    if (with_body) {
        text += body;
    }
    return text;
}

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain";
constexpr std::string_view kGreeting = "Hello, World! HTTP Server with Router\n";

// For id 7 the body is {"id":7,"name":"User7"}. Since the id comes back twice, an answer meant for
// another request cannot match.
std::string user_answer(std::uint64_t id, bool closes = false) {
    return answer(200, kJson, fmt("{\"id\":%llu,\"name\":\"User%llu\"}",
                                  static_cast<unsigned long long>(id),
                                  static_cast<unsigned long long>(id)),
                  closes);
}

// The last \r\n of the format ends the header block, with or without the Connection line before
// it.
std::string get_user(std::uint64_t id, bool closes = false) {
    return fmt("GET /users/%llu HTTP/1.1\r\nHost: load\r\n%s\r\n",
               static_cast<unsigned long long>(id), closes ? "Connection: close\r\n" : "");
}

// Built before main runs. The next line calls answer() at that time, which works because the texts
// it uses are constexpr and need no start-up code that might come later.
const std::string kGetRoot = "GET / HTTP/1.1\r\nHost: load\r\n\r\n";
const std::string kRootAnswer = answer(200, kText, kGreeting);

std::string random_token(Rng& rng, std::size_t length) {
    // These characters need no escaping in a JSON string, a query or a header value, so the
    // server's echo of a token must equal the token itself.
    static constexpr std::string_view kAlphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
    std::string text(length, 'x');
    for (char& c : text) {
        c = kAlphabet[rng() % kAlphabet.size()];
    }
    return text;
}

// Header names are case-insensitive in HTTP. Sending them as written, all lower or all upper, a
// third of the time each, checks that the server's lookup treats them so.
std::string random_case(Rng& rng, std::string_view name) {
    std::string text(name);
    switch (rng() % 3) {
    case 0: break;
    case 1: std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::tolower(c)); }); break;
    default: std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); }); break;
    }
    return text;
}

// The body is put between the quotes as it is, without JSON escaping, so callers must pass text
// that needs none. They must also cut it to the length that the server echoes.
std::string created_answer(std::string_view body) {
    return answer(201, kJson, "{\"message\":\"User created\",\"received\":\"" + std::string(body) + "\"}");
}

// One request with the exact bytes that must answer it. `kind` points at a string literal, so it
// can be copied into Expected and outlive this object.
struct Exchange {
    std::string request;
    std::string answer;
    bool may_continue = false;  // a "100 Continue" may come before the answer
    const char* kind = "";
};

// One request of the soak's mix, tagged with `tag` wherever the answer echoes it, so that a lost,
// repeated or reordered answer cannot match. The last request of a connection asks for close.
Exchange make_exchange(Rng& rng, std::uint64_t tag, bool last) {
    Exchange e;
    const auto t = static_cast<unsigned long long>(tag);
    // The server ends the stream after this answer, and soak_thread accepts an end of stream only
    // once it has been answered. A quota must therefore finish with this kind and hold it just
    // once.
    if (last) {
        e.kind = "GET /users/N, Connection: close";
        e.request = get_user(tag, true);
        e.answer = user_answer(tag, true);
        return e;
    }
    // Each bound minus the one before it is the share in percent: 22 for a plain GET, 16 for a
    // POST with a length (29 to 44), and 2 for the last branch (98 and 99).
    const auto pick = rng() % 100;
    if (pick < 22) {
        e.kind = "GET /users/N";
        e.request = get_user(tag);
        e.answer = user_answer(tag);
    } else if (pick < 26) {
        e.kind = "HTTP/1.0 keep-alive GET /users/N";
        e.request = fmt("GET /users/%llu HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", t);
        e.answer = user_answer(tag);
    } else if (pick < 29) {
        e.kind = "HEAD /users/N";
        e.request = fmt("HEAD /users/%llu HTTP/1.1\r\nHost: load\r\n\r\n", t);
        // The expected answer names a length of 9 and carries no body. If the server sent the nine
        // bytes of "Not Found" anyway, the next answer on the connection would be out of step and
        // fail.
        e.answer = answer(404, kText, "Not Found", false, false);
    } else if (pick < 45) {
        e.kind = "POST /users, Content-Length";
        // At most 79 random characters follow the tag. With a nine-digit tag the body is at most 1
        // + 9 + 1 + 79 = 90 bytes, below the 100 that the server echoes, so it needs no cutting
        // here.
        const std::string body = fmt("t%llu-", t) + random_token(rng, rng() % 80);
        e.request = "POST /users HTTP/1.1\r\nHost: load\r\n" + random_case(rng, "Content-Type") +
                    ": application/json\r\n" + random_case(rng, "Content-Length") + ": " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
        e.answer = created_answer(body);
    } else if (pick < 49) {
        e.kind = "POST /users, Expect: 100-continue";
        const std::string body = fmt("e%llu-", t) + random_token(rng, rng() % 80);
        // The body follows straight after the headers, without waiting for permission. The server
        // may then send the interim answer or leave it out, and soak_match accepts both.
        e.request = "POST /users HTTP/1.1\r\nHost: load\r\nExpect: 100-continue\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
        e.answer = created_answer(body);
        e.may_continue = true;
    } else if (pick < 63) {
        e.kind = "POST /users, chunked";
        const std::string body = fmt("c%llu-", t) + random_token(rng, rng() % 150);
        e.request = "POST /users HTTP/1.1\r\nHost: load\r\n" + random_case(rng, "Transfer-Encoding") +
                    ": chunked\r\n\r\n";
        // The body is never empty, because of its tag, and each piece has at least one byte: a
        // size of 0 would end the body early. Every turn adds one complete chunk, so the pieces
        // joined together give `body` again.
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t size = std::min<std::size_t>(1 + rng() % 40, body.size() - at);
            // Sizes run from 1 to 40, so hex letters do occur: 26 is written "1a" or "1A", and the
            // server must take both.
            e.request += fmt(rng() % 2 ? "%zx" : "%zX", size);
            if (rng() % 5 == 0) {
                // An extension after the size belongs to the framing and must not turn up in the
                // echoed body.
                e.request += ";ext=" + random_token(rng, 1 + rng() % 8);
            }
            e.request += "\r\n" + body.substr(at, size) + "\r\n";
            at += size;
        }
        // A quarter of the bodies end with a trailer field. If the server stopped reading at the
        // "0" line, the trailer would be taken for the start of the next request on the
        // connection.
        e.request += rng() % 4 == 0 ? "0\r\nX-Trailer: " + random_token(rng, 6) + "\r\n\r\n"
                                    : std::string("0\r\n\r\n");
        // The answer echoes at most the first 100 bytes of the body.
        e.answer = created_answer(std::string_view(body).substr(0, 100));
    } else if (pick < 78) {
        e.kind = "GET /request-info";
        const std::string query = fmt("t=%llu&pad=", t) + random_token(rng, rng() % 3000);
        const std::size_t extra = rng() % 5;
        e.request = "GET /request-info?" + query + " HTTP/1.1\r\nHost: load\r\n";
        for (std::size_t i = 0; i < extra; ++i) {
            e.request += fmt("X-Extra-%zu: ", i) + random_token(rng, rng() % 60) + "\r\n";
        }
        e.request += "\r\n";
        // The 1 stands for the Host header, which every request of this kind carries. The query
        // comes back in full, so these answers are up to about 3 KB long and often arrive in
        // several reads.
        e.answer = answer(200, kText,
                          "Method: 0\nPath: /request-info\nQuery: " + query +
                              fmt("\nHeaders: %zu\nBody length: 0\n", 1 + extra));
    } else if (pick < 84) {
        e.kind = "PUT /users/N";
        e.request = fmt("PUT /users/%llu HTTP/1.1\r\nHost: load\r\nContent-Length: 0\r\n\r\n", t);
        e.answer = answer(200, kJson, fmt("{\"message\":\"User %llu updated\"}", t));
    } else if (pick < 89) {
        e.kind = "DELETE /users/N";
        e.request = fmt("DELETE /users/%llu HTTP/1.1\r\nHost: load\r\n\r\n", t);
        e.answer = answer(200, kJson, fmt("{\"message\":\"User %llu deleted\"}", t));
    } else if (pick < 93) {
        // From here on the answers carry no tag and are alike each time. Their place in the order
        // is held by the tagged answers before and after them.
        e.kind = "GET /nope/N";
        e.request = fmt("GET /nope/%llu HTTP/1.1\r\nHost: load\r\n\r\n", t);
        e.answer = answer(404, kText, "Not Found");
    } else if (pick < 96) {
        e.kind = "GET /";
        e.request = kGetRoot;
        e.answer = kRootAnswer;
    } else if (pick < 98) {
        e.kind = "GET /api/status";
        e.request = "GET /api/status HTTP/1.1\r\nHost: load\r\n\r\n";
        e.answer = answer(200, kJson, R"({"status":"running","version":"1.0"})");
    } else {
        e.kind = "GET /users";
        e.request = "GET /users HTTP/1.1\r\nHost: load\r\n\r\n";
        e.answer = answer(200, kJson, R"({"users":[{"id":1,"name":"Alice"},{"id":2,"name":"Bob"}]})");
    }
    return e;
}

// A write size that cuts the request stream anywhere: often a few bytes, sometimes a lot.
std::size_t piece_size(Rng& rng) {
    // A fifth of the writes are 1 to 8 bytes, 30 percent up to 200, 35 percent up to 4096 and 15
    // percent ask for 64 KiB. soak_thread cuts the size to what is still unsent.
    const auto pick = rng() % 100;
    if (pick < 20) return 1 + rng() % 8;
    if (pick < 50) return 1 + rng() % 200;
    if (pick < 85) return 1 + rng() % 4096;
    return 65536;
}

// ---------------------------------------------------------------------------------------------
// hold: many connections open at once, each answered while all are open

int run_hold(int connections, pid_t server) {
    // One thread drives all connections through epoll, with the index into `held` as the event's
    // data. Each connection is opened and answered once, then left idle. When none is left to wait
    // for, the server's descriptors are counted and every connection gets a second pair of
    // requests. The verdicts go through check(), not through the return value.
    struct Held {
        int fd = -1;
        int stage = 0;  // 0 connecting, 1 first answer awaited, 2 held, 3 second answers, 4 done
        std::string in;
        std::string expected;
    };
    std::vector<Held> held(static_cast<std::size_t>(connections));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    Errors errors;
    // Taken before the first connect. Both descriptor checks at the end compare with this number,
    // so nothing else may open connections to the server during the phase.
    const long base_fds = fd_count(server);
    const auto start = Clock::now();
    // The time allowed grows by one second per 100 connections: 2000 connections get 50 s.
    const auto deadline = start + std::chrono::seconds(30 + connections / 100);
    const std::size_t kInFlightConnects = 256;
    std::size_t next = 0;
    std::size_t connecting = 0;
    std::size_t answered_once = 0;
    std::size_t done = 0;
    // 2 while connections are being opened and answered once, 4 from the moment the second round
    // starts. The change happens once, so the second requests cannot be sent twice.
    int stage_goal = 2;

    // epoll reports a ready socket again and again here, so a connected socket left on EPOLLOUT
    // would wake every wait. The events wanted must change with the stage.
    const auto arm = [&](std::size_t i, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, held[i].fd, &ev);
    };
    // A failed connection counts as done, so that the totals still add up and the loop can end.
    // Closing the descriptor also takes it out of epoll, and the -1 keeps the clean-up at the end
    // from closing a number that may have been given out again.
    const auto fail = [&](std::size_t i, const std::string& what) {
        errors.add(fmt("connection %zu: %s", i, what.c_str()));
        if (held[i].fd >= 0) {
            close(held[i].fd);
            held[i].fd = -1;
        }
        held[i].stage = 4;
        ++done;
    };
    const auto send_request = [&](std::size_t i, const std::string& request, std::string expected) {
        std::string error;
        held[i].expected = std::move(expected);
        // The received bytes are compared from the start of `expected`, so what is left of the
        // first answer must go before the second round.
        held[i].in.clear();
        if (!send_all(held[i].fd, request, Clock::now() + 2s, error)) {
            fail(i, error);
            return;
        }
        arm(i, EPOLLIN);
    };
    std::vector<epoll_event> events(1024);
    std::size_t second_round_done = 0;
    Clock::time_point all_held_at{};
    long fds_while_held = -1;
    for (;;) {
        // At most 256 connects are under way together, and the list is topped up as they finish. A
        // connect that cannot even start is entered as done here directly, since it has no
        // descriptor for fail() to close.
        while (stage_goal == 2 && next < held.size() && connecting < kInFlightConnects) {
            std::string error;
            const int fd = start_connect(error);
            if (fd < 0) {
                held[next].stage = 4;
                errors.add(fmt("connection %zu: %s", next, error.c_str()));
                ++done;
                ++next;
                continue;
            }
            held[next].fd = fd;
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.u64 = next;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            ++connecting;
            ++next;
        }
        // Up to this point `done` counts failures only, because no connection can complete its
        // second round yet. With 2000 connections of which 3 failed, this holds at 1997 + 3.
        if (stage_goal == 2 && answered_once + done == held.size()) {
            // Every connection is open and has been answered once: all are held at this moment.
            all_held_at = Clock::now();
            fds_while_held = fd_count(server);
            stage_goal = 4;
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (held[i].stage == 2) {
                    // The stage moves on before the send, because send_request may call fail(),
                    // which sets stage 4. Set afterwards, it would bring a closed connection back
                    // into the second round.
                    held[i].stage = 3;
                    const std::string body = fmt("hold%zu", i);
                    send_request(i,
                                 fmt("POST /users HTTP/1.1\r\nHost: load\r\nContent-Length: %zu\r\n\r\n", body.size()) +
                                     body + fmt("GET /request-info?i=%zu HTTP/1.1\r\nHost: load\r\n\r\n", i),
                                 created_answer(body) +
                                     answer(200, kText, fmt("Method: 0\nPath: /request-info\nQuery: i=%zu\nHeaders: 1\nBody length: 0\n", i)));
                }
            }
        }
        if (stage_goal == 4 && done == held.size()) {
            break;
        }
        if (Clock::now() >= deadline) {
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (held[i].stage < 4) {
                    fail(i, fmt("stalled at stage %d with %zu answer bytes", held[i].stage, held[i].in.size()));
                }
            }
            break;
        }
        // The wait ends after 100 ms even when nothing happens, so that the deadline above is
        // looked at while the server is silent.
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
            Held& h = held[i];
            // The first event of a connection means that its connect has ended. epoll reports
            // errors and hang-ups without being asked, so a failed connect arrives here as well.
            if (h.stage == 0) {
                --connecting;
                if (const int so_error = connect_result(h.fd); so_error != 0) {
                    fail(i, std::string("connect: ") + std::strerror(so_error));
                    continue;
                }
                h.stage = 1;
                send_request(i, get_user(i), user_answer(i));
                continue;
            }
            // An idle connection asks for no events, yet epoll still reports an error or a hang-up
            // on it. Such an event is passed over here, and a connection that is gone fails when
            // its second requests are sent or answered.
            if (h.stage != 1 && h.stage != 3) {
                continue;
            }
            char buf[4096];
            const ssize_t got = recv(h.fd, buf, sizeof buf, 0);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                fail(i, got == 0 ? fmt("end of stream after %zu answer bytes", h.in.size())
                                 : std::string("recv: ") + std::strerror(errno));
                continue;
            }
            h.in.append(buf, static_cast<std::size_t>(got));
            // This catches surplus bytes too. With 90 bytes expected and 95 received, substr
            // returns only 90, which cannot equal the 95.
            if (std::string_view(h.expected).substr(0, h.in.size()) != h.in) {
                fail(i, "wrong answer: \"" + printable(h.in) + "\"");
                continue;
            }
            if (h.in.size() == h.expected.size()) {
                if (h.stage == 1) {
                    h.stage = 2;
                    ++answered_once;
                    arm(i, 0);
                } else {
                    h.stage = 4;
                    ++second_round_done;
                    ++done;
                }
            }
        }
    }
    const double open_s = std::chrono::duration<double>(all_held_at - start).count();
    for (Held& h : held) {
        if (h.fd >= 0) {
            close(h.fd);
        }
    }
    close(ep);
    const long after_fds = wait_fds_at_most(server, base_fds, 10s);
    figure(fmt("connections held open at once: %zu of %d (opened and answered in %.1f s); server descriptors then: %ld",
               answered_once, connections, open_s, fds_while_held));
    figure(fmt("answers while all were held: %zu of %d connections answered a second time (2 pipelined requests each)",
               second_round_done, connections));
    check(errors.count() == 0 && answered_once == held.size() && second_round_done == held.size(),
          fmt("%d concurrent connections all answered", connections),
          fmt("%zu held, %zu answered twice, %zu errors%s", answered_once, second_round_done,
              errors.count(), errors.summary().c_str()));
    // Each held connection needs at least one descriptor in the server: 2000 connections on top of
    // 20 at the start must show 2020 or more. A smaller number means that some were answered from
    // the queue and closed again, or were never open together.
    check(fds_while_held >= base_fds + connections,
          "server held every connection at once",
          fmt("%ld descriptors with all held (%ld at start + %d)", fds_while_held, base_fds, connections));
    check(after_fds == base_fds, "server released every held connection",
          fmt("%ld descriptors after close, %ld at start", after_fds, base_fds));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// soak: pipelined requests cut at random points, every answer checked in order

struct Expected {
    std::string answer;
    bool may_continue = false;
    const char* kind = "";
    // The request's position within its connection, counted from 0. It is used only in the text of
    // a failure.
    std::uint64_t number = 0;
};

// Touched by one soak thread only, once the threads run, so it needs no lock. `out` from out_sent
// on is still to be sent, and `in` from in_used on is still to be matched. `pending` holds the
// answers in the order in which their requests were put into `out`. With `issued` at the quota and
// `pending` empty, only the end of the stream is awaited.
struct SoakConnection {
    int index = 0;
    int fd = -1;
    Rng rng;
    std::string out;
    std::size_t out_sent = 0;
    std::deque<Expected> pending;
    std::string in;
    std::size_t in_used = 0;
    std::uint64_t issued = 0;
    std::uint64_t quota = 0;
    std::uint64_t answered = 0;
    std::size_t window = 1;
    // While this time is ahead, no write is attempted, but answers are still read. Its initial
    // value lies in the past, so a new connection may write at once.
    Clock::time_point resume_at{};
    Clock::time_point last_progress{};
    bool finished = false;  // the close answer came and then the end of stream
    bool failed = false;
};

// Shared by all soak threads. The counters are independent of each other and read after the
// threads are joined, so relaxed additions are enough.
struct SoakTotals {
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> continues{0};
    Errors errors;
};

// Closes the socket and marks the connection, so callers must not use its descriptor afterwards.
// soak_thread leaves it out from its next pass on, while the other connections go on.
void soak_fail(SoakConnection& c, SoakTotals& totals, const std::string& what) {
    totals.errors.add(fmt("connection %d, answer %llu: %s", c.index,
                          static_cast<unsigned long long>(c.answered), what.c_str()));
    c.failed = true;
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
    }
}

// Matches the bytes received so far against the answers awaited, in order.
void soak_match(SoakConnection& c, SoakTotals& totals) {
    // Works on whatever has arrived, down to a single byte, and returns to wait for more when that
    // does not settle the front answer. One read may complete many answers, so it goes on to the
    // next until the bytes or the awaited answers run out.
    while (!c.pending.empty()) {
        Expected& e = c.pending.front();
        const std::string_view have = std::string_view(c.in).substr(c.in_used);
        if (e.may_continue) {
            // Twelve bytes are the least that include the whole status code: "HTTP/1.1 100"
            // against "HTTP/1.1 201". With fewer, the interim answer and the real one cannot yet
            // be told apart for sure.
            if (have.size() < 12) {
                return;
            }
            if (have.starts_with("HTTP/1.1 100")) {
                if (have.size() < kContinue.size()) {
                    return;
                }
                if (!have.starts_with(kContinue)) {
                    soak_fail(c, totals, "malformed 100 Continue: \"" + printable(have) + "\"");
                    return;
                }
                c.in_used += kContinue.size();
                totals.continues.fetch_add(1, std::memory_order_relaxed);
            }
            // Reached with or without an interim answer. Clearing the flag makes the next turn
            // compare the final answer, and a second 100 Continue then counts as a difference.
            e.may_continue = false;
            continue;
        }
        const std::size_t n = std::min(have.size(), e.answer.size());
        // Only the part that both have is compared, so a wrong byte is reported as soon as it
        // comes in, and a correct beginning just waits for the rest.
        if (have.substr(0, n) != std::string_view(e.answer).substr(0, n)) {
            std::size_t at = 0;
            while (at < n && have[at] == e.answer[at]) {
                ++at;
            }
            soak_fail(c, totals,
                      fmt("request %llu (%s): answer differs at byte %zu: got \"",
                          static_cast<unsigned long long>(e.number), e.kind, at) +
                          printable(have.substr(0, 200)) + "\", expected \"" + printable(e.answer) + "\"");
            return;
        }
        if (have.size() < e.answer.size()) {
            return;
        }
        c.in_used += e.answer.size();
        c.pending.pop_front();
        ++c.answered;
        totals.answered.fetch_add(1, std::memory_order_relaxed);
    }
    // Matched bytes are only skipped at first and dropped once they pass 64 KiB, since each erase
    // at the front moves all that remains. It happens after the loop because `have` points into
    // this string.
    if (c.in_used > 65536) {
        c.in.erase(0, c.in_used);
        c.in_used = 0;
    }
}

// Adds requests until the quota is issued, the connection's window of unanswered requests is full,
// or 256 KiB wait to be sent. With a quota of 3, requests 0 and 1 are drawn from the mix and
// request 2 asks for close.
void soak_refill(SoakConnection& c, std::uint64_t tag_base) {
    while (c.issued < c.quota && c.pending.size() < c.window && c.out.size() - c.out_sent < 262144) {
        const bool last = c.issued + 1 == c.quota;
        Exchange e = make_exchange(c.rng, tag_base + c.issued, last);
        c.out += e.request;
        // The expected answer is queued in the same step in which its request is put into `out`,
        // so the two orders cannot drift apart.
        c.pending.push_back({std::move(e.answer), e.may_continue, e.kind, c.issued});
        ++c.issued;
    }
    if (c.out_sent > 262144) {
        c.out.erase(0, c.out_sent);
        c.out_sent = 0;
    }
}

// Each pass tops up every connection, polls them all, then does at most one write and one read for
// each that is ready. `fds` and `polled` are filled together, so the same index means the same
// connection in both. The thread ends when each of its connections has finished or failed.
void soak_thread(std::vector<SoakConnection*> mine, SoakTotals& totals, Clock::time_point deadline) {
    std::vector<pollfd> fds;
    std::vector<char> buf(65536);
    for (;;) {
        const auto now = Clock::now();
        fds.clear();
        std::vector<SoakConnection*> polled;
        int timeout = 100;
        for (SoakConnection* c : mine) {
            if (c->finished || c->failed) {
                continue;
            }
            // Ten million numbers are set aside for each connection, so that tags are unique
            // across the whole soak as long as no quota is larger. Connection 3 starts at
            // 30,000,000.
            soak_refill(*c, static_cast<std::uint64_t>(c->index) * 10'000'000ULL);
            short events = POLLIN;
            if (c->out_sent < c->out.size()) {
                if (now >= c->resume_at) {
                    events |= POLLOUT;
                } else {
                    // The cast cuts fractions off, so 1 ms is added: with 0.6 ms left the wait is
                    // 1 ms, where 0 would make the loop spin until the pause is over.
                    timeout = std::min(timeout, 1 + static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(c->resume_at - now).count()));
                }
            }
            // Only received bytes count as progress, not sent ones. The clock matters only while
            // an answer is awaited, and soak_once sets its first value to the start of the run.
            if (!c->pending.empty() && now - c->last_progress > 10s) {
                soak_fail(*c, totals, fmt("stalled: no answer byte for 10 s with %zu answers awaited (%zu bytes unsent)",
                                          c->pending.size(), c->out.size() - c->out_sent));
                continue;
            }
            fds.push_back({c->fd, events, 0});
            polled.push_back(c);
        }
        if (polled.empty()) {
            return;
        }
        if (now >= deadline) {
            for (SoakConnection* c : polled) {
                soak_fail(*c, totals, "the soak's overall deadline passed");
            }
            return;
        }
        // An interrupted wait does no harm: the revents were set to 0 above, so the loop below
        // finds nothing to do and the next pass polls again.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            return;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            SoakConnection& c = *polled[k];
            if ((fds[k].revents & POLLOUT) != 0) {
                // One piece per pass, never the whole backlog, so that the server gets the chance
                // to read between two cuts.
                const std::size_t size = std::min(piece_size(c.rng), c.out.size() - c.out_sent);
                const ssize_t n = send(c.fd, c.out.data() + c.out_sent, size, MSG_NOSIGNAL);
                if (n > 0) {
                    c.out_sent += static_cast<std::size_t>(n);
                    totals.bytes_sent.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
                    totals.writes.fetch_add(1, std::memory_order_relaxed);
                    // Now and then a pause, so that the server reads a request cut short and
                    // must wait for its rest.
                    if (c.rng() % 50 == 0) {
                        c.resume_at = Clock::now() + std::chrono::microseconds(c.rng() % 2000);
                    }
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // The descriptor is closed by now, so the read below must be skipped.
                    soak_fail(c, totals, std::string("send: ") + std::strerror(errno));
                    continue;
                }
            }
            // A hang-up or an error goes to recv as well. That way bytes that arrived before the
            // end are still matched, and the text of the failure comes from the real error.
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                // A quarter of the reads take only 1 to 512 bytes, which cuts answers at odd
                // places for soak_match. What is left stays in the socket, and poll reports it
                // again.
                const std::size_t want = c.rng() % 4 == 0 ? 1 + c.rng() % 512 : buf.size();
                const ssize_t n = recv(c.fd, buf.data(), want, 0);
                if (n > 0) {
                    c.in.append(buf.data(), static_cast<std::size_t>(n));
                    c.last_progress = Clock::now();
                    soak_match(c, totals);
                    // After the answer to the closing request the stream must hold nothing more.
                    // Any byte past in_used is something the server sent without being asked.
                    if (!c.failed && c.pending.empty() && c.issued == c.quota &&
                        c.in.size() > c.in_used) {
                        soak_fail(c, totals, "bytes after the Connection: close answer: \"" +
                                                 printable(std::string_view(c.in).substr(c.in_used)) + "\"");
                    }
                } else if (n == 0) {
                    // An end of stream is correct only here, with the whole quota issued and
                    // answered. Anywhere else it means that answers were lost.
                    if (c.pending.empty() && c.issued == c.quota) {
                        c.finished = true;
                        close(c.fd);
                        c.fd = -1;
                    } else {
                        soak_fail(c, totals, fmt("end of stream with %zu answers awaited", c.pending.size()));
                    }
                } else if (errno != EAGAIN && errno != EINTR) {
                    soak_fail(c, totals, std::string("recv: ") + std::strerror(errno));
                }
            }
        }
    }
}

// A plain copy of the results: SoakTotals holds atomics and a lock and cannot be returned by
// value.
struct SoakRun {
    std::uint64_t answered = 0;
    std::uint64_t requests = 0;
    std::size_t errors = 0;
    std::string error_summary;
    double seconds = 0;
    std::uint64_t writes = 0;
    std::uint64_t bytes = 0;
    std::uint64_t continues = 0;
    std::size_t finished = 0;
};

SoakRun soak_once(std::uint64_t requests, int connections, int threads, std::uint64_t seed) {
    SoakTotals totals;
    // The threads keep pointers into this vector, so it gets its full size here and must not grow
    // or shrink before they are joined.
    std::vector<SoakConnection> conns(static_cast<std::size_t>(connections));
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        SoakConnection& c = conns[static_cast<std::size_t>(i)];
        c.index = i;
        // Each connection has its own repeatable sequence: seed 1 gives 1000, 1001 and so on. The
        // same arguments thus draw the same requests for a connection, although the cuts and
        // pauses also depend on timing.
        c.rng.seed(seed * 1000 + static_cast<std::uint64_t>(i));
        // The remainder goes to the first connections, one request each: 50003 requests over 50
        // connections make 1001 for connections 0 to 2 and 1000 for the others.
        c.quota = requests / static_cast<std::uint64_t>(connections) +
                  (static_cast<std::uint64_t>(i) < requests % static_cast<std::uint64_t>(connections) ? 1 : 0);
        // Pipelining depth differs by connection: from one request at a time to hundreds.
        static constexpr std::size_t kWindows[] = {1, 2, 8, 32, 128, 512};
        c.window = kWindows[static_cast<std::size_t>(i) % std::size(kWindows)];
        c.last_progress = start;
        std::string error;
        c.fd = dial(error);
        if (c.fd < 0) {
            soak_fail(c, totals, error);
        }
        // With more connections than requests some have nothing to ask. No closing answer would
        // ever come for them, so they count as finished now, and their sockets are closed after
        // the run.
        if (c.quota == 0) {
            c.finished = true;
        }
    }
    // One second more for every 5000 requests: 50000 requests get 70 s in all.
    const auto deadline = start + std::chrono::seconds(60 + requests / 5000);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        std::vector<SoakConnection*> mine;
        // Deals the connections out in turn: 50 over 4 threads make 13, 13, 12 and 12. For a
        // thread count such as 4 or 5 this also gives each thread a mixture of window sizes.
        for (int i = t; i < connections; i += threads) {
            mine.push_back(&conns[static_cast<std::size_t>(i)]);
        }
        workers.emplace_back(soak_thread, std::move(mine), std::ref(totals), deadline);
    }
    for (std::thread& w : workers) {
        w.join();
    }
    SoakRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.requests = requests;
    run.answered = totals.answered.load();
    run.errors = totals.errors.count();
    run.error_summary = totals.errors.summary();
    run.writes = totals.writes.load();
    run.bytes = totals.bytes_sent.load();
    run.continues = totals.continues.load();
    for (SoakConnection& c : conns) {
        run.finished += c.finished ? 1 : 0;
        if (c.fd >= 0) {
            close(c.fd);
        }
    }
    return run;
}

// Measures, soaks small, measures again, soaks in full and measures a last time. The warm-up has a
// twentieth of the requests but at least 5000 (50000 / 20 = 2500 becomes 5000), and a seed of its
// own. Results go through check(), and the return value carries nothing.
int run_soak(std::uint64_t requests, int connections, int threads, std::uint64_t seed, pid_t server,
             long rss_tolerance_kib) {
    const long start_fds = fd_count(server);
    // A first, smaller soak on as many connections grows the server's tables and the allocator's
    // pools to their working size, so that the figures below compare like with like.
    const SoakRun warm = soak_once(std::max<std::uint64_t>(requests / 20, 5000), connections, threads, seed + 1);
    // Whatever count is reached within 5 s becomes the starting value for the real run.
    // Descriptors that the server opened for good during the warm-up are thus not held against it.
    const long fds_before = wait_fds_at_most(server, start_fds, 5s);
    std::this_thread::sleep_for(200ms);
    const long rss_before = rss_kib(server);
    const SoakRun run = soak_once(requests, connections, threads, seed);
    const long fds_after = wait_fds_at_most(server, fds_before, 5s);
    std::this_thread::sleep_for(200ms);
    const long rss_after = rss_kib(server);

    figure(fmt("soak: %llu requests over %d connections in %.1f s (%.0f requests/s), sent in %llu writes averaging %.0f bytes; %llu 100 Continue seen",
               static_cast<unsigned long long>(run.answered), connections, run.seconds,
               static_cast<double>(run.answered) / run.seconds, static_cast<unsigned long long>(run.writes),
               run.writes ? static_cast<double>(run.bytes) / static_cast<double>(run.writes) : 0.0,
               static_cast<unsigned long long>(run.continues)));
    figure(fmt("soak: server VmRSS %ld KiB before, %ld KiB after (%+ld KiB; tolerance %ld KiB); descriptors %ld before, %ld after",
               rss_before, rss_after, rss_after - rss_before, rss_tolerance_kib, fds_before, fds_after));
    check(warm.errors == 0 && warm.answered == warm.requests, "soak warm-up answered in full",
          fmt("%llu of %llu answered, %zu errors%s", static_cast<unsigned long long>(warm.answered),
              static_cast<unsigned long long>(warm.requests), warm.errors, warm.error_summary.c_str()));
    check(run.errors == 0 && run.answered == run.requests && run.finished == static_cast<std::size_t>(connections),
          "soak: no answer lost, reordered or corrupted",
          fmt("%llu of %llu answered exactly and in order, %zu of %d connections closed cleanly after their last answer, %zu errors%s",
              static_cast<unsigned long long>(run.answered), static_cast<unsigned long long>(run.requests),
              run.finished, connections, run.errors, run.error_summary.c_str()));
    check(fds_after == fds_before, "soak: descriptors at the end as at the start",
          fmt("%ld before, %ld after", fds_before, fds_after));
    // Only growth counts: memory that shrinks passes. A reading of -1 or 0 before the run fails
    // the check, because no growth could be judged from it.
    check(rss_before > 0 && rss_after - rss_before <= rss_tolerance_kib, "soak: memory at the end as at the start",
          fmt("VmRSS %ld KiB before, %ld KiB after, tolerance +%ld KiB", rss_before, rss_after, rss_tolerance_kib));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The probe: a well-behaved client that keeps asking while something else goes on

struct ProbeStats {
    // Holds the times of correct answers only. A failed or late ask is counted in `failures` and
    // leaves no latency, so both must be looked at together.
    std::vector<double> latencies_ms;
    std::size_t failures = 0;
    std::vector<std::string> first_failures;
};

// Two threads ask at the same pace, one on a new connection each time and one on a connection it
// keeps. Each writes only its own ProbeStats, without a lock, so fresh() and kept() may be read
// only after stop() has joined the threads.
class Probe {
public:
    // `echo`: ask GET /users/N with a new N each time and check the echo; else GET /.
    Probe(std::chrono::milliseconds interval, bool echo) : interval_(interval), echo_(echo) {}
    ~Probe() { stop(); }

    void start() {
        // Must be set before the threads start, or a loop could find it false and end without
        // asking once.
        running_ = true;
        fresh_thread_ = std::thread([this] { loop(false, fresh_); });
        kept_thread_ = std::thread([this] { loop(true, kept_); });
    }
    // Each loop finishes the ask it is in, so this can take a few seconds when the server is
    // silent. A second call, as from the destructor, finds nothing left to join.
    void stop() {
        running_ = false;
        if (fresh_thread_.joinable()) fresh_thread_.join();
        if (kept_thread_.joinable()) kept_thread_.join();
    }
    const ProbeStats& fresh() const { return fresh_; }
    const ProbeStats& kept() const { return kept_; }

    // The probe connects from 127.0.0.2, so that its sockets can be told from anyone else's.
    static constexpr const char* kSource = "127.0.0.2";

private:
    void loop(bool keep_alive, ProbeStats& stats) {
        int fd = -1;
        // The two loops count from different starts, 1 and 1,000,001, so an answer that went to
        // the wrong one of them would not match.
        std::uint64_t n = keep_alive ? 1'000'000 : 0;
        auto next = Clock::now();
        while (running_) {
            std::this_thread::sleep_until(next);
            // The schedule is fixed in advance and does not move with slow answers. At an interval
            // of 20 ms, an ask that took 100 ms is followed by several at once until the loop has
            // caught up.
            next += interval_;
            ++n;
            const std::string request = echo_ ? get_user(n) : kGetRoot;
            const std::string expected = echo_ ? user_answer(n) : kRootAnswer;
            // Measured from before the connect, so a latency on a fresh connection includes the
            // time the connect took.
            const auto start = Clock::now();
            const auto deadline = start + 2s;
            std::string error;
            if (fd < 0) {
                fd = dial(error, 2s, kSource);
            }
            if (fd >= 0 && send_all(fd, request, deadline, error)) {
                error = read_expected(fd, expected, deadline);
            }
            // An empty `error` is the sign of success for all three steps: dial and send_all fill
            // it when they fail, and read_expected returns the empty text only for an exact
            // answer.
            if (error.empty()) {
                stats.latencies_ms.push_back(ms_between(start, Clock::now()));
            } else {
                ++stats.failures;
                if (stats.first_failures.size() < 3) {
                    stats.first_failures.push_back(fmt("%s probe at +%.1f s: ", keep_alive ? "kept-alive" : "fresh",
                                                       std::chrono::duration<double>(start - began_).count()) + error);
                }
            }
            // The kept connection is given up after a failure as well. The late rest of an answer
            // would otherwise be read as the beginning of the next one.
            if (fd >= 0 && (!keep_alive || !error.empty())) {
                close(fd);
                fd = -1;
            }
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    std::chrono::milliseconds interval_;
    bool echo_;
    std::atomic<bool> running_{false};
    Clock::time_point began_ = Clock::now();
    ProbeStats fresh_;
    ProbeStats kept_;
    std::thread fresh_thread_;
    std::thread kept_thread_;
};

std::string describe_probe(const char* what, const ProbeStats& s) {
    const Percentiles p = percentiles(s.latencies_ms);
    return fmt("%s: %zu answered, median %.2f ms, p99 %.2f ms, max %.1f ms, %zu failures", what,
               p.count, p.p50, p.p99, p.max, s.failures);
}

std::string probe_failures(const ProbeStats& a, const ProbeStats& b) {
    std::string text;
    for (const ProbeStats* s : {&a, &b}) {
        for (const std::string& f : s->first_failures) {
            text += "\n    " + f;
        }
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// misbehave: peers that close or reset at the worst moments, while the probe checks the server

int run_misbehave(int rounds, pid_t server) {
    // Both figures are taken before the probe starts, and the final ones after it has stopped, so
    // its own two connections do not enter the comparison.
    const long base_fds = fd_count(server);
    const long base_rss = rss_kib(server);
    Probe probe(20ms, true);
    probe.start();
    Errors errors;  // failures of the misbehaving clients to even connect or send
    std::atomic<std::uint64_t> done_close{0};
    std::atomic<std::uint64_t> done_reset_request{0};
    std::atomic<std::uint64_t> done_reset_answer{0};
    std::atomic<std::uint64_t> answer_bytes_read{0};
    const std::string long_query(4000, 'q');
    const auto started = Clock::now();

    // Eight of these run at once, each with a fixed seed made from its number, so each draws from
    // the same sequence in every run. They share only `errors` and the atomic counters.
    const auto worker = [&](int id) {
        Rng rng(static_cast<std::uint64_t>(id) * 7919 + 17);
        for (int round = 0; round < rounds; ++round) {
            std::string error;
            // 1. Requests sent, then a close before any answer is read.
            {
                const int fd = dial(error);
                if (fd < 0) {
                    errors.add("close-before-read: " + error);
                } else {
                    std::string burst;
                    const auto count = 1 + rng() % 40;
                    for (std::uint64_t i = 0; i < count; ++i) {
                        // Only the request is kept, since nobody will read the answers. The server
                        // finds the peer gone while it still has up to 40 of them to write.
                        burst += make_exchange(rng, i, false).request;
                    }
                    if (!send_all(fd, burst, Clock::now() + 2s, error)) {
                        errors.add("close-before-read: " + error);
                    }
                    close(fd);
                    ++done_close;
                }
            }
            // 2. A reset in the middle of a request: inside the request line, the headers or
            // the body, sometimes after a pause so that the server has read the first part.
            {
                const int fd = dial(error);
                if (fd < 0) {
                    errors.add("reset-mid-request: " + error);
                } else {
                    // A third of the requests announce 500000 bytes of body and hold at most
                    // 99999, so the server is left waiting for the rest whatever the cut below
                    // does.
                    std::string request = rng() % 3 == 0
                        ? std::string("POST /users HTTP/1.1\r\nHost: load\r\nContent-Length: 500000\r\n\r\n") + std::string(rng() % 100000, 'b')
                        : make_exchange(rng, 1, false).request;
                    // Keeps between 1 byte and the whole request: for 100 bytes the new size is 1
                    // to 100.
                    request.resize(1 + rng() % request.size());
                    if (!send_all(fd, request, Clock::now() + 2s, error)) {
                        errors.add("reset-mid-request: " + error);
                    }
                    if (rng() % 2 == 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                    }
                    reset_close(fd);
                    ++done_reset_request;
                }
            }
            // 3. A reset while a large answer is being written: many pipelined requests with
            // long queries, whose answers pass the server's high water; a little is read, and
            // sometimes the sending side is shut first.
            if (round % 4 == 0) {
                const int fd = dial(error);
                if (fd < 0) {
                    errors.add("reset-mid-answer: " + error);
                } else {
                    std::string burst;
                    // Between 100 and 399 requests with a query of over 4000 bytes each. The
                    // answers repeat the query, so at least 400 KB of them are asked for while
                    // almost nothing is read.
                    const auto count = 100 + rng() % 300;
                    for (std::uint64_t i = 0; i < count; ++i) {
                        burst += "GET /request-info?i=" + std::to_string(i) + "&q=" + long_query +
                                 " HTTP/1.1\r\nHost: load\r\n\r\n";
                    }
                    std::size_t sent = 0;
                    // The sending is bounded by time and not by success: a server that stops
                    // reading while its answers are not taken leaves no room to send, and here
                    // that is no error. This is why send_all is not used.
                    const auto until = Clock::now() + 300ms;
                    while (sent < burst.size() && Clock::now() < until) {
                        const ssize_t n = send(fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
                        if (n > 0) {
                            sent += static_cast<std::size_t>(n);
                        } else if (n < 0 && errno == EAGAIN) {
                            pollfd p{fd, POLLOUT, 0};
                            poll(&p, 1, 20);
                        } else {
                            break;
                        }
                    }
                    if (rng() % 2 == 0) {
                        shutdown(fd, SHUT_WR);
                    }
                    char buf[2048];
                    const auto read_until = Clock::now() + 1s;
                    std::size_t got = 0;
                    // From 0 to 7999 bytes, so some peers read nothing at all and others stop in
                    // the middle of an answer.
                    const std::size_t want = rng() % 8000;
                    while (got < want && Clock::now() < read_until) {
                        pollfd p{fd, POLLIN, 0};
                        poll(&p, 1, 50);
                        const ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got), MSG_DONTWAIT);
                        if (n > 0) {
                            got += static_cast<std::size_t>(n);
                        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                            break;
                        }
                    }
                    answer_bytes_read += got;
                    reset_close(fd);
                    ++done_reset_answer;
                }
            }
        }
    };
    std::vector<std::thread> workers;
    for (int id = 0; id < 8; ++id) {
        workers.emplace_back(worker, id);
    }
    for (std::thread& w : workers) {
        w.join();
    }
    const double misbehave_s = std::chrono::duration<double>(Clock::now() - started).count();
    // The probe goes on for a second after the last misbehaving peer.
    std::this_thread::sleep_for(1s);
    probe.stop();
    const long after_fds = wait_fds_at_most(server, base_fds, 5s);
    const long after_rss = rss_kib(server);
    figure(fmt("misbehaving peers over %.1f s, 8 at a time: %llu closed before reading, %llu reset mid-request, %llu reset mid-answer (%llu answer bytes read before the resets)",
               misbehave_s, static_cast<unsigned long long>(done_close.load()),
               static_cast<unsigned long long>(done_reset_request.load()),
               static_cast<unsigned long long>(done_reset_answer.load()),
               static_cast<unsigned long long>(answer_bytes_read.load())));
    figure("misbehaving peers: probe " + describe_probe("fresh connection every 20 ms", probe.fresh()));
    figure("misbehaving peers: probe " + describe_probe("kept-alive connection every 20 ms", probe.kept()));
    figure(fmt("misbehaving peers: server descriptors %ld before, %ld after; VmRSS %ld KiB before, %ld KiB after",
               base_fds, after_fds, base_rss, after_rss));
    check(errors.count() == 0, "misbehaving peers could connect and send",
          fmt("%zu errors%s", errors.count(), errors.summary().c_str()));
    // The probes must have answers to show as well: a probe that never completed an ask would also
    // have no failures if it had not run.
    check(alive(server) && probe.fresh().failures == 0 && probe.kept().failures == 0 &&
              !probe.fresh().latencies_ms.empty() && !probe.kept().latencies_ms.empty(),
          "misbehaving peers: server answered the probe correctly throughout",
          fmt("fresh %zu ok / %zu failed, kept-alive %zu ok / %zu failed%s", probe.fresh().latencies_ms.size(),
              probe.fresh().failures, probe.kept().latencies_ms.size(), probe.kept().failures,
              probe_failures(probe.fresh(), probe.kept()).c_str()));
    check(after_fds == base_fds, "misbehaving peers: every such connection released",
          fmt("%ld descriptors before, %ld after", base_fds, after_fds));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// fdlimit: the server under a low descriptor limit, with more clients than it can take

struct FdFill {
    // The connections are still open when this is returned, and the caller must close them.
    std::vector<int> held;
    Outcome first_miss;  // how the first connection that was not answered ended
    std::string error;
};

// Opens connections one at a time, each asked GET /users/N and answered, until one is not
// answered or `max` are held.
FdFill fill_server(std::size_t max) {
    // The next connection is opened only after the one before it was answered, so the number held
    // is what the server could serve at once. A successful connect proves nothing by itself, since
    // the kernel completes it for the listener before the server accepts.
    FdFill fill;
    for (std::size_t i = 0; i < max; ++i) {
        const int fd = dial(fill.error);
        if (fd < 0) {
            fill.first_miss = {"connect failed: " + fill.error, 0};
            return fill;
        }
        const auto start = Clock::now();
        std::string error;
        (void)send_all(fd, get_user(i), start + 1s, error);  // a refused client may not take it
        fill.first_miss = await_refusal_or_answer(fd, user_answer(i), start, start + 2s);
        if (fill.first_miss.kind != "answered") {
            close(fd);
            return fill;
        }
        fill.held.push_back(fd);
    }
    fill.first_miss = {"none (all answered)", 0};
    return fill;
}

// Opens `count` connections at once while the server is full; each must be refused quickly.
std::vector<Outcome> burst_refused(std::size_t count) {
    // Starts all connects first, then sends on each, then collects the results. `fds`, `starts`
    // and `outcomes` share their index, so a connect that failed at once keeps its place as -1.
    std::vector<int> fds;
    std::vector<Clock::time_point> starts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string error;
        const int fd = start_connect(error);
        fds.push_back(fd);
        starts.push_back(Clock::now());
    }
    std::vector<Outcome> outcomes(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (fds[i] < 0) {
            outcomes[i] = {"refused", 0};
            continue;
        }
        pollfd p{fds[i], POLLOUT, 0};
        poll(&p, 1, 2000);
        if (connect_result(fds[i]) != 0) {
            outcomes[i] = {"refused", ms_between(starts[i], Clock::now())};
            continue;
        }
        std::string error;
        (void)send_all(fds[i], get_user(i), starts[i] + 1s, error);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (fds[i] < 0) {
            continue;
        }
        // An outcome already set, from a connect that was refused, is kept. The others are judged
        // against the start of their own connect, and their sockets are closed here in any case.
        if (outcomes[i].kind.empty()) {
            outcomes[i] = await_refusal_or_answer(fds[i], user_answer(i), starts[i], starts[i] + 2s);
        }
        close(fds[i]);
    }
    return outcomes;
}

int run_fdlimit(pid_t server) {
    const long base_fds = fd_count(server);
    // The server must run with a descriptor limit that stops it before 400 connections. If all 400
    // are answered, the first check fails, because no limit was reached.
    const std::size_t kMax = 400;
    FdFill first = fill_server(kMax);
    figure(fmt("descriptor limit: %zu connections held and answered before the first that was not; that one: %s after %.0f ms",
               first.held.size(), first.first_miss.kind.c_str(), first.first_miss.ms));
    check(!first.held.empty() && first.held.size() < kMax && first.first_miss.kind == "refused" &&
              first.first_miss.ms < 1000,
          "descriptor limit: the first client beyond the limit is refused at once",
          fmt("%zu held, then %s after %.0f ms (refused means the connection was closed or reset; hung means no answer and no close within 2 s)",
              first.held.size(), first.first_miss.kind.c_str(), first.first_miss.ms));

    const std::vector<Outcome> burst = burst_refused(20);
    std::size_t refused = 0;
    double slowest = 0;
    std::map<std::string, int> kinds;
    for (const Outcome& o : burst) {
        ++kinds[o.kind];
        if (o.kind == "refused") {
            ++refused;
            slowest = std::max(slowest, o.ms);
        }
    }
    std::string kinds_text;
    for (const auto& [kind, n] : kinds) {
        kinds_text += fmt(" %s %d", kind.c_str(), n);
    }
    figure(fmt("descriptor limit: 20 more clients at once while full:%s; slowest refusal %.0f ms", kinds_text.c_str(), slowest));
    check(refused == burst.size() && slowest < 1000, "descriptor limit: every client beyond the limit refused within 1 s",
          fmt("%zu of %zu refused, slowest %.0f ms;%s", refused, burst.size(), slowest, kinds_text.c_str()));
    check(alive(server), "descriptor limit: server still running", alive(server) ? "yes" : "it is gone");

    // Room again: the held connections close, and the very next client must be served, with no
    // further connection arriving to wake the server.
    const std::size_t capacity = first.held.size();
    // These must close before the second part: the server is still full up to here, and the next
    // client is to show that it recovers.
    for (int fd : first.held) {
        close(fd);
    }
    std::this_thread::sleep_for(100ms);
    std::string error;
    Outcome next{"connect failed", 0};
    // If this connect fails, `next` keeps its first value, "connect failed", and the check below
    // reports that.
    if (const int fd = dial(error); fd >= 0) {
        const auto start = Clock::now();
        (void)send_all(fd, get_user(7), start + 1s, error);
        next = await_refusal_or_answer(fd, user_answer(7), start, start + 2s);
        close(fd);
    }
    figure(fmt("descriptor limit: after the held connections closed, a new client was %s in %.1f ms", next.kind.c_str(), next.ms));
    check(next.kind == "answered", "descriptor limit: served again once connections close",
          fmt("the next client was %s after %.0f ms", next.kind.c_str(), next.ms));

    // The same capacity once more, and the refusal still works: whatever the server set aside
    // to refuse with has been restored.
    FdFill second = fill_server(capacity + 50);
    // The second fill stops at 50 above the first, so it ends even if no refusal comes. Its last
    // outcome is then "none (all answered)", which the check does not accept.
    figure(fmt("descriptor limit: second fill: %zu held (first fill %zu), then %s after %.0f ms",
               second.held.size(), capacity, second.first_miss.kind.c_str(), second.first_miss.ms));
    // One connection fewer than the first time is allowed: after 30 held, 29 pass and 28 do not.
    check(second.held.size() + 1 >= capacity && second.first_miss.kind == "refused" && second.first_miss.ms < 1000,
          "descriptor limit: same capacity and a quick refusal a second time",
          fmt("%zu held (first time %zu), then %s after %.0f ms", second.held.size(), capacity,
              second.first_miss.kind.c_str(), second.first_miss.ms));
    for (int fd : second.held) {
        close(fd);
    }
    const long after_fds = wait_fds_at_most(server, base_fds, 5s);
    check(after_fds == base_fds, "descriptor limit: descriptors back to the start",
          fmt("%ld at start, %ld after", base_fds, after_fds));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// watch: the probe and a record of every other connection's life, while an attack runs

// One TCP socket of the namespace: local and remote address and port, and its state.
struct TcpLine {
    std::uint32_t local_ip = 0;  // as stored, in network order
    // Ports are stored in host order, unlike the addresses, so they can be compared with kPort as
    // they are.
    unsigned local_port = 0;
    std::uint32_t remote_ip = 0;
    unsigned remote_port = 0;
    unsigned state = 0;
};

// The values are those of the Linux kernel, counted up from 1 to 11, and are compared with the
// state byte of the dump. The order must stay as it is.
enum TcpState : unsigned {
    ESTABLISHED = 1, SYN_SENT, SYN_RECV, FIN_WAIT1, FIN_WAIT2, TIME_WAIT, CLOSE, CLOSE_WAIT,
    LAST_ACK, LISTEN, CLOSING
};

// Lists every IPv4 TCP socket through a socket-diagnostics dump. Unlike /proc/net/tcp, which
// can take seconds to read while a flood of connections is being set up, the dump takes a few
// milliseconds for thousands of sockets, so that births and deaths are seen when they happen.
void read_tcp_table(std::vector<TcpLine>& lines) {
    lines.clear();
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return;
    }
    // Header and request are sent as one message and must lie directly behind each other. The
    // fields that are not set below stay zero, so no address or port narrows the list.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // One bit for each state, all set: sockets that are closing matter here as much as open ones,
    // since they show who closed first.
    ask.request.idiag_states = ~0U;
    if (send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
        close(fd);
        return;
    }
    // Aligned because the message headers are read in place. Each thread keeps one buffer between
    // calls, which spares the stack 64 KiB.
    alignas(nlmsghdr) static thread_local char buffer[1 << 16];
    for (bool done = false; !done;) {
        pollfd p{fd, POLLIN, 0};
        // The dump comes in several datagrams and ends with a message of its own. If nothing
        // arrives for 2 s, the lines read so far are what the caller gets.
        if (poll(&p, 1, 2000) != 1) {
            break;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        auto length = static_cast<unsigned>(n);
        // NLMSG_NEXT also lowers `length` by the size of the message it leaves, so `length` must
        // be a variable, and NLMSG_OK then ends the walk at the end of the datagram.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            lines.push_back({msg->id.idiag_src[0], ntohs(msg->id.idiag_sport), msg->id.idiag_dst[0],
                             ntohs(msg->id.idiag_dport), msg->idiag_state});
        }
    }
    close(fd);
}

// The life of one attack connection, keyed by the client's port.
struct Life {
    // Both times are those of the samples in which the change was first seen, so a life is known
    // to about 100 ms.
    Clock::time_point born{};
    Clock::time_point ended{};
    bool over = false;
    char closer = '?';  // 's' the server closed first, 'c' the client, 'r' both vanished (reset)
};

// Reads the socket table every 100 ms while the probe runs, and follows each connection by its
// client port from first sight to its end. Afterwards it sorts the lives by who closed. Passing 0
// for the expected expiry leaves out the last check.
int run_watch(double seconds, const std::string& label, pid_t server, std::size_t sockets,
              double expect_expiry_s) {
    const long base_fds = fd_count(server);
    Probe probe(50ms, false);
    probe.start();
    std::uint32_t probe_ip = 0;
    inet_pton(AF_INET, Probe::kSource, &probe_ip);

    // Client and server share the namespace, so one connection shows up as two sockets. The
    // client's port joins them. A closed connection stays here until its port has left the table,
    // so that sockets in TIME_WAIT are not counted as new.
    std::unordered_map<unsigned, Life> live;
    std::vector<Life> finished;
    std::vector<TcpLine> table;
    std::size_t peak = 0;
    long peak_fds = 0;
    std::size_t samples = 0;
    double slowest_sample_ms = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        const auto now = Clock::now();
        read_tcp_table(table);
        // 'a' stands for a connection with no sign of closing. The value 0 exists only for a
        // moment, when the port is first entered.
        std::unordered_map<unsigned, char> seen;  // client port -> closer verdict or 0
        std::unordered_set<unsigned> established_ports;
        for (const TcpLine& t : table) {
            const bool server_side = t.local_port == kPort && t.state != LISTEN;
            const bool client_side = t.remote_port == kPort;
            // Leaves out the listener, sockets of other services, and the probe, which is known by
            // its address at whichever end is the client's.
            if ((!server_side && !client_side) || (server_side ? t.remote_ip : t.local_ip) == probe_ip) {
                continue;
            }
            const unsigned port = server_side ? t.remote_port : t.local_port;
            char verdict = 0;
            switch (t.state) {
            case ESTABLISHED:
            case SYN_SENT:
            case SYN_RECV:
                // Only the server's end is counted, so a connection whose two sockets are both in
                // the table counts once.
                if (server_side && t.state == ESTABLISHED) established_ports.insert(port);
                break;
            case FIN_WAIT1:
            case FIN_WAIT2:
            case TIME_WAIT:
            case CLOSING:
                // These states belong to the side that sent its end first, and the next group to
                // the side that received it. A server socket in FIN_WAIT2 and a client socket in
                // CLOSE_WAIT thus both give 's'.
                verdict = server_side ? 's' : 'c';  // this side closed first
                break;
            case CLOSE_WAIT:
            case LAST_ACK:
                verdict = server_side ? 'c' : 's';  // the other side closed first
                break;
            default:
                break;
            }
            char& slot = seen[port];
            // A verdict replaces 'a', and the first verdict stays. If the client's socket still
            // looks established while the server's is in FIN_WAIT1, the port gets 's' in whatever
            // order the two lines come.
            if (slot == 0 || slot == 'a') slot = verdict == 0 ? 'a' : verdict;
        }
        peak = std::max(peak, established_ports.size());
        peak_fds = std::max(peak_fds, fd_count(server));
        for (const auto& [port, verdict] : seen) {
            auto it = live.find(port);
            if (it == live.end()) {
                // A connection first seen when it is already closing is not entered, because its
                // beginning is not known and its life could not be measured.
                if (verdict == 'a') {
                    live[port] = Life{now, {}, false, '?'};
                }
                continue;
            }
            Life& life = it->second;
            if (!life.over && verdict != 'a') {
                life.over = true;
                life.ended = now;
                life.closer = verdict;
            } else if (life.over && verdict == 'a' && now - life.ended > 1s) {
                // The port was taken again by a new connection.
                finished.push_back(life);
                life = Life{now, {}, false, '?'};
            }
        }
        for (auto it = live.begin(); it != live.end();) {
            // The port is gone from the table. If no closing state was seen before, the connection
            // ended without one, as a reset does, and the time of this sample is taken as its end.
            if (seen.find(it->first) == seen.end()) {
                if (!it->second.over) {
                    it->second.over = true;
                    it->second.ended = now;
                    it->second.closer = 'r';
                }
                finished.push_back(it->second);
                it = live.erase(it);
            } else {
                ++it;
            }
        }
        ++samples;
        slowest_sample_ms = std::max(slowest_sample_ms, ms_between(now, Clock::now()));
        // Counted from the start of the pass, so a slow read of the table shortens the sleep and
        // not the rate of samples, as long as it stays below 100 ms.
        std::this_thread::sleep_until(now + 100ms);
    }
    probe.stop();
    const auto stop = Clock::now();
    std::vector<double> by_server, by_client, by_reset, still_open;
    for (const auto& [port, life] : live) {
        finished.push_back(life);
    }
    for (const Life& life : finished) {
        // A connection still open is counted up to the moment the watch ended, so its figure is a
        // lower bound for its life.
        const double lived = std::chrono::duration<double>((life.over ? life.ended : stop) - life.born).count();
        if (!life.over) still_open.push_back(lived);
        else if (life.closer == 's') by_server.push_back(lived);
        else if (life.closer == 'c') by_client.push_back(lived);
        else by_reset.push_back(lived);
    }
    const auto lifetimes = [](const char* what, const std::vector<double>& v) {
        const Percentiles p = percentiles(v);
        return p.count == 0 ? fmt("%s 0", what)
                            : fmt("%s %zu (lived median %.1f s, p99 %.1f s, max %.1f s)", what, p.count, p.p50, p.p99, p.max);
    };
    const long after_fds = wait_fds_at_most(server, base_fds, 5s);
    figure(fmt("%s: attack sockets seen %zu, at most %zu established at once; server descriptors at most %ld; socket table read every 100 ms, slowest read %.0f ms",
               label.c_str(), finished.size(), peak, peak_fds, slowest_sample_ms));
    figure(fmt("%s: attack sockets ", label.c_str()) + lifetimes("closed by the server", by_server) + ", " +
           lifetimes("closed by the client", by_client) + ", " +
           lifetimes("reset (by either side)", by_reset) + ", " +
           lifetimes("still open at the end", still_open));
    figure(fmt("%s: probe ", label.c_str()) + describe_probe("GET / on a fresh connection every 50 ms", probe.fresh()));
    figure(fmt("%s: probe ", label.c_str()) + describe_probe("GET / on a kept-alive connection every 50 ms", probe.kept()));
    const Percentiles fresh = percentiles(probe.fresh().latencies_ms);
    const Percentiles kept = percentiles(probe.kept().latencies_ms);
    check(alive(server) && probe.fresh().failures == 0 && probe.kept().failures == 0 && fresh.count > 0 &&
              kept.count > 0 && fresh.p99 < 1000 && kept.p99 < 1000,
          label + ": probe answered throughout, p99 under 1 s",
          fmt("fresh p99 %.1f ms, %zu failures; kept-alive p99 %.1f ms, %zu failures%s", fresh.p99,
              probe.fresh().failures, kept.p99, probe.kept().failures,
              probe_failures(probe.fresh(), probe.kept()).c_str()));
    // Whole-number form of "at least 90 percent": of 1000 sockets asked, 900 must have been open
    // together. With the default of 0 sockets it holds without an attack.
    check(peak * 10 >= sockets * 9, label + ": the attack's sockets were all connected at once",
          fmt("at most %zu established at once, %zu asked", peak, sockets));
    check(after_fds <= base_fds, label + ": server released the attack's connections once it ended",
          fmt("%ld descriptors before, %ld five seconds after", base_fds, after_fds));
    if (expect_expiry_s > 0) {
        // The attackers close nothing before the attack ends, so a reset before then is the
        // server's too: a server that closes with unread input resets instead of ending cleanly.
        std::vector<double> ended = by_server;
        ended.insert(ended.end(), by_reset.begin(), by_reset.end());
        const Percentiles p = percentiles(ended);
        const std::size_t total = finished.size();
        // At least 95 percent must have been ended by the server. For an expected 10 s, the median
        // must lie between 9 and 13 s and no life may be longer than 15 s, which leaves room for
        // the server's timer and the 100 ms between samples.
        check(total > 0 && p.count * 100 >= total * 95 && p.p50 >= expect_expiry_s - 1 &&
                  p.p50 <= expect_expiry_s + 3 && p.max <= expect_expiry_s + 5,
              label + fmt(": attack sockets closed by the server after about %.0f s", expect_expiry_s),
              fmt("%zu of %zu closed by the server or reset, lived median %.1f s, max %.1f s (expected %.0f s, median within -1/+3 s, none past +5 s)",
                  p.count, total, p.p50, p.max, expect_expiry_s));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// budget: many connections, each trickling a body just under 1 MiB, asking more of the server
// than its memory budget holds, while the probe asks throughout

long hwm_kib(pid_t pid) {
    // The kernel keeps this highest value itself, so it includes peaks between two readings of
    // rss_kib. It covers the whole life of the process, so memory used before the phase counts as
    // well.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// The server's default budget, worked out as it does: a quarter of the smaller of physical
// memory and its cgroup's memory.max (and those above it), at most 1 GiB.
std::uint64_t default_budget_of(pid_t server) {
    // Starts at the largest value, so that each limit found can only lower it.
    std::uint64_t memory = UINT64_MAX;
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.starts_with("MemTotal:")) {
            memory = std::strtoull(line.c_str() + 9, nullptr, 10) * 1024;
        }
    }
    std::ifstream cgroup("/proc/" + std::to_string(server) + "/cgroup");
    while (std::getline(cgroup, line)) {
        if (!line.starts_with("0::")) continue;
        // Goes up one level per turn: "/a/b", then "/a", then "/", where the loop ends without
        // reading a file for the root. The name is kept absolute by leaving one character when the
        // last slash is the first.
        for (std::string path = line.substr(3); !path.empty() && path != "/";
             path.resize(path.rfind('/') == 0 ? 1 : path.rfind('/'))) {
            std::ifstream max("/sys/fs/cgroup" + path + "/memory.max");
            std::string value;
            if (std::getline(max, value) && value != "max" && !value.empty()) {
                memory = std::min<std::uint64_t>(memory, std::strtoull(value.c_str(), nullptr, 10));
            }
        }
    }
    // With 512 MiB the budget is 128 MiB; with 8 GiB a quarter would be 2 GiB, and the cap makes
    // it 1 GiB.
    return std::min<std::uint64_t>(memory / 4, std::uint64_t{1} << 30);
}

// run_budget compares a refusal with this text byte for byte, including the length of 19 and the
// order of the headers, so it must change together with the server's answer.
const std::string kUnavailableAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\nService Unavailable";

// The status lines of the access log that say 503 (the combined format: the request line in
// quotes, then the status).
std::size_t logged_unavailable(const std::string& path) {
    std::ifstream log(path);
    std::string line;
    std::size_t count = 0;
    while (std::getline(log, line)) {
        // The quote that closes the request line comes first in the pattern, so a 503 in a path or
        // as the size of an answer does not count.
        if (line.find("\" 503 ") != std::string::npos) ++count;
    }
    return count;
}

int run_budget(int connections, std::size_t body_bytes, std::size_t piece_bytes, int interval_ms,
               double seconds, std::uint64_t budget, const std::string& access_log, pid_t server) {
    struct Upload {
        int fd = -1;
        int stage = 0;  // 0 waits to connect, 1 connecting, 2 sending the body, 3 awaiting the answer
        std::size_t sent = 0;
        Clock::time_point next{};
        std::string in;
    };
    const std::string head = fmt("POST /users HTTP/1.1\r\nHost: load\r\nContent-Length: %zu\r\n\r\n", body_bytes);
    const std::string body(body_bytes, 'b');
    // The server echoes the first 100 bytes of the body, so this matches only if body_bytes is at
    // least 100.
    const std::string created = created_answer(std::string(100, 'b'));
    std::vector<Upload> uploads(static_cast<std::size_t>(connections));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    Errors errors;
    std::size_t accepted = 0;
    std::size_t unavailable = 0;
    std::size_t attempts = 0;
    long peak_rss = 0;
    const long base_rss = rss_kib(server);

    Probe probe(20ms, true);
    probe.start();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Connections start spread over the first second, so that the listener's queue is not what
    // is measured.
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        // With 1000 connections they start 1 ms apart.
        uploads[i].next = start + std::chrono::microseconds(1'000'000 * i / uploads.size());
    }
    // Ends one upload and books the next on the same slot, so the number of uploads at work stays
    // near `connections` for the whole phase. The time is set after the reset, which would
    // otherwise wipe it.
    const auto finish = [&](std::size_t i, Clock::time_point retry_at) {
        Upload& u = uploads[i];
        if (u.fd >= 0) {
            close(u.fd);
        }
        u = Upload{};
        u.next = retry_at;
    };
    std::vector<epoll_event> events(1024);
    auto last_sample = start;
    while (Clock::now() < deadline) {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < uploads.size(); ++i) {
            Upload& u = uploads[i];
            if (u.stage == 0 && now >= u.next) {
                std::string error;
                // A slot waits a second after a connect that could not be started, so a lasting
                // failure does not fill the error count in a tight loop.
                u.fd = start_connect(error);
                if (u.fd < 0) {
                    errors.add(fmt("upload %zu: %s", i, error.c_str()));
                    u.next = now + 1s;
                    continue;
                }
                u.stage = 1;
                ++attempts;
                epoll_event ev{};
                ev.events = EPOLLOUT;
                ev.data.u64 = i;
                epoll_ctl(ep, EPOLL_CTL_ADD, u.fd, &ev);
            } else if (u.stage == 2 && now >= u.next) {
                const std::size_t want = std::min(piece_bytes, body.size() - u.sent);
                // The body goes out by the clock and not by epoll, which watches for incoming
                // bytes meanwhile. A refusal that comes in the middle of the body is therefore
                // seen at once.
                const ssize_t n = send(u.fd, body.data() + u.sent, want, MSG_NOSIGNAL);
                if (n > 0) {
                    u.sent += static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // A refused upload may be reset once the server stops draining it; its
                    // answer, if it came, is read below.
                    u.stage = 3;
                    continue;
                }
                // Added to the planned time, not to the present one, so the average rate holds
                // when a pass is late. With the defaults a body of 1,000,000 bytes takes 62 pieces
                // and about 6.1 s, and many uploads are therefore half done at the same moment.
                u.next += std::chrono::milliseconds(interval_ms);
                if (u.sent == body.size()) {
                    u.stage = 3;
                }
            }
        }
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 5);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
            Upload& u = uploads[i];
            if (u.stage == 1) {
                if (const int so_error = connect_result(u.fd); so_error != 0) {
                    errors.add(fmt("upload %zu: connect: %s", i, std::strerror(so_error)));
                    finish(i, Clock::now() + 1s);
                    continue;
                }
                std::string error;
                if (!send_all(u.fd, head, Clock::now() + 2s, error)) {
                    errors.add(fmt("upload %zu: %s", i, error.c_str()));
                    finish(i, Clock::now() + 1s);
                    continue;
                }
                u.stage = 2;
                u.next = Clock::now();
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                epoll_ctl(ep, EPOLL_CTL_MOD, u.fd, &ev);
                continue;
            }
            char buf[4096];
            const ssize_t got = recv(u.fd, buf, sizeof buf, 0);
            if (got > 0) {
                u.in.append(buf, static_cast<std::size_t>(got));
            } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            // Looked at before the end of the stream or an error is judged, so an answer that is
            // complete is counted even when the connection ends right behind it.
            if (u.in == kUnavailableAnswer) {
                ++unavailable;
                finish(i, Clock::now() + 1s);  // as Retry-After asks
            } else if (u.in == created) {
                ++accepted;
                // A new upload starts at once after an accepted one, which keeps the pressure on
                // the budget; only refusals and errors wait.
                finish(i, Clock::now());
            } else if (got <= 0 || (!std::string_view(kUnavailableAnswer).starts_with(u.in) &&
                                    !std::string_view(created).starts_with(u.in))) {
                errors.add(fmt("upload %zu after %zu body bytes: %s \"%s\"", i, u.sent,
                               got == 0 ? "end of stream" : got < 0 ? std::strerror(errno) : "wrong answer",
                               printable(u.in).c_str()));
                finish(i, Clock::now() + 1s);
            }
        }
        if (Clock::now() - last_sample >= 100ms) {
            last_sample = Clock::now();
            peak_rss = std::max(peak_rss, rss_kib(server));
        }
    }
    probe.stop();
    std::size_t open_at_end = 0;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        // Must be counted before finish() resets the stage. The log check needs this number.
        if (uploads[i].stage >= 2) ++open_at_end;
        finish(i, Clock::now());
    }
    close(ep);
    const long hwm = hwm_kib(server);
    // In KiB, to compare with VmHWM: a budget of 1 GiB gives 1048576 + 65536 = 1114112. The 64 MiB
    // are for what the server uses outside its budget.
    const auto limit_kib = static_cast<long>((budget + (std::uint64_t{64} << 20)) / 1024);
    figure(fmt("%d connections uploading %zu-byte bodies in %zu-byte pieces every %d ms for %.0f s, budget %llu bytes",
               connections, body_bytes, piece_bytes, interval_ms, seconds, static_cast<unsigned long long>(budget)));
    figure(fmt("uploads: %zu started, %zu accepted (201), %zu refused (503), %zu still open at the end",
               attempts, accepted, unavailable, open_at_end));
    figure(fmt("server memory: VmHWM %ld KiB (limit budget + 64 MiB = %ld KiB), VmRSS %ld KiB before, peak seen %ld KiB",
               hwm, limit_kib, base_rss, peak_rss));
    figure(describe_probe("fresh-connection probe", probe.fresh()));
    figure(describe_probe("kept-alive probe", probe.kept()));
    // At least one upload must have been accepted, so a server that refuses everything does not
    // pass.
    check(errors.count() == 0 && accepted > 0, "every upload answered 201 or 503",
          fmt("%zu accepted, %zu refused, %zu errors%s", accepted, unavailable, errors.count(), errors.summary().c_str()));
    check(hwm > 0 && hwm < limit_kib, "server's peak memory stays under the budget plus 64 MiB",
          fmt("VmHWM %ld KiB, limit %ld KiB", hwm, limit_kib));
    check(probe.fresh().failures == 0 && probe.kept().failures == 0, "probe answered throughout the uploads",
          describe_probe("fresh", probe.fresh()) + "; " + describe_probe("kept", probe.kept()) +
              probe_failures(probe.fresh(), probe.kept()));
    if (!access_log.empty()) {
        std::this_thread::sleep_for(500ms);  // the server flushes its log within 100 ms
        const std::size_t logged = logged_unavailable(access_log);
        // The log may hold more refusals than were received here, but at most one for each upload
        // that was cut off at the end, before its answer was read.
        check(logged >= unavailable && logged <= unavailable + open_at_end, "access log has a line for each 503",
              fmt("%zu lines with status 503, %zu refusals received, %zu uploads open at the end", logged,
                  unavailable, open_at_end));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// hoard: many connections each send most of a header block and never its end, asking the server
// to hold more than its memory budget, while the probe asks throughout and an honest client
// posts a body now and then

int run_hoard(int connections, std::size_t head_bytes, double seconds, std::uint64_t budget, pid_t server) {
    std::string head = "GET / HTTP/1.1\r\nHost: load\r\nX-Hoard: ";
    // The padding is part of a header value and no line end follows, so the server cannot regard
    // the block as finished. If head_bytes is smaller than the fixed start, the start stays whole.
    head.resize(std::max(head.size(), head_bytes), 'h');
    constexpr std::size_t kPostBody = 20'000;
    const std::string post = fmt("POST /users HTTP/1.1\r\nHost: load\r\nContent-Length: %zu\r\n\r\n", kPostBody) +
                             std::string(kPostBody, 'p');
    const std::string created = created_answer(std::string(100, 'p'));
    struct Hoarder {
        // A slot that was closed is not used again, so the number of hoarders can only fall after
        // the first second.
        int fd = -1;
        int stage = 0;  // 0 waits to connect, 1 connecting, 2 holding its header block, 3 closed by the server
    };
    std::vector<Hoarder> hoarders(static_cast<std::size_t>(connections));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    Errors errors;
    Errors post_errors;
    std::size_t holding = 0;
    std::size_t peak_holding = 0;
    std::size_t closed_by_server = 0;
    std::size_t posts = 0;
    std::size_t posts_created = 0;
    std::vector<double> post_ms;
    long peak_rss = 0;
    const long base_rss = rss_kib(server);

    Probe probe(20ms, true);
    probe.start();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Connections start spread over the first second; the first post comes once they all have.
    const auto wave = 1s;
    // The first post is due 1.5 s after the start. A run shorter than that makes no post, and the
    // check below fails for it.
    auto next_post = start + wave + 500ms;
    std::size_t next_connect = 0;
    std::vector<epoll_event> events(1024);
    auto last_sample = start;
    while (Clock::now() < deadline) {
        const auto now = Clock::now();
        // Connect number k of N is due k/N seconds after the start: 10000 connections are 0.1 ms
        // apart. One pass opens as many as have fallen due, so a slow pass catches up.
        while (next_connect < hoarders.size() &&
               now >= start + wave * static_cast<long>(next_connect) / static_cast<long>(hoarders.size())) {
            Hoarder& h = hoarders[next_connect];
            std::string error;
            h.fd = start_connect(error);
            if (h.fd < 0) {
                errors.add(fmt("hoarder %zu: %s", next_connect, error.c_str()));
            } else {
                h.stage = 1;
                epoll_event ev{};
                ev.events = EPOLLOUT;
                ev.data.u64 = next_connect;
                epoll_ctl(ep, EPOLL_CTL_ADD, h.fd, &ev);
            }
            ++next_connect;
        }
        // The post runs on this same thread and can hold the loop for a few seconds. The hoarders
        // need nothing during that time, and the events wait in epoll. The next post is counted
        // from this one, so delayed posts do not pile up.
        if (now >= next_post) {
            next_post = now + 1s;
            ++posts;
            const auto began = Clock::now();
            std::string error;
            const int fd = dial(error, 2s);
            if (fd >= 0 && send_all(fd, post, began + 2s, error)) {
                error = read_expected(fd, created, began + 2s);
            }
            if (fd >= 0) close(fd);
            if (error.empty()) {
                ++posts_created;
                post_ms.push_back(ms_between(began, Clock::now()));
            } else {
                post_errors.add(fmt("post at +%.1f s: %s", std::chrono::duration<double>(began - start).count(),
                                    error.c_str()));
            }
        }
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 5);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
            Hoarder& h = hoarders[i];
            if (h.stage == 1) {
                if (const int so_error = connect_result(h.fd); so_error != 0) {
                    errors.add(fmt("hoarder %zu: connect: %s", i, std::strerror(so_error)));
                    close(h.fd);
                    h = Hoarder{-1, 3};
                    continue;
                }
                // The header block, all but its end, in one send: far less than the socket takes.
                if (send(h.fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
                    errors.add(fmt("hoarder %zu: send: %s", i, std::strerror(errno)));
                }
                h.stage = 2;
                ++holding;
                peak_holding = std::max(peak_holding, holding);
                epoll_event ev{};
                // EPOLLRDHUP reports that the peer has shut its sending side, so a close by the
                // server is noticed without any bytes coming in.
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u64 = i;
                epoll_ctl(ep, EPOLL_CTL_MOD, h.fd, &ev);
                continue;
            }
            // The server closed it: with no answer, or with one, which is counted as an error.
            char buf[512];
            const ssize_t got = recv(h.fd, buf, sizeof buf, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (got > 0) {
                errors.add(fmt("hoarder %zu: answered \"%s\"", i, printable(std::string(buf, static_cast<std::size_t>(got))).c_str()));
            }
            // One read decides: whatever it was, the connection is given up. `holding` falls here
            // and nowhere else, so its final value is the number still held at the end.
            close(h.fd);
            h = Hoarder{-1, 3};
            --holding;
            ++closed_by_server;
        }
        if (Clock::now() - last_sample >= 100ms) {
            last_sample = Clock::now();
            peak_rss = std::max(peak_rss, rss_kib(server));
        }
    }
    probe.stop();
    for (Hoarder& h : hoarders) {
        if (h.fd >= 0) close(h.fd);
    }
    close(ep);
    const long hwm = hwm_kib(server);
    // A budget of 16 MiB gives 16384 + 32768 = 49152 KiB as the limit.
    const auto limit_kib = static_cast<long>((budget + (std::uint64_t{32} << 20)) / 1024);
    const Percentiles fresh = percentiles(probe.fresh().latencies_ms);
    const Percentiles kept = percentiles(probe.kept().latencies_ms);
    const Percentiles post_p = percentiles(post_ms);
    figure(fmt("%d connections each sending %zu bytes of a header block without its end, over %.0f s, budget %llu bytes",
               connections, head.size(), seconds, static_cast<unsigned long long>(budget)));
    figure(fmt("hoarders: at most %zu held at once, %zu closed by the server, %zu still held at the end", peak_holding,
               closed_by_server, holding));
    figure(fmt("server memory: VmHWM %ld KiB (limit budget + 32 MiB = %ld KiB), VmRSS %ld KiB before, peak seen %ld KiB",
               hwm, limit_kib, base_rss, peak_rss));
    figure(fmt("posts of a %zu-byte body, one a second: %zu of %zu answered 201, median %.2f ms, max %.1f ms", kPostBody,
               posts_created, posts, post_p.p50, post_p.max));
    figure(describe_probe("fresh-connection probe", probe.fresh()));
    figure(describe_probe("kept-alive probe", probe.kept()));
    check(errors.count() == 0, "hoarders connected, and none was answered", fmt("%zu errors%s", errors.count(), errors.summary().c_str()));
    check(hwm > 0 && hwm < limit_kib, "server's peak memory stays under the budget plus 32 MiB",
          fmt("VmHWM %ld KiB, limit %ld KiB", hwm, limit_kib));
    check(posts > 0 && posts_created == posts, "every post answered 201 beside the hoard",
          fmt("%zu of %zu%s", posts_created, posts, post_errors.summary().c_str()));
    // Stricter than the other phases: 50 ms for the 99th percentile, and both probes must have
    // answers, since a percentile of no samples is 0 and would pass.
    check(probe.fresh().failures == 0 && probe.kept().failures == 0 && fresh.count > 0 && kept.count > 0 &&
              fresh.p99 < 50 && kept.p99 < 50,
          "probe answered throughout the hoard, p99 under 50 ms",
          fmt("fresh p99 %.2f ms, %zu failed; kept-alive p99 %.2f ms, %zu failed%s", fresh.p99, probe.fresh().failures,
              kept.p99, probe.kept().failures, probe_failures(probe.fresh(), probe.kept()).c_str()));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// An upgrade's new worker stopped before it runs a single instruction of its own

// Traces master `master` (its forks and its re-execution), sends it SIGHUP, and leaves the first
// child it forks after re-executing stopped by SIGSTOP from the moment it exists: that worker can
// never report ready, whatever the timing. Children forked before the re-execution (the check of
// the new program) go on untouched. Prints the stopped worker's pid; exits 1 when none came
// within 15 s. Leaving detaches from every process still traced.
int run_stop_new_worker(pid_t master) {
    alarm(15);  // the default action ends this process, which detaches it from the master
    // Seizing attaches without stopping the master. With these options each new child is traced
    // from its birth and begins in a stop, and a fork or a re-execution is reported as an event.
    // It must come before the SIGHUP, or the first fork could be missed.
    if (ptrace(PTRACE_SEIZE, master, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC)) == -1) {
        std::fprintf(stderr, "ptrace seize %d: %s\n", master, std::strerror(errno));
        return 1;
    }
    if (kill(master, SIGHUP) == -1) {
        std::fprintf(stderr, "kill -HUP %d: %s\n", master, std::strerror(errno));
        return 1;
    }
    bool executed = false;
    // A child's first stop and the master's fork event can arrive in either order. The first to
    // come is noted here or in `waiting`, and the second one calls release().
    std::unordered_map<pid_t, bool> forked;  // child -> forked after the re-execution
    std::unordered_set<pid_t> waiting;       // children in their first stop, not yet known
    // Returns true only for the worker that was looked for and has been left stopped. For other
    // children it detaches, which lets them run on, and the search continues.
    const auto release = [&](pid_t child, bool after_exec) {
        if (!after_exec) {
            if (ptrace(PTRACE_DETACH, child, nullptr, nullptr) == -1) {
                std::fprintf(stderr, "ptrace detach %d: %s\n", child, std::strerror(errno));
            }
            return false;
        }
        // A signal given to PTRACE_DETACH is lost from this kind of stop: SIGSTOP is queued
        // first, and taken before the child returns to its own code.
        if (kill(child, SIGSTOP) == -1 || ptrace(PTRACE_DETACH, child, nullptr, nullptr) == -1) {
            std::fprintf(stderr, "stopping %d: %s\n", child, std::strerror(errno));
            return false;
        }
        std::printf("%d\n", child);
        return true;
    };
    for (;;) {
        int status = 0;
        // Waits for the master and its children alike, as all are traced by this process. __WALL
        // includes children of every kind, also those made by clone.
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid == -1) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "waitpid: %s\n", std::strerror(errno));
            return 1;
        }
        if (!WIFSTOPPED(status)) {
            if (pid == master) {
                std::fprintf(stderr, "the master ended\n");
                return 1;
            }
            continue;
        }
        // For a ptrace event the bits above the normal status hold its number. An ordinary stop by
        // a signal has 0 there.
        const int event = status >> 16;
        if (pid != master) {
            const auto known = forked.find(pid);
            if (known == forked.end()) {
                waiting.insert(pid);  // its parent's fork event is still to come
            } else if (release(pid, known->second)) {
                return 0;
            }
            continue;
        }
        // An event stop shows SIGTRAP, which was never sent to the master and must not be handed
        // on, since its default action would end it. The value therefore stays 0 for events.
        int signal_to_pass = 0;
        if (event == PTRACE_EVENT_EXEC) {
            executed = true;
        } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK) {
            unsigned long child = 0;
            if (ptrace(PTRACE_GETEVENTMSG, master, nullptr, &child) == -1) {
                std::fprintf(stderr, "ptrace geteventmsg: %s\n", std::strerror(errno));
                return 1;
            }
            const auto child_pid = static_cast<pid_t>(child);
            // Records the state at the time of the fork: a child made before the re-execution
            // stays in that class even if its first stop is seen afterwards.
            forked[child_pid] = executed;
            if (waiting.erase(child_pid) != 0 && release(child_pid, executed)) {
                return 0;
            }
        } else if (event == 0) {
            signal_to_pass = WSTOPSIG(status);  // a signal on its way to the master: pass it on
        }
        // The master stands still at each stop until this call, so every branch above that does
        // not leave the function must come through here.
        if (ptrace(PTRACE_CONT, master, nullptr, reinterpret_cast<void*>(static_cast<long>(signal_to_pass))) == -1) {
            std::fprintf(stderr, "ptrace cont: %s\n", std::strerror(errno));
            return 1;
        }
    }
}

// ---------------------------------------------------------------------------------------------

struct Args {
    std::map<std::string, std::string> values;
    std::string get(const std::string& name, const std::string& fallback = "") const {
        const auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    // The fallback applies when the option is missing or empty. Text that is not a number gives 0,
    // as strtol does.
    long number(const std::string& name, long fallback) const {
        const std::string text = get(name);
        return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // A write to a pipe or socket whose reader has gone then returns an error instead of ending
    // the process in the middle of a phase.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s hold|soak|misbehave|fdlimit|watch|budget|hoard|stop-new-worker [--name value ...]\n", argv[0]);
        return 2;
    }
    const std::string command = argv[1];
    Args args;
    // Options come in pairs of name and value, so a last name without a value is not taken up.
    // When a name is repeated, the last value counts.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (!name.starts_with("--")) {
            std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
            return 2;
        }
        args.values[name.substr(2)] = argv[i + 1];
    }
    const auto server = static_cast<pid_t>(args.number("server-pid", 0));
    // The sign is tested first because kill treats 0 and negative numbers as process groups, and
    // signal 0 to the caller's own group would succeed.
    if (server <= 0 || !alive(server)) {
        std::fprintf(stderr, "--server-pid must name the running server\n");
        return 2;
    }
    // The return value of the phases is not used, since their verdicts reach the exit status
    // through any_failure.
    if (command == "hold") {
        run_hold(static_cast<int>(args.number("connections", 2000)), server);
    } else if (command == "soak") {
        run_soak(static_cast<std::uint64_t>(args.number("requests", 50000)),
                 static_cast<int>(args.number("connections", 50)), static_cast<int>(args.number("threads", 4)),
                 static_cast<std::uint64_t>(args.number("seed", 1)), server, args.number("rss-tolerance-kib", 512));
    } else if (command == "misbehave") {
        run_misbehave(static_cast<int>(args.number("rounds", 100)), server);
    } else if (command == "fdlimit") {
        run_fdlimit(server);
    } else if (command == "budget") {
        const std::string budget = args.get("budget-bytes", "default");
        run_budget(static_cast<int>(args.number("connections", 1000)),
                   static_cast<std::size_t>(args.number("body-bytes", 1'000'000)),
                   static_cast<std::size_t>(args.number("piece-bytes", 16384)),
                   static_cast<int>(args.number("interval-ms", 100)),
                   std::strtod(args.get("seconds", "8").c_str(), nullptr),
                   budget == "default" ? default_budget_of(server) : std::strtoull(budget.c_str(), nullptr, 10),
                   args.get("access-log"), server);
    } else if (command == "hoard") {
        run_hoard(static_cast<int>(args.number("connections", 10000)),
                  static_cast<std::size_t>(args.number("head-bytes", 8100)),
                  std::strtod(args.get("seconds", "6").c_str(), nullptr),
                  std::strtoull(args.get("budget-bytes", "16777216").c_str(), nullptr, 10), server);
    } else if (command == "stop-new-worker") {
        // This command makes no checks, so its own result becomes the exit status.
        return run_stop_new_worker(server);
    } else if (command == "watch") {
        run_watch(std::strtod(args.get("seconds", "10").c_str(), nullptr), args.get("label", "attack"), server,
                  static_cast<std::size_t>(args.number("sockets", 0)), std::strtod(args.get("expect-expiry-s", "0").c_str(), nullptr));
    } else {
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    }
    // Status 1 means that a check failed; 2 is kept for wrong arguments, so the caller can tell
    // the two apart.
    return any_failure ? 1 : 0;
}
