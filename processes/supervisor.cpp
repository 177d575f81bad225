#include <hs/processes/supervisor.h>

#include <fcntl.h>
#include <poll.h>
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
#include <string_view>

#include <hs/server/epoll_socket.h>
#include <hs/processes/service_manager.h>

namespace hs {

namespace {

// What a master hands to the image it re-executes into: the sockets of each slot ("3,4;5,6":
// slots separated by ';', a slot's sockets by ','), and the workers ("101,102;99": the worker of
// each slot, -1 for none, then after ';' those already draining).
constexpr char kSocketsVariable[] = "HTTP_SERVER_SOCKETS";
constexpr char kWorkersVariable[] = "HTTP_SERVER_WORKERS";
// A drain that outlasts its timeout by this much is ended with SIGKILL.
constexpr std::uint32_t kStopMarginMs = 2000;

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
    std::string text = line + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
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
    std::vector<pid_t> draining;     // old workers told to drain
    Stop stop = Stop::NONE;
    std::uint32_t stop_deadline_ms = 0;
    bool killed = false;
    bool upgrading = false;
    std::uint32_t upgrade_deadline_ms = 0;
    bool upgrade_pending = false;    // a SIGHUP came during an upgrade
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
[[noreturn]] void become_worker(Master& master, std::size_t index, int ready_write) {
    const pid_t parent = getppid();
    // A worker outlives no master: when the master dies, its workers drain and leave.
    if (prctl(PR_SET_PDEATHSIG, SIGQUIT) == -1 || getppid() != parent) {
        std::_Exit(1);
    }
    close_fd(master.signal_fd);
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
    auto ready = [ready_write] {
        (void)!write(ready_write, "R", 1);
        (void)close(ready_write);
    };
    int status = master.config.run_worker(std::move(fds), ready);
    std::exit(status);
}

bool start_worker(Master& master, std::size_t index, Worker& worker) {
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
        become_worker(master, index, pipe_fds[1]);
    }
    (void)close(pipe_fds[1]);
    worker = Worker{pid, pipe_fds[0], false, monotonic_ms()};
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
    for (pid_t pid : master.draining) {
        (void)kill(pid, signal);
    }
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
    notify("STOPPING=1");
    if (how == Stop::NOW) {
        signal_workers(master, SIGTERM);
        return;
    }
    // The master's copies go first, so that each socket closes as its worker closes its own.
    close_slot_sockets(master);
    signal_workers(master, SIGQUIT);
    master.stop_deadline_ms = monotonic_ms() + master.config.drain_timeout_ms + kStopMarginMs;
}

void abandon_upgrade(Master& master, const std::string& why) {
    report("restart failed: " + why + "; the old workers go on serving");
    for (Slot& slot : master.slots) {
        if (slot.next.pid != -1) {
            (void)kill(slot.next.pid, SIGKILL);
            master.draining.push_back(slot.next.pid);  // reaped like a drained worker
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
            (void)kill(slot.current.pid, SIGQUIT);
            master.draining.push_back(slot.current.pid);
        }
        close_fd(slot.current.ready_fd);
        slot.current = slot.next;
        slot.next = Worker{};
    }
    master.upgrading = false;
    notify("READY=1");
}

// Runs PATH --version: a binary that cannot do that much is not executed into.
bool binary_runs(const std::string& path, std::uint32_t timeout_ms, std::string& why) {
    pid_t pid = fork();
    if (pid == -1) {
        why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd == -1 || dup2(null_fd, STDOUT_FILENO) == -1) {
            std::_Exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(path.c_str(), path.c_str(), "--version", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    const std::uint32_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return true;
            }
            why = path + " --version " + exit_text(status);
            return false;
        }
        if (done == -1 && errno != EINTR) {
            why = std::string("waitpid: ") + std::strerror(errno);
            return false;
        }
        if (reached(monotonic_ms(), deadline)) {
            (void)kill(pid, SIGKILL);
            (void)waitpid(pid, &status, 0);
            why = path + " --version did not finish";
            return false;
        }
        timespec pause{0, 10'000'000};
        (void)nanosleep(&pause, nullptr);
    }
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
    append_list(text, master.draining);
    return text;
}

