#include <hs/processes/supervisor.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include <hs/server/epoll_socket.h>
#include <hs/processes/service_manager.h>
#include "processes/messages.h"
#include "transport/tls_ticket_keys.h"

namespace hs {

namespace {

// What a master hands to the image it re-executes into: the sockets of each slot ("3,4;5,6":
// slots separated by ';', a slot's sockets by ','), and the workers ("101,102;99": the worker of
// each slot, -1 for none, then after ';' those already draining).
constexpr char kSocketsVariable[] = "HTTP_SERVER_SOCKETS";
constexpr char kWorkersVariable[] = "HTTP_SERVER_WORKERS";
// ... and the descriptor of the memory file of the TLS ticket keys, so that tickets issued before
// the upgrade open after it.
constexpr char kTicketKeysVariable[] = "HTTP_SERVER_TICKET_KEYS";
// A drain that outlasts its timeout by this much is ended with SIGKILL.
constexpr std::uint32_t kStopMarginMs = 2000;
// The environment variable that tells the program it runs as an upgrade's check.
constexpr char kCheckVariable[] = "HTTP_SERVER_CHECK";
// What the master keeps of a check's standard error, for its report.
constexpr std::size_t kCheckOutputBytes = 512;

std::uint32_t monotonic_ms() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail with a valid clock and pointer
    return static_cast<std::uint32_t>(now.tv_sec) * 1000u +
           static_cast<std::uint32_t>(now.tv_nsec / 1'000'000);
}

bool reached(std::uint32_t now, std::uint32_t deadline) {
    return static_cast<std::int32_t>(now - deadline) >= 0;
}

int ms_until(std::uint32_t now, std::uint32_t deadline) {
    return reached(now, deadline) ? 0 : static_cast<int>(deadline - now);
}

void report(const std::string& line) {
    report_line(line);
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("was killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    return "stopped";
}

void notify(std::string_view state) {
    std::string error;
    if (!notify_service_manager(state, error)) {
        report("service manager: " + error);
    }
}

bool set_close_on_exec(int fd, bool on) {
    int flags = fcntl(fd, F_GETFD);
    return flags != -1 && fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC) != -1;
}

// The numbers joined with ',' onto `text`.
template <typename Number>
void append_list(std::string& text, const std::vector<Number>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += std::to_string(values[i]);
    }
}

// "1,2,3" into numbers; false when any is not one.
template <typename Number>
bool parse_list(std::string_view text, std::vector<Number>& values) {
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        Number value{};
        auto [at, error] = std::from_chars(item.data(), item.data() + item.size(), value);
        if (error != std::errc() || at != item.data() + item.size()) {
            return false;
        }
        values.push_back(value);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return true;
}

struct Worker {
    pid_t pid = -1;
    int ready_fd = -1;  // read end of the pipe the worker writes to once it serves
    bool ready = false;
    std::uint32_t started_ms = 0;
    // The watchdog's view: the worker's counter (null when unwatched), its last value and when
    // it last changed, and whether it has been aborted already.
    std::atomic<std::uint64_t>* counter = nullptr;
    std::uint64_t seen = 0;
    std::uint32_t seen_ms = 0;
    bool aborted = false;
};

// A worker told to drain, killed if it is still there at `kill_at_ms`.
struct Draining {
    pid_t pid = -1;
    std::uint32_t kill_at_ms = 0;
};

// The program an upgrade checks before the master re-executes into it.
struct Check {
    pid_t pid = -1;
    int output_fd = -1;  // read end of its standard error
    std::string output;
    std::string path;
    std::uint32_t deadline_ms = 0;
    bool timed_out = false;
};

struct Slot {
    std::vector<int> fds;  // this slot's sockets, one per address (all of them when shared)
    Worker current;
    Worker next;  // the new worker of an upgrade, until it replaces `current`
    std::uint32_t quick_deaths = 0;
    bool restart_due = false;
    std::uint32_t restart_at_ms = 0;
};

enum class Stop { NONE, NOW, DRAIN };

struct Master {
    explicit Master(Supervisor& config) : config(config) {}
    Supervisor& config;
    int signal_fd = -1;
    std::vector<Slot> slots;
    bool shared = false;             // every slot serves the same handed-over sockets
    std::vector<Draining> draining;  // workers told to drain
    Stop stop = Stop::NONE;
    std::uint32_t stop_deadline_ms = 0;
    bool killed = false;
    bool upgrading = false;
    std::uint32_t upgrade_deadline_ms = 0;
    bool upgrade_pending = false;    // a SIGHUP came during an upgrade
    Check check;
    // Two watchdog counters per slot, its current worker's and its next one's, in memory shared
    // with the workers; null without a watchdog.
    std::atomic<std::uint64_t>* counters = nullptr;
    std::size_t counters_bytes = 0;
    // With a TLS listener: the keys of the session tickets, in a memory file the workers share
    // by fork; the master alone rotates them.
    TlsTicketKeys* ticket_keys = nullptr;
    int ticket_keys_fd = -1;
    bool announced_ready = false;
    bool children_left = true;
};

