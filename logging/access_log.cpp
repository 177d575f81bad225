#include <hs/logging/access_log.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "base/text.h"

namespace hs {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void append_field(std::string& out, std::string_view text, bool escape_space) {
    if (text.empty()) {
        out += '-';
        return;
    }
    if (text == "-") {
        out += "\\x2d";
        return;
    }
    // Quotes and backslashes too, as \" and \\: a field in quotes ends at its first bare quote,
    // and every backslash in a line begins an escape, which cut_access_line relies on.
    append_escaped(out, text,
                   {.space = escape_space, .double_quote = true, .backslash = true,
                    .short_quote_forms = true});
}

template <typename Number>
void append_number(std::string& out, Number value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, ec == std::errc() ? end : digits);
}

void format_time(LogTimeCache& cache, std::time_t now) {
    if (cache.valid && cache.second == now) {
        return;
    }
    cache.second = now;
    cache.valid = true;
    constexpr std::string_view kUnknown = "[-]";
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        std::memcpy(cache.text, kUnknown.data(), kUnknown.size());
        cache.size = kUnknown.size();
        return;
    }
    const long offset_minutes = local.tm_gmtoff / 60;
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    const int written = std::snprintf(
        cache.text, sizeof cache.text, "[%02d/%s/%04lld:%02d:%02d:%02d %c%02ld%02ld]", local.tm_mday,
        // The year as a wider number: tm_year + 1900 overflows an int for the last years that
        // localtime_r still converts.
        kMonths[local.tm_mon], static_cast<long long>(local.tm_year) + 1900, local.tm_hour, local.tm_min, local.tm_sec,
        offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof cache.text) {
        std::memcpy(cache.text, kUnknown.data(), kUnknown.size());
        cache.size = kUnknown.size();
        return;
    }
    cache.size = static_cast<std::size_t>(written);
}

// One write, again after a signal; a socket is written without waiting and without SIGPIPE,
// whatever the flags of the description it shares with other processes.
ssize_t write_some(const AccessLog& log, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t written = log.sink == AccessLogSink::SOCKET
                                    ? ::send(log.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : ::write(log.fd, data, size);
        if (written >= 0 || errno != EINTR) {
            return written;
        }
    }
}

// A file that took only the start of a line (a full disk, a file size limit) is cut back to
// where the line began, so that the log holds whole lines only. Only while the fragment is
// still the file's end: once another process has appended after it, it stays, and the next
// line begins on a line of its own. True when the fragment is gone.
bool remove_fragment(const AccessLog& log, std::size_t fragment_bytes) {
    const off_t end = lseek(log.fd, 0, SEEK_CUR);  // with O_APPEND, the end of our last write
    struct stat info {};
    if (end == -1 || fstat(log.fd, &info) == -1 || info.st_size != end ||
        static_cast<std::size_t>(end) < fragment_bytes) {
        return false;
    }
    return ftruncate(log.fd, end - static_cast<off_t>(fragment_bytes)) == 0;
}

void drop_lines(AccessLog& log, std::size_t from) {
    const auto lines = static_cast<std::uint64_t>(
        std::count(log.buffer.begin() + static_cast<std::ptrdiff_t>(from), log.buffer.end(), '\n'));
    log.dropped += lines;
    log.dropped_total += lines;
}

std::string describe_errno(std::string_view what, std::string_view path, int error) {
    return std::string(what) + " " + std::string(path) + ": " + std::strerror(error);
}

bool open_sink(std::string_view path, int& fd, AccessLogSink& sink, std::string& error) {
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        error = "access log: the path is empty or holds a NUL byte";
        return false;
    }
    if (path == "-") {
        struct stat status {};
        if (::fstat(STDOUT_FILENO, &status) != 0) {
            error = describe_errno("access log: cannot inspect", "standard output", errno);
            return false;
        }
        if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(STDOUT_FILENO))) {
            // A description of our own: O_NONBLOCK set on fd 1 itself would reach every process
            // that shares it, the shell or service manager included.
            fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            sink = AccessLogSink::STREAM;
        } else {
            // A socket cannot be reopened through /proc; MSG_DONTWAIT gives the same per write.
            fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
            sink = S_ISSOCK(status.st_mode) ? AccessLogSink::SOCKET : AccessLogSink::FILE;
        }
        if (fd < 0) {
            error = describe_errno("access log: cannot open without blocking", "standard output",
                                   errno);
            return false;
        }
        return true;
    }
    const std::string name(path);
    // O_NONBLOCK so that opening a FIFO without a reader fails rather than waits; it has no
    // effect on a regular file.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                0644);
    if (fd < 0) {
        error = describe_errno("access log: cannot open", path, errno);
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = describe_errno("access log: cannot inspect", path, errno);
        ::close(fd);
        fd = -1;
        return false;
    }
    const bool stream = S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(fd));
    sink = stream ? AccessLogSink::STREAM : AccessLogSink::FILE;
    return true;
}

void close_descriptor(int fd) {
    if (fd >= 0 && ::close(fd) != 0) {
        // Linux releases the descriptor even when close reports an error, and every write to it
        // was checked when it was made: there is nothing left to do about one.
    }
}

}  // namespace

void append_access_line(std::string& out, const AccessLogEntry& entry, std::time_t now,
                        LogTimeCache& cache) {
    format_time(cache, now);
    append_field(out, entry.client, true);
    out += " - - ";
    out.append(cache.text, cache.size);
    out += " \"";
    append_field(out, entry.request_line, false);
    out += "\" ";
    append_number(out, entry.status);
    out += ' ';
    append_number(out, entry.body_bytes);
    out += " \"";
    append_field(out, entry.referer, false);
    out += "\" \"";
    append_field(out, entry.user_agent, false);
    out += "\"\n";
}