void set_sockets_close_on_exec(Master& master, bool on) {
    for (Slot& slot : master.slots) {
        for (int fd : slot.fds) {
            (void)set_close_on_exec(fd, on);
        }
    }
}

// Re-executes the program in place: the same process id, the listening sockets kept. Returns
// only when that failed.
void begin_upgrade(Master& master) {
    notify("RELOADING=1");
    const Supervisor& config = master.config;
    std::string why;
    if (!binary_runs(config.program_path, config.ready_timeout_ms, why)) {
        abandon_upgrade(master, why);
        return;
    }
    std::vector<char*> argv;
    for (const std::string& argument : config.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    set_sockets_close_on_exec(master, false);
    if (setenv(kSocketsVariable, sockets_text(master).c_str(), 1) == -1 ||
        setenv(kWorkersVariable, workers_text(master).c_str(), 1) == -1) {
        why = std::string("setenv: ") + std::strerror(errno);
    } else {
        std::fflush(nullptr);
        execv(config.program_path.c_str(), argv.data());
        why = "execv " + config.program_path + ": " + std::strerror(errno);
    }
    (void)unsetenv(kSocketsVariable);
    (void)unsetenv(kWorkersVariable);
    set_sockets_close_on_exec(master, true);
    abandon_upgrade(master, why);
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
        auto old = std::find(master.draining.begin(), master.draining.end(), pid);
        if (old != master.draining.end()) {
            master.draining.erase(old);
            continue;
        }
        for (std::size_t i = 0; i < master.slots.size(); ++i) {
            Slot& slot = master.slots[i];
            if (slot.next.pid == pid) {
                close_fd(slot.next.ready_fd);
                slot.next = Worker{};
                abandon_upgrade(master, "a new worker " + exit_text(status) + " before it was ready");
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

// One turn of the master: what is due, then a wait for a signal, a ready worker or a deadline.
void turn(Master& master) {
    std::uint32_t now = monotonic_ms();
    if (master.stop == Stop::DRAIN && !master.killed && reached(now, master.stop_deadline_ms)) {
        signal_workers(master, SIGKILL);
        master.killed = true;
    }
    int wait = -1;
    auto bound_wait = [&wait](int ms) { wait = wait == -1 ? ms : std::min(wait, ms); };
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
    if (master.upgrading) {
        if (all_ready(master, true)) {
            finish_upgrade(master);
        } else if (reached(now, master.upgrade_deadline_ms)) {
            abandon_upgrade(master, "the new workers did not report ready within " +
                                        std::to_string(master.config.ready_timeout_ms / 1000) +
                                        " s");
        } else {
            bound_wait(ms_until(now, master.upgrade_deadline_ms));
        }
    }
    if (!master.upgrading && master.upgrade_pending && master.stop == Stop::NONE) {
        master.upgrade_pending = false;
        begin_upgrade(master);
    }
    if (!master.announced_ready && all_ready(master, false)) {
        master.announced_ready = true;
        notify("READY=1");
    }
    if (master.stop == Stop::DRAIN && !master.killed) {
        bound_wait(ms_until(now, master.stop_deadline_ms));
    }

    std::vector<pollfd> waits{{master.signal_fd, POLLIN, 0}};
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
        if (waits[i + 1].revents != 0) {
            read_ready(*waiting[i]);
        }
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
        for (ListenAddress& address : addresses) {
            int fd = open_listener(address, config.backlog, error);
            if (fd == -1) {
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
    if (!parse_list(list.substr(0, split), current) ||
        (split != std::string_view::npos && !parse_list(list.substr(split + 1), master.draining))) {
        error = "inherited workers are malformed";
        return false;
    }
    const std::uint32_t now = monotonic_ms();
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

int run_supervisor(Supervisor& config) {
    Master master(config);
    master.slots.resize(static_cast<std::size_t>(std::max(config.workers, 1)));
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
        std::vector<ListenAddress> addresses;
        for (int fd : master.slots.front().fds) {
            ListenAddress address;
            if (bound_address_of(fd, address)) {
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
    return 0;
}

}  // namespace hs