void close_fd(int& fd) {
    if (fd != -1) {
        (void)close(fd);
        fd = -1;
    }
}

// Shared sockets are closed once, through the first slot; the other slots hold the same numbers.
void close_slot_sockets(Master& master) {
    for (Slot& slot : master.slots) {
        for (int& fd : slot.fds) {
            if (master.shared && &slot != &master.slots.front()) {
                fd = -1;
            } else {
                close_fd(fd);
            }
        }
    }
}

// In the child, right after fork: gives up what belongs to the master and runs the worker.
[[noreturn]] void become_worker(Master& master, std::size_t index, int ready_write,
                                std::atomic<std::uint64_t>* counter) {
    const pid_t parent = getppid();
    // A worker outlives no master: when the master dies, its workers drain and leave.
    if (prctl(PR_SET_PDEATHSIG, SIGQUIT) == -1 || getppid() != parent) {
        std::_Exit(1);
    }
    close_fd(master.signal_fd);
    close_fd(master.check.output_fd);
    std::vector<int> fds;
    for (std::size_t i = 0; i < master.slots.size(); ++i) {
        Slot& slot = master.slots[i];
        close_fd(slot.current.ready_fd);
        close_fd(slot.next.ready_fd);
        if (i == index) {
            fds = slot.fds;
        } else if (!master.shared) {
            for (int& fd : slot.fds) {
                close_fd(fd);
            }
        }
    }
    WorkerHooks hooks;
    hooks.ready = [ready_write] {
        (void)!write(ready_write, "R", 1);
        (void)close(ready_write);
    };
    hooks.watchdog = counter;
    hooks.watchdog_wake_ms = std::max<std::uint32_t>(master.config.watchdog_ms / 4, 1);
    hooks.tls_ticket_keys = master.ticket_keys;
    int status = master.config.run_worker(std::move(fds), hooks);
    std::exit(status);
}

// The watchdog counter of `worker` in slot `index`, reset; null without a watchdog.
std::atomic<std::uint64_t>* counter_for(Master& master, std::size_t index, const Worker& worker) {
    if (master.counters == nullptr) {
        return nullptr;
    }
    const Slot& slot = master.slots[index];
    const Worker& other = &worker == &slot.current ? slot.next : slot.current;
    std::atomic<std::uint64_t>* counter = &master.counters[index * 2];
    if (counter == other.counter) {
        ++counter;
    }
    counter->store(0, std::memory_order_relaxed);
    return counter;
}

bool start_worker(Master& master, std::size_t index, Worker& worker) {
    std::atomic<std::uint64_t>* counter = counter_for(master, index, worker);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) == -1) {
        report(std::string("worker: pipe2: ") + std::strerror(errno));
        return false;
    }
    std::fflush(nullptr);  // what the master buffered is not written twice
    pid_t pid = fork();
    if (pid == -1) {
        report(std::string("worker: fork: ") + std::strerror(errno));
        (void)close(pipe_fds[0]);
        (void)close(pipe_fds[1]);
        return false;
    }
    if (pid == 0) {
        (void)close(pipe_fds[0]);
        become_worker(master, index, pipe_fds[1], counter);
    }
    (void)close(pipe_fds[1]);
    const std::uint32_t now = monotonic_ms();
    worker = Worker{pid, pipe_fds[0], false, now, counter, 0, now, false};
    return true;
}

// A start that failed (no process, no pipe) is tried again after the back-off, as a death.
void schedule_restart(Slot& slot, std::uint32_t lived_ms, std::uint32_t now) {
    slot.restart_due = true;
    slot.restart_at_ms = now + restart_delay_ms(lived_ms, slot.quick_deaths);
}

void start_or_schedule(Master& master, std::size_t index, Worker& worker) {
    if (!start_worker(master, index, worker)) {
        schedule_restart(master.slots[index], 0, monotonic_ms());
    }
}

void signal_workers(Master& master, int signal) {
    for (Slot& slot : master.slots) {
        for (Worker* worker : {&slot.current, &slot.next}) {
            if (worker->pid != -1) {
                (void)kill(worker->pid, signal);
            }
        }
    }
    for (const Draining& old : master.draining) {
        (void)kill(old.pid, signal);
    }
}

