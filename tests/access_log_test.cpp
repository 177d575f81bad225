/*
 * Tests the access log: first the text of one line, with its time and its escapes, then the
 * buffered writer against files, pipes and sockets. The format tests compare with literal lines;
 * many of the later ones build the expected text with the same formatter, so they check delivery
 * rather than layout. Wall time and the millisecond clock are arguments chosen by the test, so no
 * test sleeps. Work that needs a second process or a process-wide limit runs in a forked child,
 * and a pipe or socket stands in for standard output or error where the log writes there.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <hs/logging/access_log.h>
#include "exact_buffer.h"

namespace {

using hs::AccessLog;
using hs::AccessLogEntry;
using hs::AccessLogSink;

// 10 Oct 2000 13:55:36 UTC.
constexpr std::time_t kTime = 971186136;

// Sets TZ for the life of the object, so that local time does not depend on the machine.
struct ZoneScope {
    explicit ZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        had_old = old != nullptr;
        if (had_old) {
            // Copied before setenv, which may invalidate the pointer getenv returned.
            saved = old;
        }
        setenv("TZ", zone, 1);
        // The C library takes up a changed TZ when tzset is called, so both the change and its
        // undoing end with it.
        tzset();
    }
    ~ZoneScope() {
        // An unset TZ and an empty one select different zones, so a variable that was absent is
        // removed again, not set to an empty string.
        if (had_old) {
            setenv("TZ", saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool had_old = false;
    std::string saved;
};

// Formats one line without a cache, in the zone in force at the call. A test that compares the
// result with logged text must therefore do both under the same TZ.
std::string format(const AccessLogEntry& entry, std::time_t now = kTime) {
    std::string line;
    hs::append_access_line(line, entry, now);
    return line;
}

struct LineCase {
    const char* name;
    // Initialised by position: client, request line, status, body byte count, Referer, User-Agent.
    AccessLogEntry entry;
    std::string line;
};

// Googletest finds this by argument type and prints the case's name in a failure, where it would
// otherwise dump the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class AccessLine : public testing::TestWithParam<LineCase> {};

TEST_P(AccessLine, IsTheCombinedFormat) {
    ZoneScope zone("UTC0");
    EXPECT_EQ(format(GetParam().entry), GetParam().line);
}

// An empty field is written as a dash, so a refusal before any request line still has every
// column. The client address stands outside quotes, so a space in it is escaped as \x20, or it
// would split the column; within the quoted fields a space stays as it is.
INSTANTIATE_TEST_SUITE_P(
    AccessLog, AccessLine,
    testing::Values(
        LineCase{"Answer",
                 {"192.0.2.1", "GET /users/1?x=2 HTTP/1.1", 200, 1234, "http://example.test/",
                  "curl/8.0"},
                 "192.0.2.1 - - [10/Oct/2000:13:55:36 +0000] \"GET /users/1?x=2 HTTP/1.1\" 200 "
                 "1234 \"http://example.test/\" \"curl/8.0\"\n"},
        LineCase{"RefusalBeforeARequestLine", {"2001:db8::7", "", 400, 0, "", ""},
                 "2001:db8::7 - - [10/Oct/2000:13:55:36 +0000] \"-\" 400 0 \"-\" \"-\"\n"},
        LineCase{"LargestBodyCount", {"10.0.0.1", "GET / HTTP/1.0", 206, UINT64_MAX, "", "a b"},
                 "10.0.0.1 - - [10/Oct/2000:13:55:36 +0000] \"GET / HTTP/1.0\" 206 "
                 "18446744073709551615 \"-\" \"a b\"\n"},
        LineCase{"ClientSpacesAndQuotesEscaped", {"a b\"\n", "x", 500, 0, "", ""},
                 "a\\x20b\\\"\\x0a - - [10/Oct/2000:13:55:36 +0000] \"x\" 500 0 \"-\" \"-\"\n"},
        LineCase{"NoClient", {"", "x", 431, 0, "", ""},
                 "- - - [10/Oct/2000:13:55:36 +0000] \"x\" 431 0 \"-\" \"-\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A POSIX TZ string counts hours west of UTC as positive, the reverse of the offset in the log:
// XST7 must give -0700, and <+0530>-5:30 must give +0530.
struct ZoneCase {
    const char* name;
    const char* zone;
    const char* time;
};

void PrintTo(const ZoneCase& c, std::ostream* os) {
    *os << c.name;
}

class AccessLineZone : public testing::TestWithParam<ZoneCase> {};

TEST_P(AccessLineZone, WritesLocalTimeWithItsOffset) {
    ZoneScope zone(GetParam().zone);
    const std::string line = format({"192.0.2.1", "GET / HTTP/1.1", 200, 0, "", ""});
    EXPECT_EQ(line, std::string("192.0.2.1 - - ") + GetParam().time +
                        " \"GET / HTTP/1.1\" 200 0 \"-\" \"-\"\n");
}

// NextDay adds 14 hours to 13:55, which is 03:55 on the 11th, so the date has to move with the
// zone. SummerTime's rule runs from the last Sunday of March to the last Sunday of October, so 10
// October falls inside it and the offset is +0200, not +0100.
INSTANTIATE_TEST_SUITE_P(
    AccessLog, AccessLineZone,
    testing::Values(ZoneCase{"Utc", "UTC0", "[10/Oct/2000:13:55:36 +0000]"},
                    ZoneCase{"WestWholeHours", "XST7", "[10/Oct/2000:06:55:36 -0700]"},
                    ZoneCase{"EastHalfHour", "<+0530>-5:30", "[10/Oct/2000:19:25:36 +0530]"},
                    ZoneCase{"WestHalfHour", "<-0930>9:30", "[10/Oct/2000:04:25:36 -0930]"},
                    ZoneCase{"NextDay", "<+14>-14", "[11/Oct/2000:03:55:36 +1400]"},
                    ZoneCase{"SummerTime", "CET-1CEST,M3.5.0,M10.5.0/3",
                             "[10/Oct/2000:15:55:36 +0200]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The time is worked out once a second: a cache must still follow the clock.
TEST(AccessLineTime, CacheFollowsTheSecond) {
    ZoneScope zone("UTC0");
    hs::LogTimeCache cache;
    std::string lines;
    const AccessLogEntry entry{"c", "r", 200, 0, "", ""};
    // The repeat may be served from the cache. One second on changes only the seconds; 86400
    // seconds on gives the same time of day on another date, which a cache keyed on time of day
    // would miss; the last step goes backwards, which one that refreshed only for later times
    // would miss.
    for (std::time_t now : {kTime, kTime, kTime + 1, kTime + 86400, kTime}) {
        hs::append_access_line(lines, entry, now, cache);
    }
    EXPECT_EQ(lines,
              "c - - [10/Oct/2000:13:55:36 +0000] \"r\" 200 0 \"-\" \"-\"\n"
              "c - - [10/Oct/2000:13:55:36 +0000] \"r\" 200 0 \"-\" \"-\"\n"
              "c - - [10/Oct/2000:13:55:37 +0000] \"r\" 200 0 \"-\" \"-\"\n"
              "c - - [11/Oct/2000:13:55:36 +0000] \"r\" 200 0 \"-\" \"-\"\n"
              "c - - [10/Oct/2000:13:55:36 +0000] \"r\" 200 0 \"-\" \"-\"\n");
}

struct EscapeCase {
    const char* name;
    std::string raw;
    std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class AccessLineEscape : public testing::TestWithParam<EscapeCase> {};

// The same bytes as the request line, the Referer and the User-Agent, each read from a buffer of
// its exact size.
TEST_P(AccessLineEscape, EscapesClientBytes) {
    ZoneScope zone("UTC0");
    const ExactBuffer raw(GetParam().raw);
    const std::string& e = GetParam().escaped;
    EXPECT_EQ(format({"192.0.2.1", raw.view(), 200, 5, raw.view(), raw.view()}),
              "192.0.2.1 - - [10/Oct/2000:13:55:36 +0000] \"" + e + "\" 200 5 \"" + e + "\" \"" +
                  e + "\"\n");
}

// A lone dash is escaped as \x2d because a bare one stands for an empty field; two dashes cannot
// be mistaken for that and stay. ForgedLine tries to close the quotes and start a line of its own,
// and must remain inside one field of one line. The Nul case gives its length, 3, since a string
// built from the literal alone would stop at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    AccessLog, AccessLineEscape,
    testing::Values(
        EscapeCase{"PlainAscii", "GET /a?b=c~ HTTP/1.1", "GET /a?b=c~ HTTP/1.1"},
        EscapeCase{"Quote", "a\"b", "a\\\"b"},
        EscapeCase{"Backslash", "a\\b", "a\\\\b"},
        EscapeCase{"BackslashBeforeQuote", "\\\"", "\\\\\\\""},
        EscapeCase{"CarriageReturnLineFeed", "a\r\nb", "a\\x0d\\x0ab"},
        EscapeCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
        EscapeCase{"Tab", "\t", "\\x09"},
        EscapeCase{"Unit", "\x1f", "\\x1f"},
        EscapeCase{"Delete", "\x7f", "\\x7f"},
        EscapeCase{"HighBytes", "\x80\xff", "\\x80\\xff"},
        EscapeCase{"Utf8", "caf\xc3\xa9", "caf\\xc3\\xa9"},
        EscapeCase{"Space", " ", " "},
        EscapeCase{"Empty", "", "-"},
        EscapeCase{"LoneDashIsNotEmpty", "-", "\\x2d"},
        EscapeCase{"TwoDashes", "--", "--"},
        EscapeCase{"ForgedLine", "x\" 200 0 \"-\" \"-\"\n1.2.3.4 - - [",
                   "x\\\" 200 0 \\\"-\\\" \\\"-\\\"\\x0a1.2.3.4 - - ["}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory of its own under the test's temporary directory, removed with what it holds.
struct TempDir {
    TempDir() {
        std::string pattern = testing::TempDir() + "access_log_test.XXXXXX";
        // mkdtemp writes the name it chose over the six X's of the pattern. On failure path stays
        // empty, which the tests assert against and the destructor takes as nothing to remove.
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~TempDir() {
        if (!path.empty()) {
            const std::string command = "rm -rf '" + path + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }
    std::string path;
};

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each line keeps its newline, so a torn line differs from a whole one. Text after the last
// newline becomes a final element: "a\nb" gives "a\n" and "b", while "a\n" gives one element and
// empty text none.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Everything in the non-blocking read end `fd` now.
std::string drain(int fd) {
    std::string text;
    char chunk[65536];
    for (;;) {
        // An empty pipe or socket gives -1 and a closed one 0; both end the loop. With a blocking
        // descriptor this would hang for as long as a writer is open.
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

// The request line of writer `writer`'s line `index`, of a length that varies with the index.
std::string numbered_request(int writer, int index) {
    // The fill is index % 300 letters, 'a' for writer 0 and 'b' for writer 1: writer 1 with index
    // 302 gives "GET /1/302/bb HTTP/1.1". The varying length puts line ends at irregular offsets,
    // and the index keeps a writer's lines distinct.
    return "GET /" + std::to_string(writer) + "/" + std::to_string(index) + "/" +
           std::string(static_cast<std::size_t>(index % 300), 'a' + writer) + " HTTP/1.1";
}

AccessLogEntry numbered_entry(const std::string& request) {
    return {"192.0.2.9", request, 200, 42, "", "test"};
}

// Two processes appending to one file at once: the file holds every line of each, whole, in
// each writer's order.
TEST(AccessLogFile, ConcurrentWritersNeverInterleaveWithinALine) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/access.log";
    constexpr int kWriters = 2;
    constexpr int kLines = 3000;
    std::vector<pid_t> children;
    // The log is opened after the fork, in each child, so the two writers share only the file and
    // not an open file description.
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child reports by exit status, since a failed assertion there would not reach the
            // parent: 2 for a failed open, 3 for dropped lines. The status is declared outside the
            // block so that the log is destroyed before _exit, which runs no destructors.
            int status = 0;
            {
                AccessLog log;
                std::string error;
                if (!log.open(path, error) || log.sink != AccessLogSink::FILE) {
                    _exit(2);
                }
                for (int i = 0; i < kLines; ++i) {
                    log.append(numbered_entry(numbered_request(writer, i)), kTime, 0);
                    // Flushing after every seventh line splits the output into many writes of
                    // several lines each, which gives the two processes many chances to collide.
                    if (i % 7 == 0) {
                        log.flush();
                    }
                }
                log.flush();
                status = log.dropped_total == 0 ? 0 : 3;
            }
            // _exit also skips the child's copy of the TempDir, whose destructor would delete the
            // directory while the parent and the other child still use it.
            _exit(status);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLines));
    std::vector<int> next(kWriters, 0);
    for (const std::string& line : lines) {
        // "... \"GET /W/I/..." names the writer and the index the line must be.
        const std::size_t at = line.find("\"GET /");
        ASSERT_NE(at, std::string::npos) << line;
        // The text searched for is six characters long, quote included, so the writer's digit is
        // at offset 6. One digit is enough while kWriters is at most 10.
        const int writer = line[at + 6] - '0';
        ASSERT_TRUE(writer >= 0 && writer < kWriters) << line;
        // next holds the index due from each writer. The two writers' lines may alternate in any
        // way, but a lost, repeated, reordered or torn line fails here.
        ASSERT_EQ(line, format(numbered_entry(numbered_request(writer, next[writer]))));
        ++next[writer];
    }
    EXPECT_EQ(next, std::vector<int>(kWriters, kLines));
}

// A log rotated by renaming: lines buffered before the reopen go to the old file, later ones to
// the new; a reopen that fails leaves the old file in use.
TEST(AccessLogFile, ReopenFollowsRotation) {
    ZoneScope zone("UTC0");
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_EQ(mkdir((dir.path + "/logs").c_str(), 0755), 0);
    const std::string path = dir.path + "/logs/access.log";
    const std::string line_a = format({"a", "A", 200, 0, "", ""});
    const std::string line_b = format({"b", "B", 200, 0, "", ""});
    const std::string line_c = format({"c", "C", 200, 0, "", ""});
    const std::string line_d = format({"d", "D", 200, 0, "", ""});
    AccessLog log;
    std::string error;
    ASSERT_TRUE(log.open(path, error)) << error;
    log.append({"a", "A", 200, 0, "", ""}, kTime, 0);
    log.flush();
    // The open descriptor follows the file, not the name. Line B is appended after the rename and
    // is still in the buffer when reopen runs, so reopen has to write it to the renamed file
    // before it switches.
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    log.append({"b", "B", 200, 0, "", ""}, kTime, 0);
    ASSERT_TRUE(log.reopen(error)) << error;
    log.append({"c", "C", 200, 0, "", ""}, kTime, 0);
    log.flush();
    EXPECT_EQ(read_file(path + ".1"), line_a + line_b);
    EXPECT_EQ(read_file(path), line_c);

    // With its directory moved the path can no longer be opened. The failed reopen must keep the
    // descriptor it has, so line D lands behind C in the moved file.
    ASSERT_EQ(rename((dir.path + "/logs").c_str(), (dir.path + "/moved").c_str()), 0);
    EXPECT_FALSE(log.reopen(error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    log.append({"d", "D", 200, 0, "", ""}, kTime, 0);
    log.flush();
    EXPECT_EQ(read_file(dir.path + "/moved/access.log"), line_c + line_d);
    EXPECT_EQ(log.dropped_total, 0u);
}

// A line longer than one stream write goes whole to a file.
TEST(AccessLogFile, LongLineIsWrittenWhole) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/access.log";
    const std::string request(3 * hs::kAccessLogStreamWriteBytes, 'a');
    {
        AccessLog log;
        std::string error;
        ASSERT_TRUE(log.open(path, error)) << error;
        // No flush follows: the line has to be in the file once the log is destroyed at the end of
        // this scope.
        log.append(numbered_entry(request), kTime, 0);
    }
    EXPECT_EQ(read_file(path), format(numbered_entry(request)));
}

// A file that takes only part of a line (the disk filled up: here a file size limit, which
// makes the kernel write up to it and refuse the rest) keeps whole lines only.
TEST(AccessLogFile, FullDiskLeavesNoTornLine) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/access.log";
    const std::string line = format(numbered_entry(numbered_request(0, 100)));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In a child: the limit and the signal are the whole process's.
        const rlim_t limit = line.size() + line.size() / 2;
        // The limit is one and a half lines: the first line fits, the second is cut halfway, and
        // the third finds no room.
        const rlimit size_limit{limit, limit};
        // Writing past the limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored the write fails with an error instead, much as it does on a full disk.
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &size_limit) != 0) {
            _exit(2);
        }
        AccessLog log;
        std::string error;
        if (!log.open(path, error)) {
            _exit(3);
        }
        for (int i = 0; i < 3; ++i) {
            log.append(numbered_entry(numbered_request(0, 100)), kTime, 0);
        }
        log.flush();
        // Two of the three lines are lost and counted. broken_line must be false because the half
        // line is not left in the file, as the parent's comparison with a single line confirms.
        _exit(log.dropped_total == 2 && !log.broken_line ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(path), line);
}

// Beyond the buffer's cap lines are dropped and counted, and the buffer keeps whole lines only.
TEST(AccessLogFile, FullBufferDropsAndCounts) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/access.log";
    AccessLog log;
    std::string error;
    ASSERT_TRUE(log.open(path, error)) << error;
    // Each line is over 1000 bytes, so 2000 of them need more than two million; the test relies on
    // the buffer's cap being below that.
    const std::string request(1000, 'r');
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i) {
        log.append(numbered_entry(request), kTime, 0);
    }
    EXPECT_LE(log.buffer.size(), hs::kAccessLogBufferBytes);
    EXPECT_GT(log.dropped_total, 0u);
    log.flush();
    const std::vector<std::string> lines = split_lines(read_file(path));
    // Every line must be either in the file or in the count, so one that vanished silently would
    // make the sum fall short.
    EXPECT_EQ(lines.size() + log.dropped_total, static_cast<std::size_t>(kLines));
    for (const std::string& line : lines) {
        ASSERT_EQ(line, format(numbered_entry(request)));
    }
}

// The message must hold both the path and the system's reason, and a failed open leaves the log
// without a sink.
TEST(AccessLogFile, OpenFailureSaysWhy) {
    AccessLog log;
    std::string error;
    EXPECT_FALSE(log.open("/nonexistent-directory/access.log", error));
    EXPECT_NE(error.find("/nonexistent-directory/access.log"), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
    EXPECT_EQ(log.sink, AccessLogSink::NONE);
}

// A FIFO named as the path has no reader: opening it must fail at once, not wait for one.
TEST(AccessLogFile, FifoWithoutReaderFailsWithoutWaiting) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    AccessLog log;
    std::string error;
    EXPECT_FALSE(log.open(path, error));
    // ENXIO is what a non-blocking open for writing gives on a FIFO that has no reader; a blocking
    // open would wait here for one to come.
    EXPECT_NE(error.find(std::strerror(ENXIO)), std::string::npos) << error;
}

TEST(AccessLogTiming, FlushIsDueAfterTheOldestLine) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    AccessLog log;
    std::string error;
    ASSERT_TRUE(log.open(dir.path + "/access.log", error)) << error;
    // With nothing buffered there is no due time, and -1 says so; 0 means due now.
    EXPECT_EQ(log.ms_until_due(5000), -1);
    EXPECT_FALSE(log.due(5000));

    log.append({"c", "r", 200, 0, "", ""}, kTime, 1000);
    log.append({"c", "r", 200, 0, "", ""}, kTime, 1080);  // the oldest line sets the time
    // The line of 1000 is due 100 ms later, at 1100; counted from the second line it would be
    // 1180. So 40 ms remain at 1060, 1099 is too early, and a clock far past the due time gives 0,
    // not a negative number.
    EXPECT_EQ(log.ms_until_due(1000), 100);
    EXPECT_EQ(log.ms_until_due(1060), 40);
    EXPECT_FALSE(log.due(1099));
    EXPECT_TRUE(log.due(1100));
    EXPECT_EQ(log.ms_until_due(1100), 0);
    EXPECT_EQ(log.ms_until_due(9000), 0);
    log.flush();
    EXPECT_EQ(log.ms_until_due(9000), -1);

    // Across the wrap of the millisecond clock.
    log.append({"c", "r", 200, 0, "", ""}, kTime, 0xFFFF'FFF0u);
    // The line came 16 ms before the clock wraps to 0 and it is now 16 ms past that, so 32 ms have
    // gone and 68 remain. At 0x54, which is 84, the full 100 ms have passed.
    EXPECT_EQ(log.ms_until_due(0x0000'0010u), 68);
    EXPECT_TRUE(log.due(0x0000'0054u));
    log.flush();

    // Enough bytes waiting make the flush due at once.
    const std::string request(1000, 'r');
    log.append(numbered_entry(request), kTime, 7000);
    // The clock stands still at 7000, so below the size threshold the full 100 ms remain each
    // time. Once the buffer reaches it the flush is due although no time has passed.
    while (log.buffer.size() < hs::kAccessLogFlushBytes) {
        EXPECT_EQ(log.ms_until_due(7000), 100);
        log.append(numbered_entry(request), kTime, 7000);
    }
    EXPECT_TRUE(log.due(7000));
}

// Runs `call` with `fd` standing in for descriptor `target` (1 or 2), which is put back after.
template <typename Call>
void with_descriptor_as(int target, int fd, Call call) {
    // Text still in the stdio buffers belongs to the real descriptor, so it is written out before
    // the switch.
    std::fflush(nullptr);
    // The duplicate keeps the original open while dup2 replaces it, and is what puts it back
    // afterwards. A failing ASSERT here returns from this helper only, not from the test that
    // called it.
    const int saved = dup(target);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fd, target), target);
    call();
    ASSERT_EQ(dup2(saved, target), target);
    ASSERT_EQ(close(saved), 0);
}

TEST(AccessLogReport, ReportsAtMostOnceAMinuteAndAtExit) {
    int pipe_fds[2];
    // Non-blocking, so that drain returns at once after a step that reported nothing.
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string reports;
    with_descriptor_as(STDERR_FILENO, pipe_fds[1], [&] {
        // Not open: every line is dropped.
        AccessLog log;
        const AccessLogEntry entry{"c", "r", 200, 0, "", ""};
        // With nothing dropped this writes nothing, and it must not start the minute either: the
        // report at 1000 is expected to come out.
        log.report_dropped(0, false);
        log.append(entry, kTime, 0);
        log.append(entry, kTime, 0);
        log.report_dropped(1000, false);
        // A bar closes what each step wrote, so a silent step shows as two bars in a row.
        reports += drain(pipe_fds[0]) + "|";
        log.append(entry, kTime, 0);
        // This is 59,999 ms after the report at 1000, so it stays silent and the count is kept; at
        // 61,000 the minute is full and the line is reported.
        log.report_dropped(60'999, false);
        reports += drain(pipe_fds[0]) + "|";
        log.report_dropped(61'000, false);
        reports += drain(pipe_fds[0]) + "|";
        // Everything dropped so far has been reported, so even a call with true writes nothing.
        // The line appended after it is what the next call reports.
        log.report_dropped(200'000, true);
        log.append(entry, kTime, 0);
        log.report_dropped(200'001, true);
        reports += drain(pipe_fds[0]) + "|";
    });
    // The log was destroyed at the end of the lambda, with the pipe still in place; text written
    // then would follow the last bar, and none is expected.
    reports += drain(pipe_fds[0]);
    EXPECT_EQ(reports,
              "access log: 2 lines dropped\n||access log: 1 line dropped\n|"
              "access log: 1 line dropped\n|");
    EXPECT_EQ(close(pipe_fds[0]), 0);
    EXPECT_EQ(close(pipe_fds[1]), 0);
}

// Standard output as a pipe or a socket that nobody reads.
struct StreamCase {
    const char* name;
    bool socket;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class AccessLogStream : public testing::TestWithParam<StreamCase> {
protected:
    // Builds a stream with little room, so that a few hundred lines overflow it. Only the reading
    // end is made non-blocking, for drain. The writing end stays blocking, as an inherited
    // standard output usually is, so a log that simply wrote to it would hang the test.
    void SetUp() override {
        int fds[2];
        if (GetParam().socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            const int size = 4096;
            ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
            ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        } else {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
            ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        }
        reader = fds[0];
        writer = fds[1];
        writer_flags = fcntl(writer, F_GETFL);
        ASSERT_GE(writer_flags, 0);
        ASSERT_EQ(writer_flags & O_NONBLOCK, 0);
        std::string error;
        bool opened = false;
        // "-" selects standard output. Descriptor 1 is put back as soon as open returns, so the
        // log has to hold on to the stream it found there for later flushes to reach the pipe or
        // socket.
        with_descriptor_as(STDOUT_FILENO, writer, [&] { opened = log.open("-", error); });
        ASSERT_TRUE(opened) << error;
        ASSERT_EQ(log.sink, GetParam().socket ? AccessLogSink::SOCKET : AccessLogSink::STREAM);
    }
    void TearDown() override {
        EXPECT_EQ(close(reader), 0);
        EXPECT_EQ(close(writer), 0);
    }

    AccessLog log;
    int reader = -1;
    int writer = -1;
    int writer_flags = 0;
};

// Flush returns although nobody reads; what did not fit is dropped and counted, what went out
// is whole lines (but for one the kernel cut, which the next write ends), and the shared
// description stays blocking.
TEST_P(AccessLogStream, ReaderThatNeverReadsCostsLinesNotTime) {
    std::vector<std::string> sent;
    constexpr int kLines = 400;
    for (int i = 0; i < kLines; ++i) {
        sent.push_back(numbered_request(0, i));
        log.append(numbered_entry(sent.back()), kTime, 0);
        // This flushes 16 times, the last at index 399, so no line is still waiting when the
        // counts are compared.
        if (i % 25 == 24) {
            log.flush();
        }
    }
    EXPECT_GT(log.dropped_total, 0u);
    EXPECT_EQ(fcntl(writer, F_GETFL), writer_flags);
    // Taken now, because the next flush may end the cut line and clear the flag.
    const bool broken = log.broken_line;
    std::string out = drain(reader);
    // After the reader catches up, the next flush starts on a line of its own.
    log.append(numbered_entry(numbered_request(1, 0)), kTime, 0);
    log.flush();
    out += drain(reader);

    std::map<std::string, int> expected;
    for (const std::string& request : sent) {
        // Counts the copies expected; each match below uses one up, so a line that came out twice
        // is not taken as whole twice.
        ++expected[format(numbered_entry(request))];
    }
    const std::string last = format(numbered_entry(numbered_request(1, 0)));
    std::size_t whole = 0;
    std::size_t cut = 0;
    const std::vector<std::string> lines = split_lines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), last);
    // Stops before the last line, which was sent after the drain and has been checked above.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        auto found = expected.find(lines[i]);
        if (found != expected.end() && found->second > 0) {
            --found->second;
            ++whole;
            continue;
        }
        // Only a line the kernel took part of may appear cut, and then ended by a bare "\n".
        ++cut;
        ASSERT_TRUE(broken) << lines[i];
        bool is_prefix = false;
        for (const auto& [line, count] : expected) {
            // The newline that ended the cut line is left out of the comparison: for "abc\n" some
            // expected line must begin with "abc".
            is_prefix = is_prefix || (lines[i].size() <= line.size() &&
                                      line.compare(0, lines[i].size() - 1, lines[i], 0,
                                                   lines[i].size() - 1) == 0);
        }
        EXPECT_TRUE(is_prefix) << lines[i];
    }
    EXPECT_LE(cut, 1u);
    // The cut line is not in whole, so the log must have counted it as dropped for the sum to
    // reach 400.
    EXPECT_EQ(whole + log.dropped_total, static_cast<std::size_t>(kLines));
}

INSTANTIATE_TEST_SUITE_P(AccessLog, AccessLogStream,
                         testing::Values(StreamCase{"Pipe", false}, StreamCase{"Socket", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One line longer than a stream write is cut to fit it, never inside an escape, and marked.
TEST(AccessLogPipe, LongLineIsCutAndMarked) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    AccessLog log;
    std::string error;
    bool opened = false;
    with_descriptor_as(STDOUT_FILENO, fds[1], [&] { opened = log.open("-", error); });
    ASSERT_TRUE(opened) << error;
    // Both requests exceed one stream write. The second grows to 8000 bytes, since each control
    // byte becomes a four-byte escape.
    const std::string plain(5000, 'a');
    const std::string escaped(2000, '\x01');
    const std::string_view marker = hs::kAccessLogCutMarker;
    for (const std::string* request : {&plain, &escaped}) {
        log.append(numbered_entry(*request), kTime, 0);
        log.flush();
        const std::string out = drain(fds[0]);
        const std::string full = format(numbered_entry(*request));
        ASSERT_LE(out.size(), hs::kAccessLogStreamWriteBytes);
        // The cut may waste at most three bytes, the most that is left over when a four-byte
        // escape does not fit.
        ASSERT_GT(out.size(), hs::kAccessLogStreamWriteBytes - 4);
        ASSERT_TRUE(out.ends_with(marker)) << out;
        const std::string kept = out.substr(0, out.size() - marker.size());
        EXPECT_EQ(full.compare(0, kept.size(), kept), 0);
        // The escapes "\x01" begin just after the opening quote, four bytes each.
        if (request == &escaped) {
            // Counting starts at the first byte after the opening quote. A remainder of 1 to 3
            // would mean that the cut fell inside an escape.
            EXPECT_EQ((kept.size() - (full.find('"') + 1)) % 4, 0u) << kept;
        }
    }
    // A line that was shortened and marked still counts as written.
    EXPECT_EQ(log.dropped_total, 0u);
    EXPECT_EQ(close(fds[0]), 0);
    EXPECT_EQ(close(fds[1]), 0);
}

}  // namespace
