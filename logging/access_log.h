#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace hs {

// Lines held in memory between two flushes, all together; lines beyond it are dropped and
// counted, so that a log that cannot keep up costs memory that is bounded.
inline constexpr std::size_t kAccessLogBufferBytes = 1024 * 1024;
// The server flushes within this long of a line being appended.
inline constexpr std::uint32_t kAccessLogFlushMs = 100;
// Buffered lines beyond this make a flush due at once, before kAccessLogFlushMs has passed.
inline constexpr std::size_t kAccessLogFlushBytes = 64 * 1024;
// A write of at most PIPE_BUF bytes to a pipe is never split nor mixed with another writer's:
// each write to a pipe, a FIFO, a socket or a terminal is at most this long.
inline constexpr std::size_t kAccessLogStreamWriteBytes = 4096;
// Dropped lines are reported on standard error at most this often.
inline constexpr std::uint32_t kAccessLogReportMs = 60'000;
// The end of a line cut to fit one write to a stream. A whole line always ends with "\"\n".
inline constexpr std::string_view kAccessLogCutMarker = "...\n";

// One final answer, as the combined log format records it. The views need only live through the
// call that takes the entry.
struct AccessLogEntry {
    std::string_view client;        // address text (no port)
    std::string_view request_line;  // raw bytes of the request line without CR LF, may be empty
    int status = 0;
    std::uint64_t body_bytes = 0;
    std::string_view referer;       // empty: absent
    std::string_view user_agent;    // empty: absent
};

// The formatted "[10/Oct/2000:13:55:36 -0700]" of the last second asked for, so that the local
// time is worked out once a second rather than once a line.
struct LogTimeCache {
    std::time_t second = 0;
    bool valid = false;
    char text[40] = {};
    std::size_t size = 0;
};

// Appends one line to `out`:
//   CLIENT - - [10/Oct/2000:13:55:36 -0700] "REQUEST LINE" STATUS BYTES "REFERER" "USER-AGENT"\n
// `now` is the wall-clock time of the answer, written in the local time zone with its offset (as
// localtime_r sees it: a change of TZ needs tzset). BYTES is the number of body bytes sent, 0
// included. The client's bytes (every field but the time and the numbers) are escaped: '"' as
// \", '\' as \\, and every byte below 0x20, 0x7f and every byte above 0x7f as \xHH with lower-case
// hex digits, so that the line is printable ASCII whatever a client sends and no client can end
// a field or a line. The client address also has its spaces escaped, as \x20. An empty field is
// written "-" and a field that is exactly "-" is written "\x2d", so "-" always means empty. A
// time localtime_r cannot convert is written "[-]".
void append_access_line(std::string& out, const AccessLogEntry& entry, std::time_t now);
void append_access_line(std::string& out, const AccessLogEntry& entry, std::time_t now,
                        LogTimeCache& cache);

// Shortens the one formatted line in `line` to at most `limit` bytes (at least
// kAccessLogCutMarker's size), ending with kAccessLogCutMarker. The cut never falls inside an
// escape sequence. A line that fits is left as it is.
void cut_access_line(std::string& line, std::size_t limit);

enum class AccessLogSink : std::uint8_t {
    NONE,    // not open: lines are not taken
    FILE,    // a file opened with O_APPEND, or a standard output that is a regular file
    STREAM,  // a pipe, a FIFO or a terminal, reopened with O_NONBLOCK of its own
    SOCKET,  // a socket on standard output, written with MSG_DONTWAIT
};

// The access log of one process. It never blocks the server: `append` only formats into memory,
// and `flush` writes without waiting, dropping (and counting) what cannot be written now. The
// server appends a line per final answer, flushes when `due` (bounding its wait with
// `ms_until_due`), calls `report_dropped` after each flush, and `reopen` on SIGUSR1. Writes to a
// pipe may raise SIGPIPE once the reader is gone: the process must ignore it.
//
//   buffer: [ whole formatted lines, oldest first ] at most kAccessLogBufferBytes
struct AccessLog {
    AccessLog() = default;
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;
    // Flushes what it can, reports dropped lines, and closes the descriptor.
    ~AccessLog();

    // "-": standard output. A pipe, FIFO or terminal there is reopened through /proc/self/fd/1
    // with O_NONBLOCK, which gives this log a description of its own and leaves the flags of the
    // shared one alone; a socket is written with MSG_DONTWAIT for the same reason; a regular
    // file or another device is written as it is. Any other path: the file, opened with
    // O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC and mode 0644. False, with the reason in
    // `error`, when it cannot be opened; a log already open is closed first.
    bool open(std::string_view path, std::string& error);
    // Opens the same path again, for a log rotated by renaming it: the buffered lines go to the
    // old file, then the new one takes its place. Standard output is left as it is. On failure
    // the old file stays in use and `error` says why.
    bool reopen(std::string& error);
    // Formats one line into the buffer. Never writes. `now_ms` is the server's millisecond clock,
    // which times the flush. Dropped and counted when the buffer has no room for it, or the log
    // is not open.
    void append(const AccessLogEntry& entry, std::time_t now, std::uint32_t now_ms);
    // Writes the buffered lines, each write made of whole lines, and empties the buffer. Lines
    // the descriptor does not take at once (EAGAIN, ENOSPC, EPIPE, any error) are dropped and
    // counted. When the kernel takes part of a line, the rest of it is written at once; if that
    // fails, the line is dropped: a file is cut back to where the line began (while that part
    // is still the file's end), elsewhere the next flush ends the broken line with "\n" first.
    void flush();
    // A flush is due kAccessLogFlushMs after the oldest buffered line, or at once when the buffer
    // holds kAccessLogFlushBytes.
    bool due(std::uint32_t now_ms) const;
    // For the server's wait: -1 when nothing is buffered, else the milliseconds until `due`.
    int ms_until_due(std::uint32_t now_ms) const;
    // Writes "access log: N lines dropped\n" to standard error when N lines were dropped since
    // the last report, at most once every kAccessLogReportMs unless `at_exit`.
    void report_dropped(std::uint32_t now_ms, bool at_exit);

    std::string path;
    int fd = -1;  // this log's own descriptor, never 1 itself
    AccessLogSink sink = AccessLogSink::NONE;
    std::string buffer;
    std::uint32_t oldest_ms = 0;  // when the first line now in `buffer` was appended
    // The last write left a line without its end: the next one must begin with "\n".
    bool broken_line = false;
    std::uint64_t dropped = 0;  // lines dropped since the last report
    std::uint64_t dropped_total = 0;
    bool reported = false;
    std::uint32_t reported_ms = 0;
    LogTimeCache time_cache;
};

}  // namespace hs