// Tells `pid` to drain, and kills it if it is still there well after the drain timeout.
void drain_worker(Master& master, pid_t pid) {
    (void)kill(pid, SIGQUIT);
    master.draining.push_back(
        {pid, monotonic_ms() + master.config.drain_timeout_ms + kStopMarginMs});
}

void end_check(Master& master) {
    if (master.check.pid != -1) {
        (void)kill(master.check.pid, SIGKILL);  // reaped as an unknown child
    }
    close_fd(master.check.output_fd);
    master.check = Check{};
}

// Ends an upgrade without a word and without READY=1: the master is stopping. New workers get
// the stop with the others.
void end_upgrade_quietly(Master& master) {
    end_check(master);
    master.upgrading = false;
    master.upgrade_pending = false;
}

void begin_stop(Master& master, Stop how) {
    if (master.stop != Stop::NONE) {
        if (how == Stop::NOW && master.stop == Stop::DRAIN) {
            master.stop = Stop::NOW;  // a drain cut short
            signal_workers(master, SIGTERM);
        }
        return;
    }
    master.stop = how;
    end_upgrade_quietly(master);
    notify("STOPPING=1");
    // The master's copies go first, so that each socket closes as its worker closes its own and
    // no connection waits on a socket only the master holds.
    close_slot_sockets(master);
    if (how == Stop::NOW) {
        signal_workers(master, SIGTERM);
        return;
    }
    signal_workers(master, SIGQUIT);
    master.stop_deadline_ms = monotonic_ms() + master.config.drain_timeout_ms + kStopMarginMs;
}

// New workers may have taken connections already: they drain like old ones.
void abandon_upgrade(Master& master, const std::string& why) {
    report("restart failed: " + why + "; the old workers go on serving");
    end_check(master);
    for (Slot& slot : master.slots) {
        if (slot.next.pid != -1) {
            drain_worker(master, slot.next.pid);
        }
        close_fd(slot.next.ready_fd);
        slot.next = Worker{};
        if (slot.current.pid == -1 && !slot.restart_due) {
            schedule_restart(slot, kQuickDeathMs, monotonic_ms());
        }
    }
    master.upgrading = false;
    notify("READY=1");
}

void finish_upgrade(Master& master) {
    for (Slot& slot : master.slots) {
        if (slot.current.pid != -1) {
            drain_worker(master, slot.current.pid);
        }
        close_fd(slot.current.ready_fd);
        slot.current = slot.next;
        slot.next = Worker{};
    }
    master.upgrading = false;
    notify("READY=1");
}

// Shared sockets are written once, after a '*'.
std::string sockets_text(const Master& master) {
    std::string text = master.shared ? "*" : "";
    for (const Slot& slot : master.slots) {
        if (&slot != &master.slots.front()) {
            if (master.shared) {
                break;
            }
            text += ';';
        }
        append_list(text, slot.fds);
    }
    return text;
}

std::string workers_text(const Master& master) {
    std::vector<pid_t> current;
    for (const Slot& slot : master.slots) {
        current.push_back(slot.current.pid);
    }
    std::string text;
    append_list(text, current);
    text += ';';
    std::vector<pid_t> draining;
    for (const Draining& old : master.draining) {
        draining.push_back(old.pid);
    }
    append_list(text, draining);
    return text;
}

void set_sockets_close_on_exec(Master& master, bool on) {
    for (Slot& slot : master.slots) {
        for (int fd : slot.fds) {
            (void)set_close_on_exec(fd, on);
        }
    }
}

// The arguments of the program, argv[0] included, with `extra` after them, for execv.
std::vector<char*> argv_of(const std::vector<std::string>& arguments, const char* extra) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    if (extra != nullptr) {
        argv.push_back(const_cast<char*>(extra));
    }
    argv.push_back(nullptr);
    return argv;
}

// In the child that checks the new program: standard output to /dev/null, standard error into
// the pipe, the signals the master blocks unblocked, then the program with --check.
[[noreturn]] void run_check(const Master& master, const std::string& path, int output_write) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd == -1 || dup2(null_fd, STDIN_FILENO) == -1 ||
        dup2(null_fd, STDOUT_FILENO) == -1 || dup2(output_write, STDERR_FILENO) == -1) {
        std::_Exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) == -1 || setenv(kCheckVariable, "1", 1) == -1) {
        std::_Exit(127);
    }
    std::vector<char*> argv = argv_of(master.config.arguments, "--check");
    execv(path.c_str(), argv.data());
    const std::string why = "execv " + path + ": " + std::strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, why.data(), why.size());
    std::_Exit(127);
}