void append_access_line(std::string& out, const AccessLogEntry& entry, std::time_t now) {
    LogTimeCache cache;
    append_access_line(out, entry, now, cache);
}

void cut_access_line(std::string& line, std::size_t limit) {
    if (line.size() <= limit) {
        return;
    }
    const std::size_t keep =
        limit > kAccessLogCutMarker.size() ? limit - kAccessLogCutMarker.size() : 0;
    // Every backslash in a formatted line begins an escape: \" and \\ span two bytes, \xHH four.
    std::size_t end = 0;
    while (end < line.size()) {
        const std::size_t step = escaped_unit_size(line, end);
        if (end + step > keep) {
            break;
        }
        end += step;
    }
    line.resize(end);
    line += kAccessLogCutMarker;
}

AccessLog::~AccessLog() {
    flush();
    report_dropped(0, true);
    close_descriptor(fd);
}

bool AccessLog::open(std::string_view new_path, std::string& error) {
    int new_fd = -1;
    AccessLogSink new_sink = AccessLogSink::NONE;
    if (!open_sink(new_path, new_fd, new_sink, error)) {
        return false;
    }
    flush();
    close_descriptor(fd);
    path = new_path;
    fd = new_fd;
    sink = new_sink;
    broken_line = false;
    return true;
}

bool AccessLog::reopen(std::string& error) {
    if (sink == AccessLogSink::NONE) {
        error = "access log: not open";
        return false;
    }
    if (path == "-") {
        return true;
    }
    return open(std::string(path), error);
}

void AccessLog::append(const AccessLogEntry& entry, std::time_t now, std::uint32_t now_ms) {
    if (sink == AccessLogSink::NONE) {
        ++dropped;
        ++dropped_total;
        return;
    }
    const std::size_t start = buffer.size();
    append_access_line(buffer, entry, now, time_cache);
    if (sink != AccessLogSink::FILE && buffer.size() - start > kAccessLogStreamWriteBytes) {
        std::string line = buffer.substr(start);
        cut_access_line(line, kAccessLogStreamWriteBytes);
        buffer.resize(start);
        buffer += line;
        // flush() finds the end of a line within each window of this many bytes.
        HS_CHECK(line.size() <= kAccessLogStreamWriteBytes);
    }
    if (buffer.size() > kAccessLogBufferBytes) {
        buffer.resize(start);
        ++dropped;
        ++dropped_total;
        return;
    }
    if (start == 0) {
        oldest_ms = now_ms;
    }
}

void AccessLog::flush() {
    if (buffer.empty()) {
        return;
    }
    if (sink == AccessLogSink::NONE || (broken_line && write_some(*this, "\n", 1) != 1)) {
        drop_lines(*this, 0);
        buffer.clear();
        return;
    }
    broken_line = false;
    std::size_t pos = 0;
    while (pos < buffer.size()) {
        std::size_t end = buffer.size();
        if (sink != AccessLogSink::FILE && end - pos > kAccessLogStreamWriteBytes) {
            // Every line for a stream fits one write, so a line ends within the window.
            end = buffer.rfind('\n', pos + kAccessLogStreamWriteBytes - 1) + 1;
        }
        const ssize_t written = write_some(*this, buffer.data() + pos, end - pos);
        if (written <= 0) {
            break;
        }
        pos += static_cast<std::size_t>(written);
        if (buffer[pos - 1] == '\n') {
            continue;
        }
        // The kernel took part of a line. Its rest follows at once, while another writer is
        // least likely to come between; if it cannot, the line is lost and the rest with it.
        const std::size_t previous = buffer.rfind('\n', pos - 1);
        const std::size_t line_start = previous == std::string::npos ? 0 : previous + 1;
        const std::size_t line_end = buffer.find('\n', pos) + 1;
        while (pos < line_end) {
            const ssize_t more = write_some(*this, buffer.data() + pos, line_end - pos);
            if (more <= 0) {
                break;
            }
            pos += static_cast<std::size_t>(more);
        }
        if (pos < line_end) {
            broken_line = !(sink == AccessLogSink::FILE && remove_fragment(*this, pos - line_start));
            break;
        }
    }
    // A line cut short counts as dropped: its start is out, but not the line.
    std::size_t from = pos;
    while (from > 0 && buffer[from - 1] != '\n') {
        --from;
    }
    drop_lines(*this, from);
    buffer.clear();
}

bool AccessLog::due(std::uint32_t now_ms) const {
    return ms_until_due(now_ms) == 0;
}

int AccessLog::ms_until_due(std::uint32_t now_ms) const {
    if (buffer.empty()) {
        return -1;
    }
    const std::uint32_t waited = now_ms - oldest_ms;
    if (buffer.size() >= kAccessLogFlushBytes || waited >= kAccessLogFlushMs) {
        return 0;
    }
    return static_cast<int>(kAccessLogFlushMs - waited);
}

void AccessLog::report_dropped(std::uint32_t now_ms, bool at_exit) {
    if (dropped == 0 || (!at_exit && reported && now_ms - reported_ms < kAccessLogReportMs)) {
        return;
    }
    reported = true;
    reported_ms = now_ms;
    const std::string text = "access log: " + std::to_string(dropped) +
                             (dropped == 1 ? " line dropped\n" : " lines dropped\n");
    // Never waits, at exit least of all: a standard error nobody reads keeps the count.
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    ssize_t written = -1;
    if (poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0) {
        do {
            written = ::write(STDERR_FILENO, text.data(), text.size());
        } while (written < 0 && errno == EINTR);
    }
    // When standard error does not take the report, the count waits for the next one.
    if (written == static_cast<ssize_t>(text.size())) {
        dropped = 0;
    }
}

}  // namespace hs