// The first step of an upgrade: the program, looked up again, is run with --check in a child;
// the master's loop goes on meanwhile and acts on its exit (finish_check).
void begin_upgrade(Master& master) {
    notify("RELOADING=1");
    const Supervisor& config = master.config;
    const std::string path = find_program(config.program, config.start_directory,
                                          std::getenv("PATH"));
    if (path.empty()) {
        abandon_upgrade(master, "no program " + config.program + " to run");
        return;
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == -1) {
        abandon_upgrade(master, std::string("pipe2: ") + std::strerror(errno));
        return;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1) {
        (void)close(pipe_fds[0]);
        (void)close(pipe_fds[1]);
        abandon_upgrade(master, std::string("fork: ") + std::strerror(errno));
        return;
    }
    if (pid == 0) {
        run_check(master, path, pipe_fds[1]);
    }
    (void)close(pipe_fds[1]);
    master.upgrading = true;
    master.check = Check{pid, pipe_fds[0], "", path, monotonic_ms() + config.check_timeout_ms,
                         false};
}

void read_check_output(Check& check) {
    char buffer[512];
    for (;;) {
        ssize_t n = read(check.output_fd, buffer, sizeof buffer);
        if (n > 0) {
            const std::size_t room = kCheckOutputBytes - std::min(kCheckOutputBytes,
                                                                  check.output.size());
            check.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n == 0 || errno != EAGAIN) {
            close_fd(check.output_fd);
        }
        return;
    }
}

// The check's standard error as one line: its lines joined with " / ".
std::string check_cause(std::string output) {
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    std::string joined;
    for (char c : output) {
        if (c == '\n') {
            joined += " / ";
        } else {
            joined += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return joined;
}

// Re-executes the program in place: the same process id, the listening sockets kept. Returns
// only when that failed.
void execute_new_image(Master& master, const std::string& path) {
    std::vector<char*> argv = argv_of(master.config.arguments, nullptr);
    std::string why;
    set_sockets_close_on_exec(master, false);
    // The new image maps the keys the workers share; kept from it only if the descriptor cannot
    // be left open, when it makes keys of its own (sessions from before then do not resume).
    const bool keys_passed =
        master.ticket_keys_fd != -1 && set_close_on_exec(master.ticket_keys_fd, false);
    if (setenv(kSocketsVariable, sockets_text(master).c_str(), 1) == -1 ||
        setenv(kWorkersVariable, workers_text(master).c_str(), 1) == -1 ||
        (keys_passed &&
         setenv(kTicketKeysVariable, std::to_string(master.ticket_keys_fd).c_str(), 1) == -1)) {
        why = std::string("setenv: ") + std::strerror(errno);
    } else {
        std::fflush(nullptr);
        execv(path.c_str(), argv.data());
        why = "execv " + path + ": " + std::strerror(errno);
    }
    (void)unsetenv(kSocketsVariable);
    (void)unsetenv(kWorkersVariable);
    (void)unsetenv(kTicketKeysVariable);
    set_sockets_close_on_exec(master, true);
    if (keys_passed) {
        (void)set_close_on_exec(master.ticket_keys_fd, true);
    }
    abandon_upgrade(master, why);
}

// The check has exited with `status`: into the new program if it passed, else the old workers
// go on.
void finish_check(Master& master, int status) {
    Check& check = master.check;
    check.pid = -1;
    if (check.output_fd != -1) {
        read_check_output(check);
    }
    const std::string path = check.path;
    if (check.timed_out) {
        abandon_upgrade(master, path + " --check did not finish within " +
                                    std::to_string(master.config.check_timeout_ms / 1000) + " s");
        return;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string cause = check_cause(check.output);
        abandon_upgrade(master, path + " --check " + exit_text(status) +
                                    (cause.empty() ? "" : ": " + cause));
        return;
    }
    end_check(master);
    execute_new_image(master, path);
}

// Reaps every worker that has ended and decides what follows for its slot.
void reap(Master& master) {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == 0) {
            return;
        }
        if (pid == -1) {
            if (errno == EINTR) {
                continue;
            }
            master.children_left = errno != ECHILD;
            return;
        }
        const std::uint32_t now = monotonic_ms();
        if (pid == master.check.pid) {
            finish_check(master, status);
            continue;
        }
        auto old = std::find_if(master.draining.begin(), master.draining.end(),
                                [pid](const Draining& worker) { return worker.pid == pid; });
        if (old != master.draining.end()) {
            master.draining.erase(old);
            continue;
        }
        for (std::size_t i = 0; i < master.slots.size(); ++i) {
            Slot& slot = master.slots[i];
            if (slot.next.pid == pid) {
                close_fd(slot.next.ready_fd);
                slot.next = Worker{};
                if (master.upgrading) {
                    abandon_upgrade(master,
                                    "a new worker " + exit_text(status) + " before it was ready");
                }
            } else if (slot.current.pid == pid) {
                close_fd(slot.current.ready_fd);
                const std::uint32_t lived = now - slot.current.started_ms;
                slot.current = Worker{};
                if (master.stop == Stop::NONE) {
                    schedule_restart(slot, lived, now);
                    report("worker " + std::to_string(i + 1) + " (pid " + std::to_string(pid) +
                           ") " + exit_text(status) + "; replaced in " +
                           std::to_string(slot.restart_at_ms - now) + " ms");
                }
            }
        }
    }
}

void handle_signals(Master& master) {
    signalfd_siginfo info{};
    while (read(master.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
        case SIGCHLD:
            break;  // reaped below
        case SIGINT:
        case SIGTERM:
            begin_stop(master, Stop::NOW);
            break;
        case SIGQUIT:
            begin_stop(master, Stop::DRAIN);
            break;
        case SIGHUP:
            if (master.stop == Stop::NONE) {
                master.upgrade_pending = true;
            }
            break;
        case SIGUSR1:
            signal_workers(master, SIGUSR1);
            break;
        default:
            break;
        }
    }
    reap(master);
}

void read_ready(Worker& worker) {
    char byte = 0;
    ssize_t n = read(worker.ready_fd, &byte, 1);
    if (n == 1) {
        worker.ready = true;
    }
    if (n != -1 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(worker.ready_fd);  // ready, or gone: its death comes as SIGCHLD
    }
}

bool all_ready(const Master& master, bool next) {
    return std::all_of(master.slots.begin(), master.slots.end(), [next](const Slot& slot) {
        return (next ? slot.next : slot.current).ready;
    });
}

// Kills the draining workers past their time; returns the milliseconds until the next is due,
// -1 for none.
int kill_overdue_drains(Master& master, std::uint32_t now) {
    int wait = -1;
    for (Draining& old : master.draining) {
        if (old.kill_at_ms == 0) {
            continue;  // killed already; its death is on the way
        }
        if (reached(now, old.kill_at_ms)) {
            (void)kill(old.pid, SIGKILL);
            old.kill_at_ms = 0;
            continue;
        }
        const int left = ms_until(now, old.kill_at_ms);
        wait = wait == -1 ? left : std::min(wait, left);
    }
    return wait;
}

// A worker whose counter stood still past the limit gets SIGABRT, and SIGCONT so that a stopped
// one takes it; one that outlives its abort by another limit gets SIGKILL. Its death comes as
// SIGCHLD, and it is replaced as any dead worker.
void watch_worker(Master& master, std::size_t index, Worker& worker, std::uint32_t now) {
    const std::uint32_t limit = master.config.watchdog_ms;
    const std::uint64_t count = worker.counter->load(std::memory_order_relaxed);
    if (count != worker.seen) {
        worker.seen = count;
        worker.seen_ms = now;
        return;
    }
    // A worker started after this turn began has stood still for no time at all yet.
    const std::uint32_t still_ms = reached(now, worker.seen_ms) ? now - worker.seen_ms : 0;
    if (!worker.aborted && still_ms >= limit) {
        worker.aborted = true;
        report("worker " + std::to_string(index + 1) + " (pid " + std::to_string(worker.pid) +
               ") stood still for " + std::to_string(still_ms) + " ms; aborting it");
        (void)kill(worker.pid, SIGABRT);
        (void)kill(worker.pid, SIGCONT);
    } else if (worker.aborted && still_ms >= 2 * limit) {
        (void)kill(worker.pid, SIGKILL);
    }
}

// Returns the milliseconds until the watchdog looks again, -1 without one.
int watch_workers(Master& master, std::uint32_t now) {
    if (master.counters == nullptr || master.stop != Stop::NONE) {
        return -1;
    }
    for (std::size_t i = 0; i < master.slots.size(); ++i) {
        for (Worker* worker : {&master.slots[i].current, &master.slots[i].next}) {
            if (worker->pid != -1 && worker->counter != nullptr) {
                watch_worker(master, i, *worker, now);
            }
        }
    }
    return static_cast<int>(std::max<std::uint32_t>(master.config.watchdog_ms / 4, 1));
}

// The upgrade's progress: a check out of time is killed (its exit ends it); new workers all
// ready replace the old ones, and new workers late past the limit are given up. Returns the
// milliseconds until its next deadline, -1 for none.
int advance_upgrade(Master& master, std::uint32_t now) {
    Check& check = master.check;
    if (check.pid != -1) {
        if (check.timed_out) {
            return -1;
        }
        if (reached(now, check.deadline_ms)) {
            (void)kill(check.pid, SIGKILL);
            check.timed_out = true;
            return -1;
        }
        return ms_until(now, check.deadline_ms);
    }
    if (!master.upgrading) {
        return -1;
    }
    if (all_ready(master, true)) {
        finish_upgrade(master);
        return -1;
    }
    if (reached(now, master.upgrade_deadline_ms)) {
        abandon_upgrade(master, "the new workers did not report ready within " +
                                    std::to_string(master.config.ready_timeout_ms / 1000) + " s");
        return -1;
    }
    return ms_until(now, master.upgrade_deadline_ms);
}

// One turn of the master: what is due, then a wait for a signal, a ready worker, the check's
// output or a deadline. Nothing in it blocks.
// Rotates the ticket keys once their period is over; returns the milliseconds until the next
// rotation (-1: none). The workers read the new key on their next handshake.
int rotate_ticket_keys_when_due(Master& master) {
    if (master.ticket_keys == nullptr) {
        return -1;
    }
    if (seconds_until_rotation(*master.ticket_keys) == 0 &&
        !rotate_ticket_keys(*master.ticket_keys)) {
        report(std::string("ticket keys: getrandom: ") + std::strerror(errno));
        return 60'000;  // the old keys serve meanwhile
    }
    return static_cast<int>(seconds_until_rotation(*master.ticket_keys) * 1000);
}

void turn(Master& master) {
    std::uint32_t now = monotonic_ms();
    if (master.stop == Stop::DRAIN && !master.killed && reached(now, master.stop_deadline_ms)) {
        signal_workers(master, SIGKILL);
        master.killed = true;
    }
    int wait = -1;
    auto bound_wait = [&wait](int ms) {
        if (ms != -1) {
            wait = wait == -1 ? ms : std::min(wait, ms);
        }
    };
    for (std::size_t i = 0; i < master.slots.size() && master.stop == Stop::NONE; ++i) {
        Slot& slot = master.slots[i];
        if (slot.restart_due && reached(now, slot.restart_at_ms)) {
            slot.restart_due = false;
            start_or_schedule(master, i, slot.current);
        }
        if (slot.restart_due) {
            bound_wait(ms_until(now, slot.restart_at_ms));
        }
    }
    bound_wait(advance_upgrade(master, now));
    if (!master.upgrading && master.upgrade_pending && master.stop == Stop::NONE) {
        master.upgrade_pending = false;
        begin_upgrade(master);
        bound_wait(advance_upgrade(master, now));
    }
    if (!master.announced_ready && all_ready(master, false)) {
        master.announced_ready = true;
        notify("READY=1");
    }
    if (master.stop == Stop::DRAIN && !master.killed) {
        bound_wait(ms_until(now, master.stop_deadline_ms));
    }
    bound_wait(kill_overdue_drains(master, now));
    bound_wait(watch_workers(master, now));
    bound_wait(rotate_ticket_keys_when_due(master));

    std::vector<pollfd> waits{{master.signal_fd, POLLIN, 0}};
    if (master.check.output_fd != -1) {
        waits.push_back({master.check.output_fd, POLLIN, 0});
    }
    const std::size_t first_worker = waits.size();
    std::vector<Worker*> waiting;
    for (Slot& slot : master.slots) {
        for (Worker* worker : {&slot.current, &slot.next}) {
            if (worker->ready_fd != -1) {
                waits.push_back({worker->ready_fd, POLLIN, 0});
                waiting.push_back(worker);
            }
        }
    }
    int count = poll(waits.data(), waits.size(), wait);
    if (count == -1) {
        if (errno != EINTR) {
            report(std::string("master: poll: ") + std::strerror(errno));
            timespec pause{0, 10'000'000};
            (void)nanosleep(&pause, nullptr);  // not a busy loop, whatever the cause
        }
        return;
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (waits[first_worker + i].revents != 0) {
            read_ready(*waiting[i]);
        }
    }
    if (first_worker == 2 && waits[1].revents != 0) {
        read_check_output(master.check);
    }
    if (waits[0].revents != 0) {
        handle_signals(master);
    }
}

bool open_slot_sockets(Master& master, std::string& error) {
    Supervisor& config = master.config;
    std::vector<ListenAddress> addresses = config.listen;
    for (int s = 0; s < config.workers; ++s) {
        Slot& slot = master.slots[static_cast<std::size_t>(s)];
        for (std::size_t a = 0; a < addresses.size(); ++a) {
            ListenAddress& address = addresses[a];
            // A unix socket has no SO_REUSEPORT group: every slot holds the one socket.
            int fd = s > 0 && is_unix_socket(address)
                         ? fcntl(master.slots.front().fds[a], F_DUPFD_CLOEXEC, 3)
                         : open_listener(address, config.backlog, error);
            if (fd == -1) {
                if (error.empty()) {
                    error = std::string("listen: fcntl: ") + std::strerror(errno);
                }
                return false;
            }
            slot.fds.push_back(fd);
            // A port the kernel chose for the first slot is the port of every other slot.
            if (s == 0 && address.port == 0) {
                ListenAddress bound;
                if (!bound_address_of(fd, bound)) {
                    error = std::string("getsockname: ") + std::strerror(errno);
                    return false;
                }
                address.port = bound.port;
            }
        }
    }
    config.listen = addresses;
    return true;
}

// A socket that is handed over is the same for every slot.
void share_handed_sockets(Master& master) {
    master.shared = true;
    for (Slot& slot : master.slots) {
        slot.fds = master.config.handed_fds;
    }
    for (int fd : master.config.handed_fds) {
        (void)set_close_on_exec(fd, true);
    }
}

// The sockets and workers of the image that executed into this one.
bool adopt_inherited(Master& master, const char* sockets, std::string& error) {
    std::string_view text = sockets;
    if (text.starts_with('*')) {
        std::vector<int> fds;
        if (!parse_list(text.substr(1), fds) || fds.empty()) {
            error = "inherited sockets are malformed";
            return false;
        }
        master.config.handed_fds = fds;
        share_handed_sockets(master);
        text = {};
    }
    std::size_t index = master.shared ? master.slots.size() : 0;
    while (!master.shared) {
        std::size_t end = text.find(';');
        if (index >= master.slots.size() ||
            !parse_list(text.substr(0, end), master.slots[index].fds)) {
            error = "inherited sockets do not match the command line";
            return false;
        }
        ++index;
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    if (index != master.slots.size()) {
        error = "inherited sockets do not match the command line";
        return false;
    }
    for (Slot& slot : master.slots) {
        for (int fd : slot.fds) {
            if (!set_close_on_exec(fd, true)) {
                error = "inherited socket " + std::to_string(fd) + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    const char* workers = std::getenv(kWorkersVariable);
    std::string_view list = workers == nullptr ? "" : workers;
    std::size_t split = list.find(';');
    std::vector<pid_t> current;
    std::vector<pid_t> draining;
    if (!parse_list(list.substr(0, split), current) ||
        (split != std::string_view::npos && !parse_list(list.substr(split + 1), draining))) {
        error = "inherited workers are malformed";
        return false;
    }
    const std::uint32_t now = monotonic_ms();
    for (pid_t pid : draining) {
        master.draining.push_back({pid, now + master.config.drain_timeout_ms + kStopMarginMs});
    }
    // A slot without a worker gets the new one alone, when the upgrade ends.
    for (std::size_t i = 0; i < master.slots.size() && i < current.size(); ++i) {
        if (current[i] > 0) {
            master.slots[i].current = Worker{current[i], -1, true, now};
        }
    }
    return true;
}

}  // namespace

std::uint32_t restart_delay_ms(std::uint32_t lived_ms, std::uint32_t& quick_deaths) {
    constexpr std::uint32_t kFirstDelayMs = 50;
    constexpr std::uint32_t kMostDoublings = 16;
    if (lived_ms >= kQuickDeathMs) {
        quick_deaths = 0;
        return 0;
    }
    if (quick_deaths < kMostDoublings + 2) {
        ++quick_deaths;
    }
    if (quick_deaths <= 1) {
        return 0;
    }
    std::uint64_t delay = std::uint64_t{kFirstDelayMs} << (quick_deaths - 2);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, kMaxRestartDelayMs));
}

// `directory` and `name` joined by one '/'.
std::string join_path(std::string_view directory, std::string_view name) {
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory).append(1, '/').append(name);
    return path;
}

std::string find_program(const std::string& program, const std::string& start_directory,
                         const char* path_variable) {
    if (program.find('/') != std::string::npos) {
        return program.front() == '/' || start_directory.empty()
                   ? program
                   : join_path(start_directory, program);
    }
    std::string_view directories = path_variable == nullptr ? "" : path_variable;
    while (!program.empty()) {
        const std::size_t colon = directories.find(':');
        // An empty entry is the working directory.
        std::string_view entry = directories.substr(0, colon);
        if (entry.empty()) {
            entry = ".";
        }
        const std::string directory = entry.front() != '/' && !start_directory.empty()
                                          ? join_path(start_directory, entry)
                                          : std::string(entry);
        const std::string candidate = join_path(directory, program);
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        directories.remove_prefix(colon + 1);
    }
    return "";
}

// Memory shared with every worker for the watchdog's counters: two per slot. A mapping made
// before the fork is the same pages in every process.
bool map_watchdog_counters(Master& master, std::string& error) {
    if (master.config.watchdog_ms == 0) {
        return true;
    }
    master.counters_bytes = master.slots.size() * 2 * sizeof(std::atomic<std::uint64_t>);
    void* memory = mmap(nullptr, master.counters_bytes, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        error = std::string("mmap: ") + std::strerror(errno);
        return false;
    }
    master.counters = static_cast<std::atomic<std::uint64_t>*>(memory);
    for (std::size_t i = 0; i < master.slots.size() * 2; ++i) {
        new (&master.counters[i]) std::atomic<std::uint64_t>(0);
    }
    return true;
}

// With a TLS listener: the ticket keys the program before this one left (an upgrade), or new
// ones.
bool map_ticket_keys(Master& master, std::string& error) {
    const bool serves_tls =
        std::any_of(master.config.listen.begin(), master.config.listen.end(),
                    [](const ListenAddress& address) { return !address.tls.empty(); });
    const char* inherited = std::getenv(kTicketKeysVariable);
    int fd = -1;
    if (inherited != nullptr) {
        fd = std::atoi(inherited);
        (void)unsetenv(kTicketKeysVariable);
    }
    if (!serves_tls) {
        close_fd(fd);  // a new program that serves TLS no more
        return true;
    }
    master.ticket_keys = map_shared_ticket_keys(fd, error);
    master.ticket_keys_fd = fd;
    return master.ticket_keys != nullptr;
}

int run_supervisor(Supervisor& config) {
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");
    Master master(config);
    master.slots.resize(static_cast<std::size_t>(std::max(config.workers, 1)));
    if (!map_watchdog_counters(master, config.start_error) ||
        !map_ticket_keys(master, config.start_error)) {
        return 1;
    }
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGCHLD, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1}) {
        sigaddset(&handled, signal);
    }
    // Signals that came before this point (during a re-execution) stay pending and are read.
    if (sigprocmask(SIG_BLOCK, &handled, nullptr) == -1) {
        config.start_error = std::string("sigprocmask: ") + std::strerror(errno);
        return 1;
    }
    master.signal_fd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (master.signal_fd == -1) {
        config.start_error = std::string("signalfd: ") + std::strerror(errno);
        return 1;
    }
    const char* inherited = std::getenv(kSocketsVariable);
    bool opened = false;
    if (inherited != nullptr) {
        opened = adopt_inherited(master, inherited, config.start_error);
        (void)unsetenv(kSocketsVariable);
        (void)unsetenv(kWorkersVariable);
        master.upgrading = opened;
        master.announced_ready = true;
        master.upgrade_deadline_ms = monotonic_ms() + config.ready_timeout_ms;
    } else if (!config.handed_fds.empty()) {
        share_handed_sockets(master);
        opened = true;
    } else {
        opened = open_slot_sockets(master, config.start_error);
    }
    if (!opened) {
        close_slot_sockets(master);
        close_fd(master.signal_fd);
        return 1;
    }
    if (inherited == nullptr && config.on_listening) {
        // What each socket serves is its address's, when there is one per socket.
        const std::vector<int>& fds = master.slots.front().fds;
        const bool one_each = fds.size() == config.listen.size();
        std::vector<ListenAddress> addresses;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            ListenAddress address;
            if (bound_address_of(fds[i], address)) {
                if (one_each) {
                    address.proxy_protocol = config.listen[i].proxy_protocol;
                    address.tls = config.listen[i].tls;
                }
                addresses.push_back(address);
            }
        }
        config.on_listening(addresses);
    }
    for (std::size_t i = 0; i < master.slots.size(); ++i) {
        Slot& slot = master.slots[i];
        start_or_schedule(master, i, master.upgrading ? slot.next : slot.current);
    }
    while (master.stop == Stop::NONE || master.children_left) {
        turn(master);
        if (master.stop != Stop::NONE) {
            reap(master);
        }
    }
    close_slot_sockets(master);
    close_fd(master.signal_fd);
    if (master.counters != nullptr) {
        (void)munmap(master.counters, master.counters_bytes);
    }
    return 0;
}

}  // namespace hs
